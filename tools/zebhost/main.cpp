// zebhost: loads the UWB position plug-in like the gateway host does and runs
// it against a real positioning server over TCP.
//
// Exit status: see exit_statuses below, which --help shows.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>

#include "tools/zebhost/check_report.hpp"
#include "tools/zebhost/config.hpp"
#include "tools/zebhost/console.hpp"
#include "tools/zebhost/make_config.hpp"
#include "tools/zebhost/metrics.hpp"
#include "tools/zebhost/metrics_feed.hpp"
#include "tools/zebhost/plugin_knowledge.hpp"
#include "tools/zebhost/plugin_library.hpp"
#include "tools/zebhost/recorder.hpp"
#include "tools/zebhost/report.hpp"
#include "tools/zebhost/runner.hpp"
#include "tools/zebhost/runner_reading.hpp"
#include "tools/zebhost/snapshot.hpp"
#include "tools/zebhost/text.hpp"
#include "tools/zebhost/value_watch.hpp"
#include "tools/zebhost/web.hpp"
#include "uwb_version.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}
extern "C" void on_reload_signal(int) {
    reload_requested = 1;
}

// No SA_RESTART: a signal cuts the wait between passes short.
void install_signals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_reload_signal;
    sigaction(SIGHUP, &sa, nullptr);
}

// Beyond these a run is a typing error, not a plan. The checks' texts are
// escaped where the error is printed.
constexpr double max_seconds = 315360000;              // 10 years
constexpr uint64_t max_exchanges = uint64_t{1} << 53;  // exact in a double, as JSON readers count

std::string check_seconds(const std::string &text) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // NaN fails both comparisons, infinity the second.
    if (text.empty() || *end != '\0' || !(v > 0 && v <= max_seconds))
        return "expected seconds above 0 and at most 315360000 (10 years), got " + text;
    return {};
}

std::string check_exchanges(const std::string &text) {
    // 16 digits at most: 2^53 has 16, and the sum cannot overflow.
    bool ok = !text.empty() && text.size() <= 16;
    uint64_t v = 0;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (!ok || v < 1 || v > max_exchanges)
        return "expected a whole number from 1 to 9007199254740992 (2^53), got " + text;
    return {};
}

const char exit_statuses[] =
    "Exit status:\n"
    "  0  stopped by Ctrl-C or a signal, or --seconds ran out, in a run without --exchanges or --once;\n"
    "     --exchanges N reached or --once done with every mapped point holding a value from a JSON\n"
    "     number and no problem active; --check found no error (warnings allowed)\n"
    "  1  --exchanges N not reached within --seconds; --exchanges or --once ended with a mapped point\n"
    "     never written or written 0 for a value that was no number, or with a problem active (the\n"
    "     reason per channel on stderr)\n"
    "  2  a bad command line or configuration, a plug-in that cannot be loaded or refuses a channel, or\n"
    "     a --web or --metrics address that cannot be listened on\n"
    "A mapped point is a telemetry point with an appno that the plug-in can write: --check lists them.\n"
    "zebhost report RECORDING writes the commissioning report of a --record file (zebhost report --help).\n";

struct options {
    std::string config;
    std::optional<uint64_t> exchanges;
    std::optional<double> seconds;
    bool check = false;
    bool once = false;
    bool dump = false;
    std::optional<zebhost::output_mode> output;  // empty: by what stdout is
    bool monitor = false;
    int min_level = ZEB_LOG_INFO;
    std::optional<zebhost::web_address> web;
    std::optional<zebhost::web_address> metrics;
    std::string record;
    std::string server;  // every channel's server instead of its own; empty: none
};

