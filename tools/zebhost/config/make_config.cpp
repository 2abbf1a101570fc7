// The configuration of a site, made from the command line. The card list
// takes the syntax of uwb-sim's --card-ids, so that one list serves both.
#include "tools/zebhost/config/make_config.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "tools/uwb-sim/card_ids.hpp"
#include "tools/uwb-sim/decimal_option.hpp"
#include "tools/uwb-sim/option_help.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

// One day in seconds, the longest period check_timing() accepts without a warning. It bounds both
// the command line option and site_plan_problem().
constexpr int32_t send_period_max = 86400;

// Returns an empty string when the line can be used. The length is counted after conversion,
// because the limit applies to the GBK form: a Chinese character usually takes three bytes in
// UTF-8 but two in GBK.
std::string host_line_problem(const std::string &line) {
    std::string gbk;
    if (!utf8_to_gbk(line, &gbk)) return "the Host line " + json_quoted(line) + " is no text GBK can hold";
    if (gbk.empty()) return "the Host line is empty";
    if (gbk.size() > host_line_max_bytes)
        return "the Host line " + json_quoted(shown_text(line)) + " has " + std::to_string(gbk.size()) +
               " bytes; the plug-in keeps at most " + std::to_string(host_line_max_bytes);
    // It goes into the request as it stands: a blank or a line break would
    // break the request apart.
    for (unsigned char c : line)
        if (c <= ' ' || c == 0x7f)
            return "the Host line " + json_quoted(shown_text(line)) + " holds a blank or a control character";
    return {};
}

// Takes the count as text so that it serves both an exact number and "more than N", where the list
// was cut off before it was counted.
std::string too_many_cards(const std::string &how_many) {
    return how_many + " cards; a channel holds at most " + std::to_string(site_cards_max) +
           " (two points each, application numbers up to 32767)";
}

std::string cards_problem(const std::vector<int32_t> &cards) {
    if (cards.empty()) return "no card ids given";
    if (cards.size() > site_cards_max) return too_many_cards(std::to_string(cards.size()));
    // Sorts a copy, since the order of `cards` decides the point numbers in add_channel(). Sorting
    // puts equal ids side by side: 5, 3, 5 becomes 3, 5, 5 and card 5 is reported.
    std::vector<int32_t> sorted(cards);
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) return "card " + std::to_string(*twice) + " is given twice";
    return {};
}

// The point number is also written as the appno, so the highest point number of a channel has to
// fit the appno's 16 bits. The card limit in cards_problem() sees to that.
void add_point(std::string &out, int no, int32_t card, int axis, bool last) {
    out += "        {\"no\": " + std::to_string(no) + ", \"appno\": " + std::to_string(no) +
           ", \"card\": " + std::to_string(card) + ", \"axis\": " + std::to_string(axis) + "}" +
           (last ? "\n" : ",\n");
}

// Writes the JSON by hand, so the indentation and commas here are part of the format. Text from
// the user passes through json_quoted(); the rest is numbers and fixed text. `number` serves as
// channel number, device and task id alike.
void add_channel(std::string &out, const site_channel &c, int number, int32_t send_period, bool last) {
    const std::string n = std::to_string(number);
    // An empty host_line stands for the server text; site_plan_problem() checks the same fallback.
    const std::string host = c.host_line.empty() ? c.server : c.host_line;
    out += "    {\n      \"number\": " + n + ",\n      \"server\": " + json_quoted(c.server) +
           ",\n      \"device\": " + n + ",\n      \"task\": {\n        \"id\": " + n +
           ",\n        \"name\": \"uwb" + n + "\",\n        \"attributes\": [\n" +
           "          {\"name\": \"SendPeriod\", \"value\": " + std::to_string(send_period) + "},\n" +
           "          {\"name\": \"host\", \"value\": " + json_quoted(host) + "},\n" +
           "          {\"name\": \"CommStateYxNo\", \"value\": 0}\n        ]\n      },\n" +
           "      \"telemetry\": [\n";
    for (std::size_t k = 0; k < c.cards.size(); ++k) {
        // Card k takes points 2k+1 and 2k+2: for cards 101 and 102, the second has x on point 3
        // and y on point 4. The x point is always followed by its y point, so only the y of the
        // last card goes without a comma.
        const int x = static_cast<int>(2 * k + 1);
        add_point(out, x, c.cards[k], 1, false);
        add_point(out, x + 1, c.cards[k], 2, k + 1 == c.cards.size());
    }
    // The std::string is needed because two character arrays or pointers cannot be joined with +.
    out += std::string("      ],\n      \"status\": [{\"appno\": 0}]\n    }") + (last ? "\n" : ",\n");
}

