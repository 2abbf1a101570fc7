/* The HTTP request text of the position query */
#ifndef UWB_HTTP_REQUEST_H
#define UWB_HTTP_REQUEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;
struct http_settings;

/* Writes a GET request with the fixed header lines into out, followed by the
 * body (up to its terminator) when body_len is not 0, and a NUL. Returns the
 * text's length without the terminator.
 *
 * Refuses (result 0, out unchanged, one debug line "11111 <reason>\n") when
 * settings or out is missing, when body_len + path_len + 200 >= capacity in
 * wrapping signed 32-bit arithmetic, when a line breaks its bound (request
 * line or Host line above 255 characters, Content-Length or User-Agent line
 * above 49), or when the text and its terminator would not fit in capacity
 * bytes. path_len enters the size rule only; the path is written up to its
 * terminator. Allocates nothing. */
int32_t post(const struct http_settings *settings, const char *body, int32_t body_len, const char *path,
             int32_t path_len, char *out, int32_t capacity);

/* The position query: post with state->http, no body and the path
 * "/position_sdk/ModularNowInfo/NowInfo/getStaticList". Returns the length of
 * the NUL-terminated text that out holds afterwards (the prior text when post
 * refused), at most capacity; 0 without a state (nothing logged). */
int32_t tx_request_cardinfo(struct channel_state *state, char *out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
