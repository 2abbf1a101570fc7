// libFuzzer target: whole passes of one instance on the stand-in platform.
//
// The input is a script: bytes that arrive in reads of the fuzzer's sizes,
// a moving millisecond clock (starting anywhere, the 32-bit wrap included),
// closes of the channel and resets. After every pass the receive buffer is
// held against a model of it: what arrived since it was last emptied, emptied
// when the plug-in shows a response on the monitor (taken in or thrown away),
// when its rx_len reached the buffer's size, and when the connection went
// away (a pass that finds the channel closed, or a reset with reason 0).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/zeb_platform.hpp"
#include "plugin/protocol.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

constexpr uint8_t canary = 0x5C;

enum op : uint8_t { arrive, arrive_more, wait, close_channel, reset, flood, op_count };

class passes {
public:
    explicit passes(FuzzedDataProvider &in) : in_(in) {
        host_.clock().set_msec(in.ConsumeIntegral<uint32_t>());
        host_.keep_history(false);
        host_.on_monitor = [this](const zeb::monitor_message &m) {
            if (m.dir == zeb::direction::rx) on_response(m);
        };
        host_.add_yc(device_, 1, 10, 101, 1);
        host_.add_yc(device_, 2, 11, 101, 2);
        host_.add_yc(device_, 3, 12, 102, 1);
        host_.add_yx(device_, 1);
        task_.set_attr(0, "SendPeriod", in.ConsumeIntegralInRange<int32_t>(0, 2));
        task_.set_attr(1, "MsgWaitTimeout", in.ConsumeIntegralInRange<int32_t>(0, 3000));
        task_.set_attr(3, "CommStateYxNo", 1);
        wire_.set_open(in.ConsumeBool());
        handle_ = zeb_protocol_create(task_.object(), device_.number_address(), channel_.object());
        require(handle_ && handle_->state);
        std::memset(handle_->host_a, canary, sizeof handle_->host_a);
        std::memset(handle_->host_b, canary, sizeof handle_->host_b);
        std::memset(handle_->host_c, canary, sizeof handle_->host_c);
        std::memcpy(&handle_copy_, handle_, sizeof handle_copy_);
        take_fixed_fields();
    }
    ~passes() { zeb_protocol_free(handle_); }

    void run() {
        for (int step = 0; step < 256 && in_.remaining_bytes() > 0; ++step) {
            switch (in_.ConsumeIntegralInRange<uint8_t>(0, op_count - 1)) {
                case arrive:
                case arrive_more:
                    queue(in_.ConsumeRandomLengthString(4096));
                    break;
                case wait:
                    host_.clock().advance(in_.ConsumeIntegralInRange<uint32_t>(0, 5000));
                    break;
                case close_channel:
                    wire_.set_open(false);
                    if (in_.ConsumeBool()) {
                        // The host saw the close: reset with reason 0 before the pass.
                        zeb_protocol_reset(handle_, 0);
                        check_emptied_by_close();
                    }
                    break;
                case reset: {
                    const int32_t reason = in_.ConsumeIntegralInRange<int32_t>(1, 3);
                    zeb_protocol_reset(handle_, reason);
                    if (reason == 2) take_fixed_fields();  // the same attributes read again
                    break;
                }
                case flood:
                    queue(std::string(in_.ConsumeIntegralInRange<std::size_t>(1, UWB_RX_BUF_SIZE + 10),
                                      static_cast<char>(in_.ConsumeIntegral<uint8_t>())));
                    break;
            }
            pass();
            host_.clock().advance(in_.ConsumeIntegralInRange<uint32_t>(0, 50));
        }
    }

private:
    void queue(const std::string &bytes) {
        if (bytes.empty()) return;
        wire_.push(bytes);
        inbound_.push_back(bytes);
    }

