/* Channel configuration: built-in defaults and the task's protocol attributes. */
#ifndef UWB_CHANNEL_CONFIG_H
#define UWB_CHANNEL_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;

/* The effective configuration of a channel. */
typedef struct channel_config {
    int32_t send_interval;    /* ms; logged, governs nothing */
    int16_t comm_state_yx_no; /* status point's application number; negative: none */
    int32_t send_period;      /* s between requests; 0: no pacing */
    int32_t msg_wait_timeout; /* ms a non-200 response is held before it is dropped */
    char host[64];            /* text of the `host` attribute */
} channel_config;

/* Texts of the HTTP request. */
typedef struct http_settings {
    char http_version[12];
    char host[64];
    char user_agent[64];
} http_settings;

/* Loads the built-in defaults into `config` and `http`. */
void init_default_config(struct channel_state *state);

/* Applies the task's attributes 0..10 over the current values, binds the
 * status point and logs the effective settings. */
void init_config(struct channel_state *state);

#ifdef __cplusplus
}
#endif

#endif
