// zebhost's metrics as a site's monitoring meets them: zebhost --metrics
// against uwb-sim on loopback, scraped every second by Debian's Prometheus
// server, and read back through Prometheus's own query API.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/histogram_quantile.hpp"
#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using uwb_sim_test::round_trip;
using uwb_sim_test::sim_process;

#ifdef PROMETHEUS_PATH
constexpr const char *prometheus_path = PROMETHEUS_PATH;
#else
constexpr const char *prometheus_path = nullptr;
#endif

std::string url_encoded(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One series of an instant query's answer.
struct query_sample {
    std::map<std::string, std::string> labels;
    double value = NAN;
};

// A Prometheus server on a loopback port of its own, with one scrape job,
// and the rules of `rules_file` when one is given, evaluated every second.
class prometheus_server {
public:
    prometheus_server(const temp_dir &dir, int target_port, const std::string &rules_file = {}) {
        const std::string config =
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n" +
            (rules_file.empty() ? std::string() : "rule_files:\n  - '" + rules_file + "'\n") +
            "scrape_configs:\n"
            "  - job_name: zebhost\n"
            "    scrape_interval: 1s\n"
            "    scrape_timeout: 1s\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
            std::to_string(target_port) + "']\n";
        if (!write_file(dir.file("prometheus.yml"), config)) {
            why_ = "cannot write prometheus.yml";
            return;
        }
        // The port is free when picked and may be taken before Prometheus binds it.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const int port = free_port();
            process_ = std::make_unique<child_process>(std::vector<std::string>{
                prometheus_path, "--config.file=" + dir.file("prometheus.yml"),
                "--storage.tsdb.path=" + dir.file("tsdb-" + std::to_string(attempt)),
                "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
            if (wait_accepting(port, *process_, patience)) port_ = port;
        }
        if (port_ == 0) why_ = "prometheus did not listen: " + (process_ ? process_->stderr_text() : "");
    }

    bool ok() const { return port_ > 0; }
    const std::string &why() const { return why_; }
    std::string log() const { return process_ ? process_->stderr_text() : ""; }

    // An instant query at `time` (seconds since the epoch); empty with
    // `why` when Prometheus did not answer with a vector.
    std::optional<std::vector<query_sample>> query(const std::string &expr, double time, std::string *why) {
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", time);
        const json_ptr root = api("/api/v1/query?query=" + url_encoded(expr) + "&time=" + at, "result", why);
        if (!root) return std::nullopt;
        const cJSON *result = data_member(root, "result");
        std::vector<query_sample> out;
        const cJSON *s = nullptr;
        cJSON_ArrayForEach(s, result) {
            query_sample q;
            const cJSON *l = nullptr;
            cJSON_ArrayForEach(l, cJSON_GetObjectItemCaseSensitive(s, "metric")) {
                if (cJSON_IsString(l)) q.labels[l->string] = l->valuestring;
            }
            const cJSON *v = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(s, "value"), 1);
            if (cJSON_IsString(v)) q.value = std::strtod(v->valuestring, nullptr);
            out.push_back(q);
        }
        return out;
    }

    // The state of the alert `name` whose labels hold `labels` ("pending" or
    // "firing"), "" while there is none; empty with `why` when Prometheus did
    // not answer with its alerts.
    std::optional<std::string> alert_state(const std::string &name,
                                           const std::map<std::string, std::string> &labels,
                                           std::string *why) {
        const json_ptr root = api("/api/v1/alerts", "alerts", why);
        if (!root) return std::nullopt;
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, data_member(root, "alerts")) {
            const cJSON *have = cJSON_GetObjectItemCaseSensitive(a, "labels");
            const auto holds = [have](const std::string &label, const std::string &value) {
                const cJSON *v = cJSON_GetObjectItemCaseSensitive(have, label.c_str());
                return cJSON_IsString(v) && v->valuestring == value;
            };
            if (!holds("alertname", name)) continue;
            if (!std::all_of(labels.begin(), labels.end(),
                             [&](const auto &l) { return holds(l.first, l.second); }))
                continue;
            const cJSON *state = cJSON_GetObjectItemCaseSensitive(a, "state");
            return cJSON_IsString(state) ? state->valuestring : "?";
        }
        *why = "no such alert";
        return "";
    }

    // The value of the query's one series; NaN when it has not exactly one.
    double one_value(const std::string &expr, double time, std::string *why) {
        const auto r = query(expr, time, why);
        if (!r) return NAN;
        if (r->size() != 1) {
            *why = expr + ": " + std::to_string(r->size()) + " series";
            return NAN;
        }
        return r->front().value;
    }

private:
    // The answer to GET `path`, null with `why` unless its "data" has the array `member`.
    json_ptr api(const std::string &path, const char *member, std::string *why) {
        const auto r =
            round_trip(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                  "\r\nConnection: close\r\n\r\n");
        json_ptr root(cJSON_Parse(r.body.c_str()), cJSON_Delete);
        if (!root || !cJSON_IsArray(data_member(root, member))) {
            *why = path + ": " + r.raw.substr(0, 400);
            return json_ptr(nullptr, cJSON_Delete);
        }
        return root;
    }
    static const cJSON *data_member(const json_ptr &root, const char *member) {
        return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "data"), member);
    }

    std::unique_ptr<child_process> process_;
    int port_ = 0;
    std::string why_;
};

