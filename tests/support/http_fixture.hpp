// A zero-filled channel state with the default configuration, on a stand-in
// host whose log lines the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/zeb_platform.hpp"
#include "plugin/protocol.h"

namespace uwb_test {

class http_fixture : public ::testing::Test {
protected:
    struct free_state {
        void operator()(channel_state *s) const { std::free(s); }
    };

    zeb::platform host;
    std::unique_ptr<channel_state, free_state> owned{
        static_cast<channel_state *>(std::calloc(1, sizeof(channel_state)))};
    channel_state &state = *owned;

    void SetUp() override { init_default_config(&state); }

    // Log lines at a level, as raw bytes.
    std::vector<std::string> lines(int level) const {
        std::vector<std::string> out;
        for (const auto &l : host.logs())
            if (l.level == level) out.push_back(l.text);
        return out;
    }

    // Puts `bytes` at the front of rx_buf as the bytes held.
    void hold(const std::string &bytes) {
        ASSERT_LE(bytes.size(), static_cast<std::size_t>(UWB_RX_BUF_SIZE));
        std::memcpy(state.rx_buf, bytes.data(), bytes.size());
        state.rx_len = static_cast<int32_t>(bytes.size());
    }
};

}  // namespace uwb_test
