// The two halves of a pass on an open channel: send the position request
// when one is due, then take in what has arrived. The receiving half runs
// one way: read into the buffer, frame, hand the body text to the position
// update, empty the buffer.
#include "plugin/poll_cycle.h"

#include <cstring>

#include "http/request.h"
#include "http/response.h"
#include "instance/channel_state.h"
#include "plugin/protocol.h"
#include "position/position_update.h"

namespace {

constexpr uint32_t response_window_ms = 2000;
constexpr int32_t request_buffer_size = 1024;
// The bytes of "HTTP/1.1 200": fewer cannot say a status, and are only held.
constexpr int32_t frame_min_bytes = 12;

#define UWB_CAPTION_REQUEST \
    "\xc7\xeb\xc7\xf3\xca\xb5\xca\xb1\xb6\xa8\xce\xbb\xd0\xc5\xcf\xa2"       /* 请求实时定位信息 */
#define UWB_CAPTION_DATA "\xbd\xd3\xca\xd5\xca\xfd\xbe\xdd"                  /* 接收数据 */
#define UWB_CAPTION_ERROR "\xbd\xd3\xca\xd5\xb4\xed\xce\xf3\xc7\xeb\xc7\xf3" /* 接收错误请求 */

void set_label(channel_state *state, const char *caption) {
    strncpy(state->monitor_label, caption, sizeof state->monitor_label - 1);
    state->monitor_label[sizeof state->monitor_label - 1] = '\0';
}

// Whether a request may go out on this pass; expires the response window.
bool request_due(protocol_handle *handle, channel_state *state) {
    if (state->awaiting_reply) {
        if (zeb_get_msec() - state->tx_msec <= response_window_ms) return false;
        handle->link_up = 0;
        state->awaiting_reply = 0;
    }
    if (state->config.send_period != 0) {
        const uint32_t period_ms = static_cast<uint32_t>(state->config.send_period) * 1000u;
        if (zeb_get_msec() - state->tx_msec < period_ms) return false;
    }
    return true;
}

// Shows the whole answer, then hands its body to the position update.
void deliver(protocol_handle *handle, channel_state *state, const uwb::response_frame &frame) {
    set_label(state, UWB_CAPTION_DATA);
    zeb_msg_put_rx(handle->channel, state->monitor_label, state->rx_buf, state->rx_len);
    uwb::rx_drop_front(state, frame.header_len);
    uwb::update_positions(state, rx_body_text(state, frame.chunked));
    state->awaiting_reply = 0;
    uwb::rx_empty(state);
}

void discard(protocol_handle *handle, channel_state *state, int32_t status) {
    set_label(state, UWB_CAPTION_ERROR);
    zeb_msg_put_rx(handle->channel, state->monitor_label, state->rx_buf, state->rx_len);
    zeb_log_error("%s,chanNo=%d,httpclient_UWB_m,parse_request error =%d\n", uwb::task_name(state),
                  state->chan_no, status);
    uwb::rx_empty(state);
}

}  // namespace

namespace uwb {

void drop_connection_bytes(protocol_handle *handle, channel_state *state) {
    if (state->rx_len >= frame_min_bytes && state->rx_len <= UWB_RX_BUF_SIZE) {
        const int32_t status = frame_response(state).status;
        if (status != 200) {
            discard(handle, state, status);
            return;
        }
    }
    rx_empty(state);
}

}  // namespace uwb

extern "C" {

void protocol_tx(protocol_handle *handle) {
    char request[request_buffer_size];
    memset(request, 0, sizeof request);
    if (!handle || !handle->state) return;
    channel_state *state = handle->state;
    if (!request_due(handle, state)) return;

    set_label(state, UWB_CAPTION_REQUEST);
    const int32_t len = tx_request_cardinfo(state, request, request_buffer_size);
    if (len <= 0) return;
    zeb_protocol_putbuf(handle, request, len);
    zeb_msg_put_tx(handle->channel, state->monitor_label, request, len);
    state->tx_msec = zeb_get_msec();
    state->awaiting_reply = 1;
}

void protocol_rx(protocol_handle *handle) {
    if (!handle || !handle->state) return;
    channel_state *state = handle->state;
    uwb::rx_note_extent(state);
    if (uwb::rx_full(state)) {
        zeb_log_warn("%s,chanNo=%d,httpclient_UWB_m,rxBuf is full,clear buf\n", uwb::task_name(state),
                     state->chan_no);
        uwb::rx_forget(state);
        return;
    }
    const int got = zeb_protocol_getbuf(handle, uwb::rx_tail(state), uwb::rx_room(state));
    if (got > 0 && state->rx_len == 0) state->rx_start_msec = zeb_get_msec();
    uwb::rx_append(state, got);
    if (state->rx_len < frame_min_bytes) return;

    handle->last_rx_sec = zeb_get_sec();
    handle->link_up = 1;

    const uwb::response_frame frame = uwb::frame_response(state);
    if (frame.status == 200) {
        if (frame.whole(state->rx_len)) deliver(handle, state, frame);
        return;
    }
    if (!zeb_timeout_msec(state->rx_start_msec, state->config.msg_wait_timeout)) return;
    discard(handle, state, frame.status);
}

void moveCode(channel_state *state, int32_t n) {
    if (!state) return;
    uwb::rx_drop_front(state, n);
}

void rx_data(channel_state *state, uint8_t chunked) {
    if (!state) return;
    uwb::update_positions(state, rx_body_text(state, chunked));
}

}  // extern "C"
