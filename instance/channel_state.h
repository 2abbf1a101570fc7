// The instance's private state, the ground floor of the plug-in: the settings
// and the receive buffer that config/, http/ and position/ work on, and what
// is done to that buffer. Nothing here is shared with the host.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/zebmdi.h"
#include "host/zebprotocol.h"
#include "host/zebsys.h"

#define UWB_RX_BUF_SIZE 102400
#define UWB_MONITOR_LABEL_SIZE 256

// The effective configuration of a channel.
struct channel_config {
    int32_t send_interval;     // ms; logged, governs nothing
    int16_t comm_state_yx_no;  // status point's application number; negative: none
    int32_t send_period;       // s between requests; 0: no pacing
    int32_t msg_wait_timeout;  // ms a non-200 response is held before it is dropped
    char host[64];             // text of the `host` attribute
};

// Texts of the HTTP request.
struct http_settings {
    char http_version[12];
    char host[64];
    char user_agent[64];
};

struct point_map_entry;

struct channel_state {
    protocol_handle *handle;
    channel_config config;
    http_settings http;
    int32_t task_id;
    int32_t chan_no;
    int32_t dev_no;
    zeb_yx *comm_state_yx;  // status point mirroring the comm state, or null
    int32_t map_count;
    point_map_entry *map;    // owned, sorted, or null
    uint8_t awaiting_reply;  // a request is outstanding
    uint32_t tx_msec;        // ms clock when the last request was sent
    uint32_t rx_start_msec;  // ms clock when the held bytes began to arrive
    char monitor_label[UWB_MONITOR_LABEL_SIZE];

    // The receive buffer, changed only by the functions below. rx_len: the
    // bytes held, 0..UWB_RX_BUF_SIZE. rx_dirty: its high-water mark, the
    // bytes from the front that may be non-zero since the last emptying,
    // terminator included.
    int32_t rx_len;
    int32_t rx_dirty;
    char rx_buf[UWB_RX_BUF_SIZE + 1];  // + terminator
};

namespace uwb {

// The task's name, read from the task object for every log line.
inline const char *task_name(const channel_state *state) {
    const protocol_handle *h = state ? state->handle : nullptr;
    return h && h->task ? h->task->name : "";
}

inline zeb_task *task_of(const channel_state *state) {
    return state && state->handle ? state->handle->task : nullptr;
}

// Raises the high-water mark to what rx_len covers, with the terminator the
// framing writes behind the bytes. Also covers an rx_len set from outside
// (an exported function's caller) before the buffer is next emptied.
inline void rx_note_extent(channel_state *state) {
    int32_t end = state->rx_len + 1;
    if (end > UWB_RX_BUF_SIZE + 1) end = UWB_RX_BUF_SIZE + 1;
    if (end > state->rx_dirty) state->rx_dirty = end;
}

inline bool rx_full(const channel_state *state) {
    return state->rx_len >= UWB_RX_BUF_SIZE;
}

// Where the host writes the next bytes, and how many fit there.
inline char *rx_tail(channel_state *state) {
    return state->rx_buf + state->rx_len;
}
inline int32_t rx_room(const channel_state *state) {
    return UWB_RX_BUF_SIZE - state->rx_len;
}

// Counts `got` bytes the host wrote at rx_tail. A count of 0 or less adds
// nothing and one above the room adds the room: rx_len never leaves the buffer.
inline void rx_append(channel_state *state, int32_t got) {
    if (got <= 0) return;
    const int32_t room = rx_room(state);
    state->rx_len += got > room ? room : got;
    rx_note_extent(state);
}

// Forgets the bytes held without clearing them: the next emptying does.
inline void rx_forget(channel_state *state) {
    state->rx_len = 0;
}

// Drops the first n bytes (the header). Callers outside the pass reach it
// through moveCode, so a count outside 0..rx_len, or one that would drop or
// keep a whole buffer's worth (UWB_RX_BUF_SIZE bytes or more), leaves
// everything as it is; the pass only ever drops a header, which is shorter.
inline void rx_drop_front(channel_state *state, int32_t n) {
    if (n < 0 || n > state->rx_len) return;
    if (n >= UWB_RX_BUF_SIZE || state->rx_len - n >= UWB_RX_BUF_SIZE) return;
    state->rx_len -= n;
    memmove(state->rx_buf, state->rx_buf + n, static_cast<size_t>(state->rx_len));
}

// Keeps the first `len` bytes, 0 <= len <= rx_len, as the text that the body
// reassembly leaves; with `terminate`, a NUL goes behind them.
inline void rx_shorten(channel_state *state, int32_t len, bool terminate) {
    state->rx_len = len;
    if (terminate) state->rx_buf[len] = '\0';
}

// The buffer as after a full clear (every byte 0, rx_len 0), clearing only
// up to the high-water mark: an 8-card answer must not pay for zeroing 100 KB.
inline void rx_empty(channel_state *state) {
    rx_note_extent(state);
    int32_t end = state->rx_dirty;
    if (end > UWB_RX_BUF_SIZE) end = UWB_RX_BUF_SIZE;  // the spare byte only ever holds a terminator
    if (end > 0) memset(state->rx_buf, 0, static_cast<size_t>(end));
    state->rx_dirty = 0;
    state->rx_len = 0;
}

}  // namespace uwb
