// Built-in defaults and the task's protocol attributes.
#include "config/channel_config.h"

#include <cstring>

#include "instance/channel_state.h"

namespace {

// Fills a channel's settings in two stages: init_default_config writes a full set of values, then
// init_config walks the task's attributes and overwrites the ones whose names it recognises. A
// configured host goes into config.host first and replaces http.host only when it is not empty.
// The defaults have to be loaded first, because loading them zeroes config and would wipe out
// applied attributes.
constexpr int attribute_count = 11;  // indices 0..10
constexpr int text_bound = 64;

// Each line carries the device word 设备 in GBK.
#define UWB_CONFIG_LINE(what) "%s,chanNo=%d, httpclient_UWB_m,config,\xc9\xe8\xb1\xb8(%d)," what

void apply_attribute(channel_state *state, const zeb_attr *attr) {
    channel_config &config = state->config;
    const char *name = attr->name;
    // Attributes are matched by exact, case-sensitive name, so their index does not matter and an
    // unknown name is ignored.
    if (strcmp(name, "SendPeriod") == 0) {
        config.send_period = attr->value.integer;
    } else if (strcmp(name, "MsgWaitTimeout") == 0) {
        config.msg_wait_timeout = attr->value.integer;
    } else if (strcmp(name, "SendInterval") == 0) {
        config.send_interval = attr->value.integer;
    } else if (strcmp(name, "CommStateYxNo") == 0) {
        // Only the low 16 bits are kept and read as signed: 65535 becomes -1, which init_config
        // takes as no point, and 70000 becomes 4464.
        config.comm_state_yx_no = static_cast<int16_t>(static_cast<uint16_t>(attr->value.integer & 0xFFFF));
    } else if (strcmp(name, "host") == 0) {
        // A text attribute that addresses no text changes nothing.
        if (attr->value.text) zeb_strncpy_safe(config.host, attr->value.text, text_bound);
    }
}

}  // namespace

extern "C" {

void init_default_config(channel_state *state) {
    if (!state) return;
    memset(&state->config, 0, sizeof state->config);
    state->config.msg_wait_timeout = 1000;
    state->config.send_interval = 1000;
    state->config.send_period = 300;
    // Zero would count as a real point number in init_config, so the cleared field needs a
    // negative value to mean none.
    state->config.comm_state_yx_no = -1;
    strcpy(state->http.host, "127.0.0.1:80");
    strcpy(state->http.user_agent, "crul/7.35.0");
    strcpy(state->http.http_version, "HTTP/1.1");
}

void init_config(channel_state *state) {
    if (!state) return;
    zeb_task *task = uwb::task_of(state);
    for (int index = 0; index < attribute_count; ++index) {
        const zeb_attr *attr = zeb_task_get_attr_pro(task, index);
        if (attr) apply_attribute(state, attr);
    }
    // With no host configured, http.host keeps what it already holds, such as the default address.
    if (state->config.host[0] != '\0') zeb_strncpy_safe(state->http.host, state->config.host, text_bound);
    if (state->config.comm_state_yx_no >= 0)
        state->comm_state_yx = zeb_yx_by_task_appno(state->task_id, state->config.comm_state_yx_no);

    const char *name = uwb::task_name(state);
    const channel_config &c = state->config;
    zeb_log_debug(UWB_CONFIG_LINE("SendInterval = %d ms"), name, state->chan_no, state->dev_no,
                  c.send_interval);
    zeb_log_debug(UWB_CONFIG_LINE("MsgWaitTimeout = %d ms"), name, state->chan_no, state->dev_no,
                  c.msg_wait_timeout);
    zeb_log_debug(UWB_CONFIG_LINE("SendPeriod = %d s"), name, state->chan_no, state->dev_no, c.send_period);
    zeb_log_debug(UWB_CONFIG_LINE("CommStateYxNo = %d"), name, state->chan_no, state->dev_no,
                  static_cast<int>(c.comm_state_yx_no));
}

}  // extern "C"