// The channels in the order their --server options came; --cards and
// --host belong to the --server before them.
std::optional<site_plan> plan_of(const CLI::App &app, CLI::Option *server, CLI::Option *cards,
                                 CLI::Option *host, std::string *why) {
    site_plan plan;
    // parse_order() names the option for each value given, while results() holds all values of
    // that option together. The counter, which starts at 0, pairs them: the second --server met
    // here reads results()[1].
    std::map<const CLI::Option *, std::size_t> taken;
    // Both grow with plan.channels, one flag per channel, so back() refers to the channel being
    // filled.
    std::vector<bool> has_cards, has_host;
    for (const CLI::Option *o : app.parse_order()) {
        // --send-period has no place in the order of channels; make_config_main() copies it into
        // the plan afterwards.
        if (o != server && o != cards && o != host) continue;
        const std::string value = o->results().at(taken[o]++);
        if (o == server) {
            plan.channels.push_back({value, {}, {}});
            has_cards.push_back(false);
            has_host.push_back(false);
            continue;
        }
        const std::string name = o == cards ? "--cards" : "--host";
        if (plan.channels.empty()) {
            *why = name + " " + json_quoted(shown_text(value)) +
                   " comes before any --server: each channel starts with --server";
            return std::nullopt;
        }
        site_channel &c = plan.channels.back();
        const std::string chan =
            "channel " + std::to_string(plan.channels.size()) + " (" + shown_text(c.server) + ")";
        std::vector<bool> &seen = o == cards ? has_cards : has_host;
        // A second --cards is refused, not merged into the first. The next --server pushes new
        // flags, so each channel may have its own --cards and --host.
        if (seen.back()) {
            *why = name + " is given twice for " + chan;
            return std::nullopt;
        }
        seen.back() = true;
        if (o == host) {
            // Empty would stand for the server: said, not silently taken.
            if (value.empty()) {
                *why = "--host for " + chan + ": the Host line is empty";
                return std::nullopt;
            }
            c.host_line = value;
            continue;
        }
        std::string bad;
        std::optional<std::vector<int32_t>> ids = parse_site_cards(value, &bad);
        if (!ids) {
            *why = "--cards " + json_quoted(shown_text(value)) + " for " + chan + ": " + bad;
            return std::nullopt;
        }
        c.cards = std::move(*ids);
    }
    // This can be judged only after the loop, because --host may stand between --server and
    // --cards. --host is optional, so has_host needs no such check.
    for (std::size_t i = 0; i < plan.channels.size(); ++i)
        if (!has_cards[i]) {
            *why = "channel " + std::to_string(i + 1) + " (" + shown_text(plan.channels[i].server) +
                   ") has no --cards";
            return std::nullopt;
        }
    return plan;
}

}  // namespace

std::optional<std::vector<int32_t>> parse_site_cards(std::string_view text, std::string *why) {
    // True for an empty text as well as one of blanks only.
    if (text.find_first_not_of(' ') == std::string_view::npos) {
        *why = "no card ids given; give ids such as 101,102 or a range 101-350";
        return std::nullopt;
    }
    std::vector<int32_t> ids;
    if (!uwb_sim::parse_card_ids(text, ids, *why)) {
        // The list's own bound lies far above a channel's.
        const std::string more = "more than " + std::to_string(uwb_sim::max_cards);
        // rfind(more, 0) == 0 tests whether the message starts with `more`. It depends on the
        // wording of parse_card_ids(): if that changes, the list's own message is passed on
        // instead.
        if (why->rfind(more, 0) == 0) *why = too_many_cards(more);
        return std::nullopt;
    }
    *why = cards_problem(ids);
    // On success *why has been set to empty, which clears any text the caller had in it.
    if (!why->empty()) return std::nullopt;
    return ids;
}

