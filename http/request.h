/* The HTTP request text of the position query. */
#ifndef UWB_HTTP_REQUEST_H
#define UWB_HTTP_REQUEST_H

#include <stdint.h>

#include "config/channel_config.h"

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;

/* Writes a GET request with the fixed header lines, and the body when
 * body_len is not 0, into out. Returns the text's length without the
 * terminator, or 0 when refused (out is then left unchanged). */
int32_t post(const http_settings *settings, const char *body, int32_t body_len, const char *path,
             int32_t path_len, char *out, int32_t capacity);

/* The position query; returns the length of the text that out holds after. */
int32_t tx_request_cardinfo(struct channel_state *state, char *out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
