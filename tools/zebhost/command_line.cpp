// zebhost's command line.
#include "tools/zebhost/command_line.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/zebhost/judge/diagnosis.hpp"
#include "tools/zebhost/judge/verdict.hpp"
#include "tools/uwb-sim/option_help.hpp"
#include "tools/zebhost/text/text.hpp"
#include "uwb_version.h"

namespace zebhost {
namespace {

// Beyond these a run is a typing error, not a plan. The checks' texts are
// escaped where the error is printed.
constexpr double max_seconds = 315360000;              // 10 years
constexpr uint64_t max_exchanges = uint64_t{1} << 53;  // exact in a double, as JSON readers count

// Returns an empty string to accept the text, as CLI11 expects of a validator, and otherwise the
// message to print. The number itself is dropped: CLI11 converts the text into the bound double on
// its own after this check.
std::string check_seconds(const std::string &text) {
    char *end = nullptr;
    // strtod stops at the first character it can't use and leaves end there, so "0.5" ends on the
    // terminating NUL and passes, while "5s" leaves end on the "s" and is refused.
    const double v = std::strtod(text.c_str(), &end);
    // NaN fails both comparisons, infinity the second.
    if (text.empty() || *end != '\0' || !(v > 0 && v <= max_seconds))
        return "expected seconds above 0 and at most 315360000 (10 years), got " + text;
    return {};
}

// Decimal digits only, no sign or blank; 16 digits at most, so the sum
// cannot overflow and 2^53 (16 digits) still reads.
std::optional<uint64_t> whole_number(const std::string &text) {
    // An empty text must fail here, since the loop would otherwise return 0 for it, which
    // --clock-start accepts. Leading zeros count towards the 16, so a 1 written with sixteen zeros
    // before it is refused.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        // Each digit shifts the earlier ones one decimal place: "042" goes 0, 4, 42, so a leading
        // zero changes nothing.
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    return v;
}

std::string check_exchanges(const std::string &text) {
    const std::optional<uint64_t> v = whole_number(text);
    // The length limit alone is not enough: 9007199254740993 has 16 digits and reads fine, but
    // lies one above the limit and is refused here.
    if (!v || *v < 1 || *v > max_exchanges)
        return "expected a whole number from 1 to 9007199254740992 (2^53), got " + text;
    return {};
}

std::string check_clock_start(const std::string &text) {
    const std::optional<uint64_t> v = whole_number(text);
    // Unlike the exchange count, 0 is valid here. The upper bound is what lets parse_command_line
    // narrow the value to uint32_t without loss.
    if (!v || *v > UINT32_MAX) return "expected milliseconds from 0 to 4294967295 (2^32 - 1), got " + text;
    return {};
}

// Printed below the options by --help. parse_command_line stores the 2 described here for each
// command line it refuses, so text and code have to change together.
const char exit_statuses[] =
    "Exit status:\n"
    "  0  stopped by Ctrl-C or a signal, or --seconds ran out, in a run without --exchanges or --once;\n"
    "     --exchanges N reached or --once done with every mapped point holding a value from a JSON\n"
    "     number and no problem active; --check found no error (warnings allowed)\n"
    "  1  --exchanges N not reached within --seconds; --exchanges or --once ended with a mapped point\n"
    "     never written or written 0 for a value that was no number, or with a problem active; --once\n"
    "     ran out of time before its verdict was settled (the reason per channel on stderr)\n"
    "  2  a bad command line or configuration, a plug-in that cannot be loaded or refuses a channel, or\n"
    "     a --web or --metrics address that cannot be listened on\n"
    "A mapped point is a telemetry point with an appno that the plug-in can write: --check lists them.\n"
    "zebhost report RECORDING writes the commissioning report of a --record file (zebhost report --help).\n";

}  // namespace

// An empty result means the program should end with *status, either after --help or --version or
// after an error already printed on stderr. On success *status is left untouched. CLI11 checks
// single values and excluded pairs during the parse; the texts are converted and the web addresses
// read only afterwards.
std::optional<command_line> parse_command_line(int argc, char **argv, int *status) {
    CLI::App app{
        "Runs the UWB position plug-in against a positioning server, as the gateway host does.\n"
        "zebhost make-config --help: a configuration from a server and a list of card ids.",
        "zebhost"};
    uwb_sim::use_option_help(app);
    app.set_version_flag("--version", "zebhost " UWB_VERSION);
    app.footer(exit_statuses);
    command_line o;
    double seconds = 0;
    // Whole numbers taken as text: CLI11 would read a leading 0 as octal,
    // where their checks count in decimal.
    std::string exchanges, clock_start, dump, output, level = "info", web, metrics;
    // CLI11 keeps references to these variables and fills them during app.parse, so they must live
    // in this function until the parse is over.
    std::vector<std::string> web_hosts;
    app.add_option("--config", o.config, "JSON configuration file")->required();
    auto *ex =
        app.add_option("--exchanges", exchanges,
                       "stop once the plug-in has taken N answers (status 200) over all channels (1 to 2^53)")
            ->check(CLI::Validator(check_exchanges, "N"));
    auto *sec = app.add_option("--seconds", seconds,
                               "stop after S seconds, fractions allowed (at most 315360000, 10 years)")
                    ->check(CLI::Validator(check_seconds, "S"));
    auto *dump_opt =
        app.add_option("--dump", dump, "print the points at exit on stdout")->check(CLI::IsMember({"json"}));
    // The exclusion works in both directions, whichever option comes first: a dump and running
    // output would otherwise mix on stdout.
    auto *output_opt =
        app.add_option(
               "--output", output,
               "what stdout shows while running: table (live, fits the terminal; the default on a "
               "terminal), lines (one per answer; the default otherwise) or ndjson (one JSON object per "
               "answer, connection event and problem start or clear, each with its \"type\", for scripts)")
            ->check(CLI::IsMember({"table", "lines", "ndjson"}))
            ->excludes(dump_opt);
    auto *monitor_opt = app.add_flag("--monitor", o.monitor, "show every traffic-monitor message");
    // The help text is built from the constants of the diagnosis, so its numbers follow when those
    // change.
    const std::string answers = std::to_string(diagnosis::missing_after_answers);
    auto *once = app.add_flag(
        "--once", o.once,
        "run until the verdict is settled: exit 0 as soon as every mapped point holds a value from a JSON "
        "number and no problem is active; exit 1 once a problem is confirmed (seen again after the "
        "plug-in's " +
            std::to_string(diagnosis::response_window_ms / 1000) +
            " s response window; a point never written after " + answers +
            " answers). Without --seconds it gives up after " + std::to_string(once_least_seconds) +
            " s, or " + std::to_string(diagnosis::missing_after_answers + 1) +
            " SendPeriods where that is longer, and says what was still unsettled");
    auto *check = app.add_flag("--check", o.check,
                               "load and check the configuration and the plug-in, print each channel's "
                               "map and settings, connect nowhere");
    // Each of the two sets its own condition for ending the run, so they can't be combined.
    once->excludes(ex);
    app.add_option("--log-level", level, "lowest level shown (default info)")
        ->check(CLI::IsMember({"debug", "info", "warn", "error"}));
    auto *web_opt = app.add_option("--web", web,
                                   "show the floor view in a browser at http://ADDR:PORT/; PORT or :PORT "
                                   "listens on 127.0.0.1 only, 0 picks a free port")
                        ->type_name("[ADDR:]PORT");
    app.add_option("--web-host", web_hosts,
                   "a further name the floor view and the metrics answer to, as browsers and scrapers "
                   "write it (the address each listens on, localhost, 127.0.0.1 and [::1] always); other "
                   "Host headers get 421")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string &name) {
                // The name comes by non-const reference, and CLI11 stores whatever the validator
                // leaves in it. An empty reason accepts the name.
                const std::string why = web_host_error(name);
                return why.empty() ? why : "\"" + shown_text(name) + "\": " + why;
            },
            ""));
    // Only the path is taken here; parsing does not look at the file.
    auto *record_opt =
        app.add_option(
               "--record", o.record,
               "keep what zebhost observes in FILE (NDJSON, for zebhost report and uwb-sim "
               "--replay; a FILE ending in .gz is compressed as gzip, to a fifth of the size or less); FILE "
               "must not exist yet and is made readable by its owner and group only")
            ->type_name("FILE");
    app.add_option("--server", o.server,
                   "poll this server on every channel instead of the configuration's, e.g. a uwb-sim "
                   "--replay in the lab; the Host lines stay as configured")
        ->type_name("HOST:PORT")
        ->check(CLI::Validator(
            [](const std::string &text) {
                // Tries the text on a throwaway entry, using set_server's message as the verdict.
                // load_config later applies the same text through the same function without
                // looking at the result, so it relies on this check.
                channel_entry probe;
                return set_server(&probe, text);
            },
            ""));
    auto *clock_opt =
        app.add_option("--clock-start", clock_start,
                       "start the host's millisecond counter at MS, as the plug-in reads it: 0 runs as just "
                       "after the gateway's boot, where the first request waits SendPeriod; by default it "
                       "starts a week in, as on a gateway that has been up (the first request goes out at "
                       "once, the counter's wrap at 2^32 ms is weeks away)")
            ->type_name("MS")
            ->check(CLI::Validator(check_clock_start, "MS"));
    auto *metrics_opt =
        app.add_option("--metrics", metrics,
                       "serve the metrics for Prometheus at http://ADDR:PORT/metrics and nothing else there; "
                       "PORT or :PORT listens on 127.0.0.1 only (--web serves them at /metrics too)")
            ->type_name("[ADDR:]PORT");
    // Has to follow the declarations, as it needs their pointers. --server and --log-level stay
    // allowed with --check. --web-host is not listed, but is refused further down because it needs
    // --web or --metrics, which are both excluded here.
    for (CLI::Option *other :
         {ex, sec, once, dump_opt, output_opt, monitor_opt, web_opt, record_opt, metrics_opt, clock_opt})
        check->excludes(other);
    // CLI::Success derives from CLI::ParseError, so its handler must come first, or --help and
    // --version would end as errors with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help or --version
        *status = app.exit(e);
        return std::nullopt;
    } catch (const CLI::ParseError &e) {
        // One line, whatever the argument held.
        std::fprintf(stderr, "zebhost: %s (zebhost --help lists the options)\n",
                     shown_text(e.what(), shown_error_max).c_str());
        *status = 2;
        return std::nullopt;
    }
    // The validator has left 1 to 16 digits, so the conversion can't fail, and base 10 reads "010"
    // as 10. count() tells an option that was given from one left out, whose field keeps its
    // default.
    if (ex->count()) o.exchanges = std::strtoull(exchanges.c_str(), nullptr, 10);
    if (sec->count()) o.seconds = seconds;
    // Asking count() rather than the value matters here, because 0 is a meaningful start and not
    // the same as leaving the option out.
    if (clock_opt->count())
        o.clock_start_ms = static_cast<uint32_t>(std::strtoul(clock_start.c_str(), nullptr, 10));
    o.dump = !dump.empty();
    // Without --output the text is empty and none of these match, so the choice that depends on
    // the terminal is left to the code that reads o.output.
    if (output == "table") o.output = output_mode::table;
    if (output == "lines") o.output = output_mode::lines;
    if (output == "ndjson") o.output = output_mode::ndjson;
    if (web_opt->count()) {
        std::string error;
        o.web = parse_web_address(web, &error);
        if (!o.web) {
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            *status = 2;
            return std::nullopt;
        }
        // The same names go to both listeners when both are given.
        o.web->names = web_hosts;
    }
    if (metrics_opt->count()) {
        std::string error;
        o.metrics = parse_web_address(metrics, &error, "--metrics");
        if (!o.metrics) {
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            *status = 2;
            return std::nullopt;
        }
        o.metrics->names = web_hosts;
    }
    // Can only be judged once both addresses have been read, since either one gives the names a
    // use.
    if (!web_hosts.empty() && !o.web && !o.metrics) {
        std::fprintf(stderr,
                     "zebhost: --web-host names the machine for --web or --metrics, and neither is given "
                     "(zebhost --help lists the options)\n");
        *status = 2;
        return std::nullopt;
    }
    // The position in this list is the level's number: debug 0, info 1, warn 2, error 3. The names
    // must match those the --log-level check accepts; without the option, "info" gives 1.
    const char *levels[] = {"debug", "info", "warn", "error"};
    for (int i = 0; i < 4; ++i)
        if (level == levels[i]) o.min_level = i;
    return o;
}

// The configuration with --server in place of every channel's own.
std::optional<host_config> load_config(const command_line &o, std::string *error) {
    // Calls the overload that takes a path. The file has to load with its own servers first; only
    // then does --server replace them on each channel.
    std::optional<host_config> config = load_config(o.config, error);
    if (config && !o.server.empty())
        for (channel_entry &c : config->channels) set_server(&c, o.server);
    return config;
}

}  // namespace zebhost