    // One pass, with what the model expects it to read taken first.
    void pass() {
        const bool open = wire_.is_open();
        const std::string before = held_;
        if (!open) {
            const int32_t status = zeb_protocol_loop(handle_);
            require(status == 1);
            check_emptied_by_close();
        } else if (static_cast<int32_t>(held_.size()) >= UWB_RX_BUF_SIZE) {
            held_.clear();  // full: rx_len back to 0, nothing read on this pass
            zeb_protocol_loop(handle_);
        } else {
            read_one(UWB_RX_BUF_SIZE - static_cast<int32_t>(held_.size()));
            zeb_protocol_loop(handle_);
        }
        check_state();
    }

    // The scripted channel hands out at most one queued piece per read, cut at the room.
    void read_one(int32_t room) {
        if (inbound_.empty()) return;
        std::string &front = inbound_.front();
        const std::size_t n = std::min<std::size_t>(front.size(), static_cast<std::size_t>(room));
        held_.append(front, 0, n);
        high_water_ = std::max(high_water_, held_.size());
        front.erase(0, n);
        if (front.empty()) inbound_.pop_front();
    }

    // A response shown on the monitor is every byte held, and empties the buffer.
    void on_response(const zeb::monitor_message &m) {
        require(m.payload == held_);
        held_.clear();
        emptied_ = true;
    }

    void check_emptied_by_close() {
        held_.clear();
        emptied_ = true;
        check_state();
    }

    void take_fixed_fields() {
        const channel_state &s = *handle_->state;
        std::memcpy(&config_copy_, &s.config, sizeof config_copy_);
        std::memcpy(&http_copy_, &s.http, sizeof http_copy_);
    }

    void check_state() {
        require(std::memcmp(handle_, &handle_copy_, offsetof(protocol_handle, link_up)) == 0);
        require(std::memcmp(handle_->host_b, handle_copy_.host_b, sizeof handle_->host_b) == 0);
        require(std::memcmp(handle_->host_c, handle_copy_.host_c, sizeof handle_->host_c) == 0);
        require(handle_->link_up == 0 || handle_->link_up == 1);

        const channel_state &s = *handle_->state;
        require(s.handle == handle_);
        require(s.rx_len >= 0 && s.rx_len <= UWB_RX_BUF_SIZE);
        require(static_cast<std::size_t>(s.rx_len) == held_.size());
        require(std::memcmp(s.rx_buf, held_.data(), held_.size()) == 0);
        require(s.task_id == task_.id() && s.chan_no == channel_.number() && s.dev_no == device_.number());
        require(s.map_count == 3 && s.map != nullptr);
        require(s.comm_state_yx != nullptr);
        require(std::memcmp(&s.config, &config_copy_, sizeof config_copy_) == 0);
        require(std::memcmp(&s.http, &http_copy_, sizeof http_copy_) == 0);
        require(s.awaiting_reply <= 1);
        require(std::memchr(s.monitor_label, '\0', sizeof s.monitor_label) != nullptr);
        require(s.rx_buf[UWB_RX_BUF_SIZE] == '\0');
        if (emptied_) {
            // Emptied as after a full clear: no byte written since is left behind.
            for (std::size_t i = held_.size(); i < high_water_; ++i) require(s.rx_buf[i] == '\0');
            high_water_ = held_.size();
            emptied_ = false;
        }
    }

    FuzzedDataProvider &in_;
    zeb::platform host_;
    zeb::task &task_ = host_.add_task(7, "uwb1");
    zeb::device &device_ = host_.add_device(3, task_);
    zeb::channel &channel_ = host_.add_scripted_channel(5);
    zeb::scripted_channel &wire_ = channel_.scripted();
    protocol_handle *handle_ = nullptr;
    protocol_handle handle_copy_{};
    channel_config config_copy_{};
    http_settings http_copy_{};
    std::deque<std::string> inbound_;  // what the channel still has to hand out
    std::string held_;                 // what rx_buf must hold
    std::size_t high_water_ = 0;       // rx_buf bytes that may have been written
    bool emptied_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    passes script(in);
    script.run();
    return 0;
}
