// Response framing.
#include "http/response.h"

#include "plugin/protocol.h"

extern "C" {

int32_t parse_respone(char *, int32_t, int32_t *, int32_t *, uint8_t *) {
    return -1;  // The response framing is not written yet.
}

char *rx_body_text(channel_state *state, uint8_t) {
    return state ? state->rx_buf : nullptr;  // The response framing is not written yet.
}

}  // extern "C"