std::string tail(const std::string &text) {
    constexpr std::size_t shown = 3000;
    return text.size() > shown ? "…" + text.substr(text.size() - shown) : text;
}

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class metrics_scrape : public ::testing::Test {
protected:
    void SetUp() override {
        if (!prometheus_path || access(prometheus_path, X_OK) != 0)
            GTEST_SKIP() << "Debian's prometheus is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(dir_.ok());
        sim_ = std::make_unique<sim_process>(std::vector<std::string>{"--cards", "3", "--port", "0"});
        ASSERT_TRUE(sim_->ready()) << sim_->failure();
        host_setup s = setup_for_cards(sim_->port(), 3);
        // An answer a second: asked at once again, uwb-sim would close its kept
        // connection every 100 requests, and a scrape at such a moment finds
        // the link down and the status point saying so.
        s.set("SendPeriod", 1);
        s.plugin = plugin_path;
        ASSERT_TRUE(write_file(dir_.file("site.json"), s.json()));
        host_ = std::make_unique<child_process>(
            zebhost_command(dir_.file("site.json"), {"--metrics", "127.0.0.1:0", "--seconds", "300"}));
        metrics_port_ = wait_logged_port(*host_, R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
        ASSERT_GT(metrics_port_, 0) << tail(host_->stderr_text());
    }

    temp_dir dir_;  // first: it outlives the processes that write into it
    std::unique_ptr<sim_process> sim_;
    std::unique_ptr<child_process> host_;
    int metrics_port_ = 0;
};

TEST_F(metrics_scrape, prometheus_scrapes_the_link_and_the_answers_with_a_round_trip_for_each_answer) {
    prometheus_server prom(dir_, metrics_port_);
    ASSERT_TRUE(prom.ok()) << prom.why();
    const std::string chan = R"({channel="1"})";

    // Scraped and healthy, answers counted, the link seen up and the status
    // point seen normal. uwb-sim ends a connection now and then, and the
    // status point mirrors that, so both are asked over the last half minute.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string why;
    double t = 0;
    for (;;) {
        t = now_seconds();
        why.clear();
        const double up = prom.one_value(R"(up{job="zebhost"})", t, &why);
        const double link = prom.one_value("max_over_time(zebhost_link_up" + chan + "[30s])", t, &why);
        const double answers = prom.one_value(R"(zebhost_answers_total{channel="1",class="2xx"})", t, &why);
        const double normal =
            prom.one_value("min_over_time(zebhost_status_point_value" + chan + "[30s])", t, &why);
        if (up == 1 && link == 1 && answers > 0 && normal == 0) break;
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
            << "up " << up << ", link " << link << ", answers " << answers << ", status " << normal << "; "
            << why << "\n"
            << prom.log() << tail(host_->stderr_text());
        std::this_thread::sleep_for(200ms);
    }

    // At the time of a scrape that Prometheus holds already, every series
    // comes from that scrape (a later one may be stored meanwhile, but under
    // a later time), so the answers and the round trips must agree.
    t = prom.one_value(R"(timestamp(up{job="zebhost"}))", t, &why);
    ASSERT_FALSE(std::isnan(t)) << why;
    const double answers_at = prom.one_value(
        "timestamp(zebhost_answers_total" + chan.substr(0, chan.size() - 1) + R"(,class="2xx"})" + ")", t,
        &why);
    const double count_at =
        prom.one_value("timestamp(zebhost_exchange_round_trip_seconds_count" + chan + ")", t, &why);
    ASSERT_FALSE(std::isnan(answers_at)) << why;
    ASSERT_EQ(answers_at, count_at) << "not from the same scrape";
    const double answers = prom.one_value("sum by (channel) (zebhost_answers_total" + chan + ")", t, &why);
    const double count = prom.one_value("zebhost_exchange_round_trip_seconds_count" + chan, t, &why);
    ASSERT_FALSE(std::isnan(answers)) << why;
    EXPECT_GT(answers, 0);
    EXPECT_EQ(count, answers);
    EXPECT_EQ(prom.one_value(R"(zebhost_exchange_round_trip_seconds_bucket{channel="1",le="+Inf"})", t, &why),
              count)
        << why;
    EXPECT_EQ(prom.one_value("zebhost_mapped_points_never_written" + chan, t, &why), 0) << why;
    EXPECT_EQ(prom.one_value("zebhost_last_answer_cards" + chan, t, &why), 3) << why;
    EXPECT_GT(prom.one_value("zebhost_received_bytes_total" + chan, t, &why), 0) << why;

    // The server is on the channel's info alone; the versions on the build's.
    const auto info = prom.query("zebhost_channel_info", t, &why);
    ASSERT_TRUE(info && info->size() == 1) << why;
    std::map<std::string, std::string> labels = info->front().labels;
    EXPECT_EQ(labels["server"], "127.0.0.1:" + std::to_string(sim_->port()));
    EXPECT_EQ(info->front().value, 1);
    const auto with_server = prom.query(R"({server!="",__name__!="zebhost_channel_info"})", t, &why);
    ASSERT_TRUE(with_server) << why;
    EXPECT_TRUE(with_server->empty()) << with_server->front().labels.begin()->second << " has a server label";
    const auto build = prom.query("zebhost_build_info", t, &why);
    ASSERT_TRUE(build && build->size() == 1) << why;
    labels = build->front().labels;
    EXPECT_FALSE(labels["version"].empty());
    EXPECT_EQ(labels["plugin_version"], labels["version"]) << "the plug-in built beside zebhost";
    // The last mapped value was written after zebhost started, and before the scrape.
    const double written = prom.one_value("zebhost_last_mapped_value_timestamp_seconds" + chan, t, &why);
    EXPECT_GE(written, prom.one_value("process_start_time_seconds", t, &why)) << why;
    EXPECT_LE(written, t) << why;
}

TEST_F(metrics_scrape, the_metrics_port_serves_nothing_but_the_metrics) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(metrics_port_) + "\r\n";
    const auto metrics =
        round_trip(metrics_port_, "GET /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(metrics.status(), 200) << metrics.raw.substr(0, 300);
    EXPECT_EQ(metrics.header("Content-Type").value_or("").rfind("text/plain; version=0.0.4", 0), 0u);
    EXPECT_NE(metrics.body.find("# TYPE zebhost_answers_total counter"), std::string::npos);
    const auto page = round_trip(metrics_port_, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(page.status(), 404) << page.raw.substr(0, 300);
}

// The shipped alert rules, each `for:` cut to a second, so that an alert
// that would fire on a site in minutes fires in the test in seconds.
std::string rules_for_a_test(const temp_dir &dir) {
    std::ifstream in(std::string(UWB_EXAMPLES_DIR) + "/zebhost-alerts.yml", std::ios::binary);
    std::stringstream rules;
    rules << in.rdbuf();
    const std::string quick = std::regex_replace(rules.str(), std::regex(R"(\bfor: \S+)"), "for: 1s");
    if (quick.find("for: 1s") == std::string::npos || !write_file(dir.file("alerts.yml"), quick)) return {};
    return dir.file("alerts.yml");
}

TEST_F(metrics_scrape,
       prometheus_fires_the_link_down_alert_while_uwb_sim_is_stopped_and_resolves_it_once_back) {
    const std::string rules = rules_for_a_test(dir_);
    ASSERT_FALSE(rules.empty()) << "cannot copy " << UWB_EXAMPLES_DIR << "/zebhost-alerts.yml";
    prometheus_server prom(dir_, metrics_port_, rules);
    ASSERT_TRUE(prom.ok()) << prom.why();
    const int sim_port = sim_->port();
    const std::map<std::string, std::string> channel{{"channel", "1"},
                                                     {"server", "127.0.0.1:" + std::to_string(sim_port)}};
    // Waits until the link-down alert is in `state` ("" for none) and Prometheus holds `ready`.
    const auto wait_for = [&](const std::string &state, const std::string &ready,
                              std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::string why, seen;
        for (;;) {
            why.clear();
            seen = prom.alert_state("ZebhostLinkDown", channel, &why).value_or("(no answer)");
            if (seen == state && (ready.empty() || prom.one_value(ready, now_seconds(), &why) == 1))
                return true;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "ZebhostLinkDown is \"" << seen << "\", not \"" << state << "\"; " << why
                              << "\n"
                              << prom.log() << tail(host_->stderr_text());
                return false;
            }
            std::this_thread::sleep_for(200ms);
        }
    };
    // Scraped, the rules loaded, and the link up with no alert.
    ASSERT_TRUE(wait_for("", R"(min_over_time(zebhost_link_up{channel="1"}[3s]))", patience));
    ASSERT_TRUE(sim_->signal_and_wait(SIGTERM, patience)) << sim_->log_text();
    ASSERT_TRUE(wait_for("firing", R"(zebhost_link_up{channel="1"} == bool 0)", patience));
    sim_ = std::make_unique<sim_process>(
        std::vector<std::string>{"--cards", "3", "--port", std::to_string(sim_port)});
    ASSERT_TRUE(sim_->ready()) << sim_->failure();
    // zebhost connects again after its wait, which doubles from 1 s to 30 s between failed connects.
    EXPECT_TRUE(wait_for("", R"(zebhost_link_up{channel="1"})", patience + 30s));
}

// ---- zebhost's series against what uwb-sim logged -------------------------------------------

// The samples of an exposition text by "name{labels}"; comments left out.
std::map<std::string, double> samples_of(const std::string &text) {
    std::map<std::string, double> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
}

// What uwb-sim's log says it served: a line per request, with the body
// bytes it sent.
struct served {
    int answers = 0;  // with status 200
    int others = 0;
    uint64_t body_bytes = 0;
};

served served_in(const std::string &log) {
    static const std::regex line(R"(^\S+Z GET \S+ (\d{3}) (\d+)(?: fault=\S+)?$)");
    served out;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        (m[1] == "200" ? out.answers : out.others) += 1;
        out.body_bytes += std::stoull(m[2]);
    }
    return out;
}

