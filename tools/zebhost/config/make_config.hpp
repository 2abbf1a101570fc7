// `zebhost make-config`: a configuration for a site from its servers and
// card ids, two telemetry points per card (x and y) and a status point per
// channel, ready for `zebhost --check`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zebhost {

// One channel of the site: the server it polls, the Host line it sends and
// the cards whose positions it takes.
struct site_channel {
    std::string server;     // "host:port", as a configuration's "server"
    std::string host_line;  // the host attribute; empty: the server
    std::vector<int32_t> cards;
};

struct site_plan {
    std::vector<site_channel> channels;
    int32_t send_period = 1;  // s
};

// Two points per card and application numbers from 0 to 32767 per channel,
// the status point taking 0.
constexpr std::size_t site_cards_max = 16383;

// "101-350,400": card ids in the order given. Empty with `why` saying what
// is wrong: an empty list or item, a word, a range that runs backwards, an
// id beyond 32 bits, an id given twice, more cards than a channel holds.
std::optional<std::vector<int32_t>> parse_site_cards(std::string_view text, std::string *why);

// Empty when the plan makes a configuration that loads; otherwise what is
// wrong, naming the channel by its number.
std::string site_plan_problem(const site_plan &plan);

// The configuration's JSON text, one point a line. Channel i (from 1) is on
// device i with task i "uwbI"; card k of a channel (from 0) has its x on
// point and appno 2k+1 and its y on 2k+2; status point appno 0 mirrors the
// communication state.
std::string site_config_text(const site_plan &plan);

// zebhost make-config [options]: the configuration on stdout, or one line
// on stderr and status 2. `argv[0]` is "make-config".
int make_config_main(int argc, char **argv);

}  // namespace zebhost