// Returns the first problem found, or an empty string. It checks cards again even if
// parse_site_cards() made them, so a plan built in another way meets the same rules.
std::string site_plan_problem(const site_plan &plan) {
    if (plan.channels.empty()) return "no channel: give --server and --cards";
    if (plan.send_period < 0 || plan.send_period > send_period_max)
        return "SendPeriod " + std::to_string(plan.send_period) + " s is outside 0 to " +
               std::to_string(send_period_max);
    for (std::size_t i = 0; i < plan.channels.size(); ++i) {
        const site_channel &c = plan.channels[i];
        const std::string chan = "channel " + std::to_string(i + 1) + ": ";
        // A scratch channel: set_server() is called for its message alone, and the host and port
        // it fills in are dropped.
        channel_entry probe;
        std::string why = set_server(&probe, c.server);
        // Each check runs only while `why` is empty, so the first problem is the one reported.
        if (why.empty()) why = cards_problem(c.cards);
        if (why.empty() && !c.host_line.empty()) why = host_line_problem(c.host_line);
        // Without a Host line the server text takes its place in the request, so it has to meet
        // the same limits.
        if (why.empty() && c.host_line.empty()) why = host_line_problem(c.server);
        if (!why.empty()) return chan + why;
    }
    return {};
}

// Checks nothing itself, so call it only with a plan for which site_plan_problem() returned an
// empty string.
std::string site_config_text(const site_plan &plan) {
    std::string out = "{\n  \"loop_ms\": 10,\n  \"channels\": [\n";
    for (std::size_t i = 0; i < plan.channels.size(); ++i)
        add_channel(out, plan.channels[i], static_cast<int>(i + 1), plan.send_period,
                    i + 1 == plan.channels.size());
    return out + "  ]\n}\n";
}

// Returns 0 once the configuration is written and 2 on a bad option, a bad plan or a failed write.
// Problems go to stderr, so that stdout carries only the configuration.
int make_config_main(int argc, char **argv) {
    CLI::App app{
        "Writes a zebhost configuration for a site on stdout: per --server a channel, two telemetry "
        "points per card (x on axis 1, y on axis 2) and a status point that mirrors the "
        "communication state. Check it with zebhost --check --config FILE.",
        "zebhost make-config"};
    uwb_sim::use_option_help(app);
    app.footer(
        "Example: zebhost make-config --server 192.168.1.20:8080 --cards 101-350,400 > site.json\n"
        "Each --server starts a channel; the --cards and --host after it are that channel's.\n"
        "Channel i is device i with task i \"uwbI\"; its card k (from 0) has x on point and appno 2k+1 and\n"
        "y on 2k+2; its status point has appno 0 (CommStateYxNo 0).");
    // Receives only send_period, through the reference given to add_option(); the channels come
    // from plan_of() in a separate plan. It has to exist until parsing is done.
    site_plan plan;
    // TakeAll keeps the value of each --server; by default CLI11 rejects an option of one value
    // that is given more than once.
    auto *server = app.add_option("--server", "a channel polling this positioning server")
                       ->type_name("HOST:PORT")
                       ->required()
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto *cards =
        app.add_option("--cards", "the channel's card ids: ids and ranges FIRST-LAST, as 101-350,400")
            ->type_name("LIST")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto *host = app.add_option("--host", "the channel's Host line (host attribute); default: its server")
                     ->type_name("TEXT")
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--send-period", plan.send_period,
                   "SendPeriod of every channel, seconds between requests (0: as fast as answers come); "
                   "default 1")
        ->transform(uwb_sim::decimal_digits())
        ->check(CLI::Range(0, send_period_max));
    std::string why;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI11 reports --help by throwing a Success. That type derives from ParseError, so its
        // handler has to come first or help would end as an error.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "zebhost make-config: %s (zebhost make-config --help lists the options)\n",
                     shown_text(e.what(), shown_error_max).c_str());
        return 2;
    }
    // Needs the finished parse, since it reads the parse order and results. On failure it returns
    // nothing and leaves the reason in `why`.
    std::optional<site_plan> made = plan_of(app, server, cards, host, &why);
    if (made) {
        made->send_period = plan.send_period;
        why = site_plan_problem(*made);
    }
    // Catches a failure of either step above. Past this point `made` holds a plan, so it can be
    // dereferenced below.
    if (!why.empty()) {
        std::fprintf(stderr, "zebhost make-config: %s\n", escape_controls(why).c_str());
        return 2;
    }
    // The text is built only after all checks, so a refused plan leaves stdout empty.
    const std::string text = site_config_text(*made);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // stdout is usually buffered, so an error such as a full disk may show only at the flush;
    // without it the command could report success for a file that was cut short.
    if (std::fflush(stdout) == 0) return 0;
    std::fprintf(stderr, "zebhost make-config: cannot write the configuration: %s\n", std::strerror(errno));
    return 2;
}

}  // namespace zebhost