// The parsed command line, or the exit status when there is nothing to run.
std::optional<options> parse_command_line(int argc, char **argv, int *status) {
    CLI::App app{
        "Runs the UWB position plug-in against a positioning server, as the gateway host does.\n"
        "zebhost make-config --help: a configuration from a server and a list of card ids.",
        "zebhost"};
    app.set_version_flag("--version", "zebhost " UWB_VERSION);
    app.footer(exit_statuses);
    options o;
    uint64_t exchanges = 0;
    double seconds = 0;
    std::string dump, output, level = "info", web, metrics;
    std::vector<std::string> web_hosts;
    app.add_option("--config", o.config, "JSON configuration file")->required();
    auto *ex = app.add_option("--exchanges", exchanges, "stop after N answers over all channels (1 to 2^53)")
                   ->check(CLI::Validator(check_exchanges, "N"));
    auto *sec = app.add_option("--seconds", seconds,
                               "stop after S seconds, fractions allowed (at most 315360000, 10 years)")
                    ->check(CLI::Validator(check_seconds, "S"));
    auto *dump_opt =
        app.add_option("--dump", dump, "print the points at exit on stdout")->check(CLI::IsMember({"json"}));
    auto *output_opt =
        app.add_option(
               "--output", output,
               "what stdout shows while running: table (live, fits the terminal; the default on a "
               "terminal), lines (one per answer; the default otherwise) or ndjson (one JSON object per "
               "answer, connection event and problem start or clear, each with its \"type\", for scripts)")
            ->check(CLI::IsMember({"table", "lines", "ndjson"}))
            ->excludes(dump_opt);
    auto *monitor_opt = app.add_flag("--monitor", o.monitor, "show every traffic-monitor message");
    auto *once = app.add_flag("--once", o.once,
                              "run until every channel has had an answer (or --seconds runs out); exit 0 "
                              "only when every mapped point got a value from a JSON number and no problem "
                              "is active");
    auto *check = app.add_flag("--check", o.check,
                               "load and check the configuration and the plug-in, print each channel's "
                               "map and settings, connect nowhere");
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
                const std::string why = zebhost::web_host_error(name);
                return why.empty() ? why : "\"" + zebhost::shown_text(name) + "\": " + why;
            },
            ""));
    auto *record_opt =
        app.add_option("--record", o.record,
                       "keep every exchange in FILE (NDJSON, for uwb-sim --replay); FILE must not exist "
                       "yet and is made readable by its owner and group only")
            ->type_name("FILE");
    app.add_option("--server", o.server,
                   "poll this server on every channel instead of the configuration's, e.g. a uwb-sim "
                   "--replay in the lab; the Host lines stay as configured")
        ->type_name("HOST:PORT")
        ->check(CLI::Validator(
            [](const std::string &text) {
                zebhost::channel_entry probe;
                return zebhost::set_server(&probe, text);
            },
            ""));
    auto *metrics_opt =
        app.add_option("--metrics", metrics,
                       "serve the metrics for Prometheus at http://ADDR:PORT/metrics and nothing else there; "
                       "PORT or :PORT listens on 127.0.0.1 only (--web serves them at /metrics too)")
            ->type_name("[ADDR:]PORT");
    for (CLI::Option *other :
         {ex, sec, once, dump_opt, output_opt, monitor_opt, web_opt, record_opt, metrics_opt})
        check->excludes(other);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help or --version
        *status = app.exit(e);
        return std::nullopt;
    } catch (const CLI::ParseError &e) {
        // One line, whatever the argument held.
        std::fprintf(stderr, "zebhost: %s (zebhost --help lists the options)\n",
                     zebhost::shown_text(e.what(), zebhost::shown_error_max).c_str());
        *status = 2;
        return std::nullopt;
    }
    if (ex->count()) o.exchanges = exchanges;
    if (sec->count()) o.seconds = seconds;
    o.dump = !dump.empty();
    if (output == "table") o.output = zebhost::output_mode::table;
    if (output == "lines") o.output = zebhost::output_mode::lines;
    if (output == "ndjson") o.output = zebhost::output_mode::ndjson;
    if (web_opt->count()) {
        std::string error;
        o.web = zebhost::parse_web_address(web, &error);
        if (!o.web) {
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            *status = 2;
            return std::nullopt;
        }
        o.web->names = web_hosts;
    }
    if (metrics_opt->count()) {
        std::string error;
        o.metrics = zebhost::parse_web_address(metrics, &error, "--metrics");
        if (!o.metrics) {
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            *status = 2;
            return std::nullopt;
        }
        o.metrics->names = web_hosts;
    }
    if (!web_hosts.empty() && !o.web && !o.metrics) {
        std::fprintf(stderr,
                     "zebhost: --web-host names the machine for --web or --metrics, and neither is given "
                     "(zebhost --help lists the options)\n");
        *status = 2;
        return std::nullopt;
    }
    const char *levels[] = {"debug", "info", "warn", "error"};
    for (int i = 0; i < 4; ++i)
        if (level == levels[i]) o.min_level = i;
    return o;
}

