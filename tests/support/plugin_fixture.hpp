// A stand-in host with one task, one device and one scripted channel, and
// helpers to create and drive a plug-in instance on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/zeb_platform.hpp"
#include "plugin/protocol.h"

namespace uwb_test {

constexpr int32_t task_id = 7;
constexpr const char *task_name = "uwb1";
constexpr int32_t dev_no = 3;
constexpr int32_t chan_no = 5;

class plugin_fixture : public ::testing::Test {
protected:
    zeb::platform host;
    zeb::task &task = host.add_task(task_id, task_name);
    zeb::device &device = host.add_device(dev_no, task);
    zeb::channel &channel = host.add_scripted_channel(chan_no);
    zeb::scripted_channel &wire = channel.scripted();
    protocol_handle *handle = nullptr;

    void TearDown() override { destroy(); }

    protocol_handle *create() {
        destroy();
        handle = zeb_protocol_create(task.object(), device.number_address(), channel.object());
        return handle;
    }
    void destroy() {
        zeb_protocol_free(handle);
        handle = nullptr;
    }
    channel_state &state() { return *handle->state; }
    int32_t pass() { return zeb_protocol_loop(handle); }

    // Log lines at a level, as raw bytes.
    std::vector<std::string> lines(int level) const {
        std::vector<std::string> out;
        for (const auto &l : host.logs())
            if (l.level == level) out.push_back(l.text);
        return out;
    }
    // The line prefix every instance line starts with.
    static std::string prefix() { return std::string(task_name) + ",chanNo=" + std::to_string(chan_no); }
};

// A number in a test row's name: "3", or "minus_3" (a name holds no '-').
inline std::string signed_name(int64_t v) {
    return v < 0 ? "minus_" + std::to_string(-v) : std::to_string(v);
}

}  // namespace uwb_test
