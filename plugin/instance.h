// What the plug-in's rooms share about an instance: the texts that start
// its log lines, and the emptying of its receive buffer.
#pragma once

#include <cstring>

#include "plugin/protocol.h"

namespace uwb {

// The task's name, read from the task object for every log line.
inline const char *task_name(const channel_state *state) {
    const protocol_handle *h = state ? state->handle : nullptr;
    return h && h->task ? h->task->name : "";
}

inline zeb_task *task_of(const channel_state *state) {
    return state && state->handle ? state->handle->task : nullptr;
}

// Widens the part of rx_buf that may hold bytes to what rx_len covers now,
// with the terminator the framing writes behind it.
inline void note_rx_extent(channel_state *state) {
    int32_t end = state->rx_len + 1;
    if (end > UWB_RX_BUF_SIZE + 1) end = UWB_RX_BUF_SIZE + 1;
    if (end > state->rx_dirty) state->rx_dirty = end;
}

// The buffer as after a full clear (every byte 0, rx_len 0), clearing only
// what can have been written since the last one: an 8-card answer must not
// pay for zeroing 100 KB.
inline void empty_rx_buffer(channel_state *state) {
    note_rx_extent(state);
    int32_t end = state->rx_dirty;
    if (end > UWB_RX_BUF_SIZE) end = UWB_RX_BUF_SIZE;  // the spare byte only ever holds a terminator
    if (end > 0) memset(state->rx_buf, 0, static_cast<size_t>(end));
    state->rx_dirty = 0;
    state->rx_len = 0;
}

// Empties the buffer of a connection that is gone. Its bytes can never be
// completed by a new connection, but a response of another status (or bytes
// that frame as none) is still shown and logged first, as when its wait
// runs out: for a server that closes after each answer that line is all the
// gateway ever says about it.
void drop_connection_bytes(protocol_handle *handle, channel_state *state);

}  // namespace uwb
