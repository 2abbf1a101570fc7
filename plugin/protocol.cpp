// Entry points the host calls, and the instance's lifetime.
#include "plugin/protocol.h"

#include <cstdio>
#include <cstdlib>

#include "plugin/poll_cycle.h"

namespace {

constexpr const char *version_major = "3.2.6";
constexpr const char *version_minor = "1.4";

}  // namespace

extern "C" {

protocol_handle *zeb_protocol_create(zeb_task *task, int32_t *device, zeb_channel *channel) {
    // The host always passes a task; without one there would be no name for
    // the log lines nor attributes to read, so it is refused like the others.
    if (!task || !device || !channel) return nullptr;
    auto *handle = static_cast<protocol_handle *>(calloc(1, sizeof(protocol_handle)));
    if (!handle) return nullptr;
    auto *state = static_cast<channel_state *>(calloc(1, sizeof(channel_state)));
    if (!state) {
        free(handle);
        return nullptr;
    }
    handle->task = task;
    handle->device = device;
    handle->channel = channel;
    handle->state = state;
    handle->last_rx_sec = zeb_get_sec();
    handle->link_up = 0;
    state->handle = handle;

    state->task_id = task->id;
    state->chan_no = channel->number;
    state->dev_no = *device;

    init_default_config(state);
    init_config(state);
    init_point(state);

    snprintf(handle->version, sizeof handle->version, "%s.%s", version_major, version_minor);
    return handle;
}

int32_t zeb_protocol_loop(protocol_handle *handle) {
    if (!handle || !handle->state) return 1;
    channel_state *state = handle->state;
    set_commstate(state);
    if (!zeb_channel_isopen(handle->channel)) {
        handle->link_up = 0;
        state->awaiting_reply = 0;
        // Kept, the bytes of a connection that is gone would swallow the
        // next connection's answer.
        uwb::drop_connection_bytes(handle, state);
        zeb_channel_open(handle->channel);
        return 1;
    }
    state->monitor_label[0] = '\0';
    protocol_tx(handle);
    state->monitor_label[0] = '\0';
    protocol_rx(handle);
    return 0;
}

void set_commstate(channel_state *state) {
    if (!state || !state->comm_state_yx) return;
    int comm = zeb_task_get_comm_state(uwb::task_of(state));
    zeb_yx_set_int32(state->comm_state_yx, comm == 1 ? 0 : 1, 0, 0);
}

void zeb_protocol_reset(protocol_handle *handle, int32_t reason) {
    if (!handle) return;
    handle->last_rx_sec = zeb_get_sec();
    handle->link_up = 0;
    channel_state *state = handle->state;
    if (!state) return;
    state->awaiting_reply = 0;
    if (reason == 2) {
        init_config(state);
    } else if (reason == 0) {
        uwb::drop_connection_bytes(handle, state);  // as on a pass that finds the channel closed
        zeb_log_info("%s,chanNo=%d, protocol reset, reason: close.", uwb::task_name(state), state->chan_no);
    } else {
        zeb_log_info("%s,chanNo=%d, protocol reset, reason:timeout .", uwb::task_name(state), state->chan_no);
    }
}

void protocol_free(protocol_handle *handle) {
    if (!handle) return;
    if (channel_state *state = handle->state) {
        if (state->map) free(state->map);
        free(state);
    }
    free(handle);
}

void zeb_protocol_free(protocol_handle *handle) {
    if (!handle) return;
    protocol_free(handle);
}

}  // extern "C"