// Exit status 2 with the one line that says why. The pieces from outside
// are shown escaped and bounded already; this keeps it one line whatever.
int refuse(const std::string &why) {
    std::fprintf(stderr, "zebhost: %s\n", zebhost::escape_controls(why).c_str());
    return 2;
}

using zebhost::steady;

double seconds_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The configuration with --server in place of every channel's own.
std::optional<zebhost::host_config> load_config(const options &o, std::string *error) {
    std::optional<zebhost::host_config> config = zebhost::load_config(o.config, error);
    if (config && !o.server.empty())
        for (zebhost::channel_entry &c : config->channels) zebhost::set_server(&c, o.server);
    return config;
}

void reload(const options &o, zebhost::runner &host, zebhost::console &out) {
    std::string error;
    std::optional<zebhost::host_config> fresh = load_config(o, &error);
    if (!fresh) {
        out.log(ZEB_LOG_ERROR, "re-reading the configuration failed, attributes kept: " + error);
        return;
    }
    host.reload(*fresh);
}

// The stop and reload signals stay blocked except while waiting, so that
// one that comes between the check of its flag and the wait still cuts the
// wait short. `waiting` gets the mask to wait under.
void block_signals(sigset_t *waiting) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, waiting);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(waiting, s);
}

enum class ending { signal, seconds, exchanges_missed, exchanges, answered };

bool every_channel_answered(const zebhost::runner &host) {
    for (const auto &in : host.instances())
        if (in->answers == 0) return false;
    return true;
}

// Drives the passes until a stop condition; what ended them.
ending run(const options &o, zebhost::runner &host, zebhost::console &out,
           const std::function<void()> &after_round) {
    sigset_t waiting;
    block_signals(&waiting);
    const steady::time_point started = steady::now();
    // Beyond a few decades a bound on the seconds is as good as none.
    const steady::time_point deadline = o.seconds && *o.seconds < 1e9
                                            ? started + std::chrono::duration_cast<steady::duration>(
                                                            std::chrono::duration<double>(*o.seconds))
                                            : steady::time_point::max();
    const uint64_t stop_at = o.exchanges ? *o.exchanges : UINT64_MAX;
    for (;;) {
        if (stop_requested) {
            out.log(ZEB_LOG_INFO, "stopping on a signal");
            return ending::signal;
        }
        if (reload_requested) {
            reload_requested = 0;
            reload(o, host, out);
        }
        host.pass_due(steady::now(), stop_at);
        out.tick();
        after_round();
        const bool reached = host.total_answers() >= stop_at;
        const bool answered = o.once && every_channel_answered(host);
        if (reached || answered) {
            host.mirror_link_state();
            return reached ? ending::exchanges : ending::answered;
        }
        const steady::time_point now = steady::now();
        if (now >= deadline) {
            if (!o.exchanges) return ending::seconds;
            out.log(ZEB_LOG_ERROR, std::to_string(host.total_answers()) + " of " +
                                       std::to_string(*o.exchanges) + " answers within " +
                                       std::to_string(seconds_between(started, now)) + " s");
            return ending::exchanges_missed;
        }
        host.wait(deadline, &waiting);
    }
}

// Logs one line per channel that fails; true when every channel's mapped
// points got a value from a JSON number and no problem is active.
bool site_passes(const zebhost::runner &host, const zebhost::value_watch &values, zebhost::console &out) {
    bool pass = true;
    for (const auto &in : host.instances()) {
        const std::string why =
            zebhost::once_reason(values.end_of(in->entry->number, in->answers, in->diag->current_failure()));
        if (why.empty()) continue;
        out.log(ZEB_LOG_ERROR, why);
        pass = false;
    }
    return pass;
}

