/* Channel configuration: built-in defaults and the task's protocol attributes. */
#ifndef UWB_CHANNEL_CONFIG_H
#define UWB_CHANNEL_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;

/* Loads the built-in defaults into the state's `config` and `http`. */
void init_default_config(struct channel_state *state);

/* Applies the task's attributes 0..10 over the current values, binds the
 * status point and logs the effective settings. */
void init_config(struct channel_state *state);

#ifdef __cplusplus
}
#endif

#endif
