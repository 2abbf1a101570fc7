// The runner read into the plain values that the views take: what a round
// of passes left on each channel. Only this room looks into the runner's
// instances for the views; snapshots and their builder never do.
#pragma once

#include <string>
#include <vector>

#include "platform/zeb_platform.hpp"
#include "tools/zebhost/judge/channel_judges.hpp"
#include "tools/zebhost/observe/runner.hpp"
#include "tools/zebhost/views/snapshot.hpp"

namespace zebhost {

// A card and the points that hold its coordinates, as the plug-in maps them:
// a point with axis 1 holds the card's x, one with any other axis its y; of
// two points for one card and axis, the first in the configuration counts.
struct card_points {
    int32_t card = 0;
    const zeb::yc_point *x = nullptr;
    const zeb::yc_point *y = nullptr;
};
std::vector<card_points> cards_of(const instance &in);

// "up", "open, no answer yet", "connecting" or "closed".
std::string link_text(const instance &in);

// A channel's own facts from the runner, its problems from `judges` (none
// when null), without its cards and points. Into `c`, whose room is kept
// from one round to the next; with problem_times::left_out each problem's
// `last` stays empty for the one who shows it to write from its last_ms.
enum class problem_times : bool { written, left_out };
void read_head(const runner &r, const instance &in, const channel_judges *judges, channel_reading &c,
               problem_times times = problem_times::written);
// A card as its points stand.
channel_reading::card read_card(const card_points &k);

enum class with_points : bool { no, yes };
// The host's facts of each channel from the runner, its problems from
// `judges` (none when null).
std::vector<channel_reading> read_channels(const runner &r, const channel_judges *judges,
                                           with_points points = with_points::no);

}  // namespace zebhost