bool any_value_from_number(const zebhost::runner &host, const zebhost::value_watch &values) {
    for (const auto &in : host.instances())
        for (const zebhost::mapped_value &v : values.end_of(in->entry->number, in->answers, "ok").values)
            if (v.got == zebhost::value_source::number) return true;
    return false;
}

// The exit status of a run that ended so: --once and --exchanges pass only
// a site where every mapped point got a value from a JSON number and no
// problem is active at the end.
int judged(const options &o, ending why, const zebhost::runner &host, const zebhost::value_watch &values,
           zebhost::console &out) {
    if (why == ending::exchanges_missed) return 1;
    if (!o.once && why != ending::exchanges) return 0;
    if (why == ending::exchanges && !any_value_from_number(host, values)) {
        const uint64_t n = host.total_answers();
        out.log(ZEB_LOG_ERROR, std::to_string(n) + (n == 1 ? " answer" : " answers") +
                                   " came and no mapped point got a value");
    }
    if (!site_passes(host, values, out)) return 1;
    out.log(ZEB_LOG_INFO, "every mapped point was written from a JSON number, and no problem is active");
    return 0;
}

// --check: the instances are created and freed again; nothing connects.
int check_only(const options &o, const zebhost::host_config &config, const zebhost::plugin_library &plugin,
               zebhost::console &out) {
    std::string error;
    zebhost::runner host(config, plugin.api(),
                         [&out](int level, const std::string &text) { out.log(level, text); });
    const bool created = host.start(&error);
    host.free_all();
    if (!created) return refuse(error);
    for (const zebhost::channel_entry &c : config.channels)
        for (const std::string &line : zebhost::channel_summary(c)) std::printf("%s\n", line.c_str());
    const std::size_t n = config.channels.size(), w = config.warnings.size();
    std::printf("%s: %zu channel%s and the plug-in %s checked: no error, %zu warning%s%s\n",
                zebhost::shown_text(o.config, zebhost::shown_path_max).c_str(), n, n == 1 ? "" : "s",
                zebhost::shown_text(plugin.path(), zebhost::shown_path_max).c_str(), w, w == 1 ? "" : "s",
                w ? " (on stderr)" : "");
    std::fflush(stdout);
    return 0;
}

