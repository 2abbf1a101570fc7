/* Framing of an HTTP response held in the receive buffer */
#ifndef UWB_HTTP_RESPONSE_H
#define UWB_HTTP_RESPONSE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;

/* Body length of a response that has not fully arrived. */
#define UWB_BODY_INCOMPLETE 0x7FFF0000

/* Frames buf[0..len): writes a NUL at buf[len] (the caller guarantees the
 * room) and reads only the text up to the first NUL. Returns the status, 400
 * for a version other than HTTP/1.1, -1 without buf or with a negative len.
 *
 * header_len: bytes up to and including the first "\r\n\r\n", or 0.
 * body_len:   the "Content-Length:" value (the name in any letter case in the
 *             header, exactly so behind it), else
 *             for status 200 the chunked body's bytes up to and including the
 *             blank line behind its last chunk or trailers when its chunk
 *             sizes read, else the bytes up to and including the first
 *             "\r\n\r\n" after the header, else 0; UWB_BODY_INCOMPLETE while
 *             the header end is missing, the sizes run past the text, or
 *             (sizes unread) that blank line is missing.
 * chunked:    0 with "Content-Length:", 1 without.
 * With "Content-Length:" all three are written even when the result is 400;
 * without it and with the wrong version, only header_len is. A null output
 * pointer is skipped. Allocates and logs nothing. */
int32_t parse_respone(char *buf, int32_t len, int32_t *header_len, int32_t *body_len, uint8_t *chunked);

/* The NUL-terminated body text inside rx_buf; rx_buf must hold the body from
 * its first byte. Not chunked: rx_buf itself, ended at rx_len. Chunked, when
 * every chunk-size line reads as hex (with any extension) and the chunks run
 * to the last one and its blank line or trailers within the bytes held: the
 * chunks' data joined in place behind the first size line, CR LFs in the data
 * kept, rx_len lowered to their end; bytes behind the body are left out.
 * Chunked otherwise: drops the last 7 bytes held, skips the first line and
 * removes every CR LF, next line and CR LF in place, lowering rx_len. A
 * chunked body without data, one shorter than 7 bytes or without a CR LF
 * once they are dropped, and an rx_len outside 0..102400 give an empty text
 * (rx_len 0). Null without a state. */
char *rx_body_text(struct channel_state *state, uint8_t chunked);

#ifdef __cplusplus
}

namespace uwb {

/* What parse_respone tells of the bytes held in a receive buffer. */
struct response_frame {
    int32_t status;
    int32_t header_len;
    int32_t body_len;
    uint8_t chunked;

    /* Whether `held` bytes cover the header and the body. */
    bool whole(int32_t held) const {
        return static_cast<int64_t>(held) >=
               static_cast<int64_t>(header_len) + static_cast<int64_t>(body_len);
    }
};

/* Frames the bytes held in the state's receive buffer. */
response_frame frame_response(struct channel_state *state);

}  // namespace uwb
#endif

#endif
