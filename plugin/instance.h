// What the plug-in's rooms share about an instance: the texts that start
// its log lines.
#pragma once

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

}  // namespace uwb
