// zebhost: loads the UWB position plug-in like the gateway host does and runs
// it against a real positioning server over TCP. The command line
// (command_line.*) and the run loop with its exit status (run_loop.*) stand
// apart; here they are wired to the plug-in, the console and the servers.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/command_line.hpp"
#include "tools/zebhost/config/check_report.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/config/make_config.hpp"
#include "tools/zebhost/console/console.hpp"
#include "tools/zebhost/judge/observed_site.hpp"
#include "tools/zebhost/judge/value_watch.hpp"
#include "tools/zebhost/metrics/metrics.hpp"
#include "tools/zebhost/metrics/metrics_feed.hpp"
#include "tools/zebhost/observe/plugin_library.hpp"
#include "tools/zebhost/recording/recorder.hpp"
#include "tools/zebhost/report/report.hpp"
#include "tools/zebhost/run_loop.hpp"
#include "tools/zebhost/text/text.hpp"
#include "tools/zebhost/views/runner_reading.hpp"
#include "tools/zebhost/views/snapshot.hpp"
#include "tools/zebhost/views/snapshot_feed.hpp"
#include "tools/zebhost/web/web.hpp"
#include "uwb_version.h"

namespace {

// Exit status 2 with the one line that says why. The pieces from outside
// are shown escaped and bounded already; this keeps it one line whatever.
int refuse(const std::string &why) {
    std::fprintf(stderr, "zebhost: %s\n", zebhost::escape_controls(why).c_str());
    return 2;
}

// --check: the instances are created and freed again; nothing connects.
int check_only(const zebhost::command_line &o, const zebhost::host_config &config,
               const zebhost::plugin_library &plugin, zebhost::console &out) {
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

// A file that cannot be opened gives an empty string, just as an empty file does. start_web()
// takes both as a plan it cannot read.
std::string read_plan(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a floor in the configuration the view keeps its defaults and `configured` is not set.
// `has_image` uses the same test as start_web(), so the view announces an image exactly when a
// plan is loaded for the server.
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
                                             zebhost::metrics_source metrics, zebhost::snapshot_feed &shots,
                                             std::string *error) {
    std::optional<zebhost::web_plan> plan;
    if (config.floor && !config.floor->image.empty()) {
        // Read once here: no request's path ever reaches the file system.
        plan = zebhost::web_plan{read_plan(config.floor->image), config.floor->image_type};
        if (plan->bytes.empty()) {
            *error = config.floor->image + ": cannot read the floor plan";
            return nullptr;
        }
    }
    return zebhost::web_view::start(
        where, std::move(plan), error, std::move(metrics),
        {[&shots] { return shots.sequence(); }, [&shots] { return shots.build(); }});
}

// Pairs each channel's number with its server, from the configuration as load_config() returned
// it, that is, after --server was applied.
std::vector<zebhost::recorded_channel> recorded_channels(const zebhost::host_config &config) {
    std::vector<zebhost::recorded_channel> channels;
    for (const zebhost::channel_entry &c : config.channels) channels.push_back({c.number, c.server});
    return channels;
}

// The plug-in's version as its instances' handle says it; empty without a channel.
std::string plugin_version_of(const zebhost::runner &host) {
    if (host.instances().empty()) return {};
    const char *version = host.instances().front()->handle->version;
    return std::string(version, strnlen(version, UWB_VERSION_SIZE));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string_view(argv[1]) == "make-config")
        return zebhost::make_config_main(argc - 1, argv + 1);
    if (argc > 1 && std::string_view(argv[1]) == "report") return zebhost::report_command(argc - 1, argv + 1);
    const int64_t started_ms = zebhost::wall_ms();
    int status = 0;
    std::optional<zebhost::command_line> o = zebhost::parse_command_line(argc, argv, &status);
    if (!o) return status;

    std::string error;
    std::optional<zebhost::host_config> config = zebhost::load_config(*o, &error);
    if (!config) return refuse(error);
    const std::string plugin_path = config->plugin.empty() ? zebhost::default_plugin_path() : config->plugin;
    std::unique_ptr<zebhost::plugin_library> plugin = zebhost::plugin_library::open(plugin_path, &error);
    if (!plugin)
        return refuse("cannot load the plug-in: " + error +
                      (config->plugin.empty() ? zebhost::default_plugin_hint() : ""));

    zebhost::console::options view;
    view.min_level = o->min_level;
    view.monitor = o->monitor;
    for (const zebhost::channel_entry &c : config->channels) view.servers[c.number] = c.server;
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
    // Made for the web view, which builds its snapshots from it: before the
    // web view and the runner, which reach it until they end.
    std::unique_ptr<zebhost::snapshot_feed> shots;
    // The runner observes; the record maker makes the records and events
    // that the diagnosis, the verdict and every output take.
    zebhost::observed_site site(*config, plugin->api(),
                                [&out](int level, const std::string &text) { out.log(level, text); });
    zebhost::runner &host = site.host;
    zebhost::record_maker &records = site.records;
    const zebhost::channel_judges &judges = site.judges;
    if (o->clock_start_ms) host.start_clock_at(*o->clock_start_ms);
    if (recording)
        site.before_records.push_back([&recording](const zebhost::observation &ob) { recording->take(ob); });
    host.add_observer([&out](const zebhost::observation &ob) { out.take(ob); });
    host.add_observer([&shots](const zebhost::observation &ob) {
        if (shots) shots->observe(ob);
    });
    out.attach([&host, &judges] { return zebhost::read_channels(host, &judges); });
    // The diagnosis reads the plug-in's warnings and errors whatever is shown.
    host.set_min_log_level(std::min(o->min_level, static_cast<int>(ZEB_LOG_WARN)));
    zebhost::value_watch values(*config);
    records.add_answer_sink([&values](const zebhost::answer_record &a) { values.answer(a); });
    records.add_answer_sink([&out](const zebhost::answer_record &a) { out.answer(a); });
    records.add_event_sink([&out](const zebhost::channel_event &e) { out.event(e); });
    if (recording) records.add_listener(*recording);
    if (gauges) zebhost::feed_metrics(records, *config, *gauges);

    zebhost::install_signals();
    if (!host.start(&error)) {
        host.free_all();
        return refuse(error);
    }
    if (gauges) gauges->build(UWB_VERSION, plugin_version_of(host));
    zebhost::metrics_source scrape;
    if (gauges) scrape = [&gauges] { return gauges->render(); };
    std::unique_ptr<zebhost::web_view> web;
    if (o->web) {
        shots = std::make_unique<zebhost::snapshot_feed>(host, &judges, floor_of(*config));
        // The first state is there before the view serves.
        shots->round();
        web = start_web(*o->web, *config, scrape, *shots, &error);
        if (!web) {
            host.free_all();
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            return 2;
        }
    }
    std::unique_ptr<zebhost::web_view> metrics_server;
    if (o->metrics) {
        metrics_server = zebhost::web_view::start_metrics(*o->metrics, scrape, &error);
        if (!metrics_server) {
            host.free_all();
            std::fprintf(stderr, "zebhost: %s\n", error.c_str());
            return 2;
        }
    }
    const auto publish = [&] {
        if (shots && shots->round()) web->news();
        if (recording) recording->tick();
    };
    publish();
    // Said once the first state is out, so that whoever waits for the line
    // never gets a state-less answer.
    if (web) out.log(ZEB_LOG_INFO, "web view on " + web->url());
    if (metrics_server) out.log(ZEB_LOG_INFO, "metrics on " + metrics_server->url());
    const zebhost::ending why = zebhost::run(*o, host, judges, values, out, publish);
    status = zebhost::judged(*o, why, host, judges, values, out);
    host.free_all();
    if (recording) recording->flush();
    const std::vector<zebhost::channel_reading> end =
        zebhost::read_channels(host, &judges, zebhost::with_points::yes);
    std::vector<zebhost::channel_end> sources;
    for (const zebhost::channel_reading &r : end)
        sources.push_back(values.end_of(r.number, r.answers, r.taken, {}));
    out.finish(end, sources);
    if (o->dump) std::printf("%s\n", zebhost::console::dump_json(end).c_str());
    std::fflush(stdout);
    return status;
}