// uwb-sim serves a set number of answers, each a while after its request,
// and exits: nothing moves any more once zebhost has taken them in, and its
// series can be held against what uwb-sim logged and what the plug-in sends.
TEST(metrics_against_uwb_sim, bytes_each_way_answers_and_round_trips_in_seconds_match_what_was_served) {
    constexpr int answers = 5;
    constexpr int delay_ms = 40;
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    sim_process sim({"--cards", "30", "--port", "0", "--max-requests", std::to_string(answers), "--delay-ms",
                     std::to_string(delay_ms)});
    ASSERT_TRUE(sim.ready()) << sim.failure();
    host_setup s = setup_for_cards(sim.port(), 30);
    s.plugin = plugin_path;
    ASSERT_TRUE(write_file(dir.file("site.json"), s.json()));
    child_process host(
        zebhost_command(dir.file("site.json"), {"--metrics", "127.0.0.1:0", "--seconds", "300"}));
    static const std::regex listening(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    int port = 0;
    ASSERT_TRUE(host.wait_for_stderr(
        [&](const std::string &t) {
            std::smatch m;
            if (std::regex_search(t, m, listening)) port = std::stoi(m[1]);
            return port > 0;
        },
        patience))
        << tail(host.stderr_text());
    ASSERT_EQ(sim.wait_exit(patience), 0) << sim.log_text();
    const served by_sim = served_in(sim.log_text());
    ASSERT_EQ(by_sim.answers, answers) << sim.log_text();
    ASSERT_EQ(by_sim.others, 0) << sim.log_text();

    const std::string chan = R"({channel="1"})";
    const auto series = [&chan](const std::string &name, const std::string &extra = {}) {
        return extra.empty() ? name + chan : name + chan.substr(0, chan.size() - 1) + "," + extra + "}";
    };
    std::map<std::string, double> at;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto r = round_trip(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                            "\r\nConnection: close\r\n\r\n");
        at = samples_of(r.body);
        if (at[series("zebhost_answers_total", R"(class="2xx")")] == answers &&
            at[series("zebhost_closes_total")] >= 1)
            break;
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << r.raw << tail(host.stderr_text());
        std::this_thread::sleep_for(50ms);
    }

    // Every request is the plug-in's, byte for byte: one for each answer, and
    // perhaps the next one, written before the close was seen.
    const double request = static_cast<double>(uwb_sim_test::plugin_request(sim.port()).size());
    const double sent = at[series("zebhost_sent_bytes_total")];
    EXPECT_TRUE(sent == answers * request || sent == (answers + 1) * request)
        << sent << " bytes sent, requests of " << request;
    // Each answer is uwb-sim's body behind a head of a few lines.
    const double received = at[series("zebhost_received_bytes_total")];
    const double bodies = static_cast<double>(by_sim.body_bytes);
    const std::string least_head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
    EXPECT_GE(received, bodies + answers * static_cast<double>(least_head.size()))
        << received << " bytes received, uwb-sim sent bodies of " << bodies;
    EXPECT_LE(received, bodies + answers * 256.0)
        << received << " bytes received, uwb-sim sent bodies of " << bodies;

    EXPECT_EQ(at[series("zebhost_exchange_round_trip_seconds_count")], answers);
    EXPECT_EQ(at[series("zebhost_exchange_round_trip_seconds_bucket", R"(le="0.0372")")], 0)
        << "every answer came " << delay_ms << " ms after its request at the least";
    EXPECT_GE(at[series("zebhost_exchange_round_trip_seconds_sum")], answers * delay_ms / 1000.0);
    EXPECT_EQ(at[series("zebhost_last_answer_cards")], 30);
    EXPECT_EQ(at[series("zebhost_connects_total")], at[series("zebhost_closes_total")]);
}

