// What the entry points need of the pass besides its two halves.
#pragma once

#include "host/zebprotocol.h"

namespace uwb {

// Empties the buffer of a connection that is gone. Its bytes can never be
// completed by a new connection, but a response of another status (or bytes
// that frame as none) is still shown and logged first, as when its wait
// runs out: for a server that closes after each answer that line is all the
// gateway ever says about it.
void drop_connection_bytes(protocol_handle *handle, channel_state *state);

}  // namespace uwb
