/* The UWB position channel plug-in: the entry points the host calls, and the
 * pieces of a pass that the plug-in exports beside them. */
#ifndef UWB_PROTOCOL_H
#define UWB_PROTOCOL_H

#include <stdint.h>

#include "config/channel_config.h"
#include "config/point_map.h"
#include "host/zebmdi.h"
#include "host/zebprotocol.h"
#include "host/zebsys.h"
#include "instance/channel_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the task's communication state into the bound status point. */
void set_commstate(struct channel_state *state);
/* Releases the map, the state and the handle. */
void protocol_free(protocol_handle *handle);

/* The two halves of a pass. */
void protocol_tx(protocol_handle *handle);
void protocol_rx(protocol_handle *handle);
/* Drops the first n bytes of the receive buffer. */
void moveCode(struct channel_state *state, int32_t n);
/* Takes the body at the front of rx_buf (see rx_body_text) and writes the
 * mapped points. */
void rx_data(struct channel_state *state, uint8_t chunked);

#ifdef __cplusplus
}
#endif

#endif
