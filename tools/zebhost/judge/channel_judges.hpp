// The diagnosis of every channel, fed from what the record maker makes, and
// what it finds published on the same stream: each problem's start and
// clear goes back through the maker to every listener as a channel event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/judge/diagnosis.hpp"
#include "tools/zebhost/records/record_maker.hpp"

namespace zebhost {

class channel_judges final : public record_listener {
public:
    // Listens to `maker` and publishes through it; both outlive neither.
    channel_judges(const host_config &config, record_maker &maker);

    // A channel besides the configuration's.
    void add_channel(const channel_entry &c);
    // The channel's diagnosis, or null for a channel it does not know.
    const diagnosis *of(int32_t channel) const;

    void request(int32_t channel, int64_t ms) override;
    void framed(int32_t channel, const stream_facts &facts, int64_t ms) override;
    void answer_framed(const answer_record &answer, std::string_view body) override;
    void answer(const answer_record &answer) override;
    void connected(int32_t channel, int64_t ms) override;
    void connect_failed(int32_t channel, int error, std::string_view resolve_error, int64_t ms) override;
    void closed(int32_t channel, int reason, const stream_facts &facts, int64_t ms) override;
    void plugin_line(int32_t channel, int level, std::string_view text, int64_t ms) override;
    void status(int32_t channel, int32_t appno, int32_t value, int64_t ms) override;
    void pass_done(int32_t channel, int64_t ms) override;

private:
    struct judged_channel {
        int32_t channel = 0;
        std::unique_ptr<diagnosis> diag;
        std::map<int32_t, int32_t> status;  // each status point's value by appno
    };
    judged_channel *find(int32_t channel);

    record_maker &maker_;
    // The configuration's channels, for what one channel's diagnosis tells of the others.
    std::vector<channel_entry> site_;
    std::vector<judged_channel> channels_;
};

}  // namespace zebhost
