// Position update.
#include "position/position_update.h"

#include "plugin/protocol.h"

extern "C" {

void rx_data(channel_state *, uint8_t) {
    // The position update is not written yet.
}

}  // extern "C"