std::string read_plan(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

zebhost::floor_view floor_of(const zebhost::host_config &config) {
    zebhost::floor_view f;
    if (config.floor) {
        f.width = config.floor->width;
        f.height = config.floor->height;
        f.configured = true;
        f.has_image = !config.floor->image.empty();
    }
    return f;
}

std::unique_ptr<zebhost::web_view> start_web(const zebhost::web_address &where,
                                             const zebhost::host_config &config,
                                             zebhost::metrics_source metrics, std::string *error) {
    std::optional<zebhost::web_plan> plan;
    if (config.floor && !config.floor->image.empty()) {
        // Read once here: no request's path ever reaches the file system.
        plan = zebhost::web_plan{read_plan(config.floor->image), config.floor->image_type};
        if (plan->bytes.empty()) {
            *error = config.floor->image + ": cannot read the floor plan";
            return nullptr;
        }
    }
    return zebhost::web_view::start(where, std::move(plan), error, std::move(metrics));
}

std::vector<zebhost::recorded_channel> recorded_channels(const zebhost::host_config &config) {
    std::vector<zebhost::recorded_channel> channels;
    for (const zebhost::channel_entry &c : config.channels) channels.push_back({c.number, c.server});
    return channels;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string_view(argv[1]) == "make-config")
        return zebhost::make_config_main(argc - 1, argv + 1);
    if (argc > 1 && std::string_view(argv[1]) == "report") return zebhost::report_command(argc - 1, argv + 1);
    const int64_t started_ms = zebhost::wall_ms();
    int status = 0;
    std::optional<options> o = parse_command_line(argc, argv, &status);
    if (!o) return status;

    std::string error;
    std::optional<zebhost::host_config> config = load_config(*o, &error);
    if (!config) return refuse(error);
    const std::string plugin_path = config->plugin.empty() ? zebhost::default_plugin_path() : config->plugin;
    std::unique_ptr<zebhost::plugin_library> plugin = zebhost::plugin_library::open(plugin_path, &error);
    if (!plugin)
        return refuse("cannot load the plug-in: " + error +
                      (config->plugin.empty() ? zebhost::default_plugin_hint() : ""));

    zebhost::console::options view;
    view.min_level = o->min_level;
    view.monitor = o->monitor;
    view.mode = o->dump || o->check     ? zebhost::output_mode::dump
                : o->output             ? *o->output
                : isatty(STDOUT_FILENO) ? zebhost::output_mode::table
                                        : zebhost::output_mode::lines;
    zebhost::console out(view);
    for (const std::string &warning : config->warnings)
        out.log(ZEB_LOG_WARN, zebhost::escape_controls(warning));
    if (o->check) return check_only(*o, *config, *plugin, out);
    std::unique_ptr<zebhost::recorder> recording;
    if (!o->record.empty()) {
        recording = zebhost::recorder::create(
            o->record, [&out](const std::string &text) { out.log(ZEB_LOG_ERROR, text); }, &error);
        if (!recording) return refuse(error);
        recording->start("zebhost " UWB_VERSION, recorded_channels(*config));
    }
    // Kept only when something serves them; before the runner, whose last
    // events at its end still reach them.
    std::unique_ptr<zebhost::metrics> gauges;
    if (o->web || o->metrics) gauges = std::make_unique<zebhost::metrics>(started_ms);
    zebhost::runner host(*config, plugin->api(),
                         [&out](int level, const std::string &text) { out.log(level, text); });
    out.attach([&host] { return zebhost::read_channels(host); });
    // The diagnosis reads the plug-in's warnings and errors whatever is shown.
    host.set_min_log_level(std::min(o->min_level, static_cast<int>(ZEB_LOG_WARN)));
    host.record_to(recording.get());
    zebhost::value_watch values(*config);
    host.add_answer_sink([&values](const zebhost::answer_record &a) { values.answer(a); });
    host.add_answer_sink([&out](const zebhost::answer_record &a) { out.answer(a); });
    host.add_event_sink([&out](const zebhost::channel_event &e) { out.event(e); });
    if (recording)
        host.add_answer_sink([&recording](const zebhost::answer_record &a) { recording->answer(a); });
    if (o->monitor) host.on_monitor = [&out](const zeb::monitor_view &m) { out.monitor(m); };
    if (gauges) zebhost::feed_metrics(host, *config, *gauges);

    install_signals();
    if (!host.start(&error)) {
        host.free_all();
        return refuse(error);
    }
    zebhost::metrics_source scrape;
    if (gauges) scrape = [&gauges] { return gauges->render(zebhost::wall_ms()); };
    std::unique_ptr<zebhost::web_view> web;
    if (o->web) {
        web = start_web(*o->web, *config, scrape, &error);
        if (!web) {
            host.free_all();
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            return 2;
        }
        out.log(ZEB_LOG_INFO, "web view on " + web->url());
    }
    std::unique_ptr<zebhost::web_view> metrics_server;
    if (o->metrics) {
        metrics_server = zebhost::web_view::start_metrics(*o->metrics, scrape, &error);
        if (!metrics_server) {
            host.free_all();
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            return 2;
        }
        out.log(ZEB_LOG_INFO, "metrics on " + metrics_server->url());
    }
    zebhost::snapshot_builder shots(floor_of(*config));
    const auto publish = [&] {
        if (web && shots.take(zebhost::read_channels(host)))
            web->publish(shots.build(zebhost::iso8601_now()));
        if (recording) recording->tick();
    };
    publish();
    const ending why = run(*o, host, out, publish);
    status = judged(*o, why, host, values, out);
    host.free_all();
    if (recording) recording->flush();
    const std::vector<zebhost::channel_reading> end = zebhost::read_channels(host, zebhost::with_points::yes);
    out.finish(end);
    if (o->dump) std::printf("%s\n", zebhost::console::dump_json(end).c_str());
    std::fflush(stdout);
    return status;
}
