/* Position update: a JSON answer's cards into telemetry points. */
#ifndef UWB_POSITION_UPDATE_H
#define UWB_POSITION_UPDATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;

/* Parses the body at the front of rx_buf and writes the mapped points. */
void rx_data(struct channel_state *state, uint8_t chunked);

#ifdef __cplusplus
}
#endif

#endif
