/* Framing of an HTTP response held in the receive buffer. */
#ifndef UWB_HTTP_RESPONSE_H
#define UWB_HTTP_RESPONSE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;

/* Body length of a response that has not fully arrived. */
#define UWB_BODY_INCOMPLETE 0x7FFF0000

/* Frames buf[0..len) (buf must have room for a terminator at len).
 * Returns the status, 400 for a version other than HTTP/1.1, -1 without buf. */
int32_t parse_respone(char *buf, int32_t len, int32_t *header_len, int32_t *body_len,
                      uint8_t *chunked);

/* The NUL-terminated body text inside rx_buf; reassembles a chunked body in
 * place. rx_buf must hold the body from its first byte. */
char *rx_body_text(struct channel_state *state, uint8_t chunked);

#ifdef __cplusplus
}
#endif

#endif