// The round trips zebhost printed, in seconds: the "round_trip_ms" of each
// ndjson answer that had one.
std::vector<double> round_trips_in(const std::string &ndjson) {
    static const std::regex timed(R"("type":"answer".*"round_trip_ms":([0-9.]+))");
    std::vector<double> out;
    std::istringstream lines(ndjson);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_search(l, m, timed)) out.push_back(std::stod(m[1]) / 1000);
    }
    return out;
}

// A dashboard's p50 and p95 of a 20 ms server, read from the buckets as
// histogram_quantile reads them, against the round trips zebhost measured.
TEST(metrics_against_uwb_sim, a_20_ms_servers_p50_and_p95_read_from_the_buckets_within_a_fifth) {
    constexpr int answers = 60;
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    sim_process sim(
        {"--cards", "3", "--port", "0", "--max-requests", std::to_string(answers), "--delay-ms", "20"});
    ASSERT_TRUE(sim.ready()) << sim.failure();
    host_setup s = setup_for_cards(sim.port(), 3);
    s.set("SendPeriod", 0);
    s.plugin = plugin_path;
    ASSERT_TRUE(write_file(dir.file("site.json"), s.json()));
    child_process host(zebhost_command(
        dir.file("site.json"), {"--metrics", "127.0.0.1:0", "--seconds", "300", "--output", "ndjson"}));
    const int port = wait_logged_port(host, R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    ASSERT_GT(port, 0) << tail(host.stderr_text());
    ASSERT_EQ(sim.wait_exit(patience), 0) << sim.log_text();

    std::string text;
    std::vector<double> took;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        text = round_trip(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n")
                   .body;
        took = round_trips_in(host.stdout_text());
        const double count = samples_of(text)[R"(zebhost_exchange_round_trip_seconds_count{channel="1"})"];
        if (count == answers && took.size() == answers) break;
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
            << count << " round trips counted, " << took.size() << " printed\n"
            << text << tail(host.stderr_text());
        std::this_thread::sleep_for(50ms);
    }
    const auto buckets =
        uwb_test::histogram_buckets(text, "zebhost_exchange_round_trip_seconds", R"(channel="1")");
    // zebhost times from its write to its last read, uwb-sim from its read to its write.
    EXPECT_GE(uwb_test::exact_quantile(0, took), 0.019) << "uwb-sim answers 20 ms after each request";
    for (double q : {0.5, 0.95}) {
        const double truth = uwb_test::exact_quantile(q, took);
        const double read = uwb_test::histogram_quantile(q, buckets);
        EXPECT_NEAR(read, truth, 0.2 * truth) << "p" << q * 100 << " in ms, read and true\n" << text;
    }
}

}  // namespace
}  // namespace e2e
