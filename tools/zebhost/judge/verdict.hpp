// The verdict at the end of a run (--once) from plain values, so that a live
// run and the report of its recording judge a site alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zebhost/records/answer_record.hpp"

namespace zebhost {

// skipped: never written, and the card came without x or y, so the plug-in
// passed over it. beyond_float: last written from a JSON number that no
// 32-bit float holds, so the point holds inf.
enum class value_source { never, number, not_number, skipped, beyond_float };

// A mapped point that the plug-in writes, and where its value came from.
struct mapped_value {
    int32_t card = 0;
    char coordinate = 'x';
    value_source got = value_source::never;
    // What the member of the last write was, for not_number; number where
    // the record could not tell (a recording without kinds). For skipped,
    // the card's member of this point's axis, and of the other axis.
    member_kind member = member_kind::number;
    member_kind other = member_kind::number;
    // For beyond_float: the member's number (0 where not known) and what the
    // point holds.
    double sent = 0;
    float held = 0;
};

struct channel_end {
    int channel = 0;
    uint64_t answers = 0;              // every response the plug-in framed
    uint64_t taken = 0;                // of them, those it took
    std::vector<mapped_value> values;  // in map order: by card, then axis
    std::string active_problem;        // a few words, or "ok"
};

// What a verdict that waits to be settled (--once) reads beside the values:
// the failing problem that has lasted what confirms it, or empty; what keeps
// it open meanwhile, or empty; the answers taken before a point never
// written fails (as many as a card needs to be told missing); and whether
// the latest answer was taken, so that more may come.
struct channel_progress {
    std::string confirmed_problem;
    std::string unsettled_problem;
    uint64_t answers_needed = 0;
    bool answers_coming = false;
};

enum class settling { open, pass, fail };

// Where the channel's verdict stands: open while a problem is not yet
// confirmed, and while a point never written waits for the answers that
// tell why (as long as answers are taken); failed once a problem is
// confirmed or those answers came; passed once every mapped point holds a
// value from a JSON number and no problem is active.
settling settled(const channel_end &end, const channel_progress &progress);

// How long --once waits for its verdict at the most without --seconds:
// once_least_seconds, or long enough for a card to be told missing where the
// longest SendPeriod (seconds) makes that longer: an answer each SendPeriod,
// the first held a SendPeriod after a boot.
inline constexpr int once_least_seconds = 30;
double once_deadline_seconds(int32_t longest_send_period);

// What keeps the verdict of a channel that is still open from being
// settled, as "HTTP 503, away for 3.0 s of the 10.0 s that clear it";
// empty for a settled one.
std::string unsettled_reason(const channel_end &end, const channel_progress &progress);

// Empty when the channel passes: every mapped point got a value from a JSON
// number and no problem is active. Otherwise one line that says why, as
// "chan 1: 2 of 16 points never written: card 999 (x, y); problem: HTTP 503".
std::string once_reason(const channel_end &end);

}  // namespace zebhost
