// Where each mapped point's value came from, kept from the answer records:
// never written, last written from a JSON number, or last written with 0
// for a member that was no number. The verdicts at the end of a run read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/judge/verdict.hpp"

namespace zebhost {

class value_watch {
public:
    explicit value_watch(const host_config &config);

    void answer(const answer_record &record);

    // The channel's state at the end of a run, for once_reason().
    channel_end end_of(int32_t channel, uint64_t answers, uint64_t taken, std::string active_problem) const;

private:
    struct channel_values {
        int32_t number = 0;
        std::vector<int32_t> nos;          // the mapped points' numbers, in map order
        std::vector<std::size_t> by_no;    // indices into nos, sorted by number
        std::vector<mapped_value> values;  // beside nos
        std::size_t never = 0;             // values never written (skipped or not)
        std::size_t not_numbers = 0;       // values whose last write was no number, or inf
    };
    channel_values *channel(int32_t number);
    std::size_t index_of(const channel_values &c, int32_t no, std::size_t hint) const;
    static void note_skipped(channel_values &c, const std::vector<card_kinds> &skipped);

    std::vector<channel_values> channels_;
};

}  // namespace zebhost
