// The whole receive path of one answer against the JSON parser's floor.
//
// A complete response arrives in one read through the stand-in's scripted
// channel and one protocol_rx call takes it in: framing, the monitor message,
// moveCode, rx_data (with the stand-in's point lookups and writes) and the
// clear. The floor is cJSON_Parse + cJSON_Delete of the very same body text,
// measured in the same run. After the runs a table gives both and their ratio.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zeb_platform.hpp"
#include "plugin/protocol.h"

namespace {

// A proxy in front of the positioning server hands bodies on in buffers of this size.
constexpr std::size_t chunk_size = 4096;

enum class framing { content_length, chunked };

const char *framing_name(framing f) {
    return f == framing::content_length ? "Content-Length" : "chunked";
}

// One answer of the positioning server.
struct answer_case {
    int cards;
    bool mapped;       // the answer's cards are the map's; otherwise none of them is
    bool all_members;  // every member uwb-sim sends; otherwise card_id, x and y only

    std::string label() const {
        return "cards:" + std::to_string(cards) + (mapped ? "" : "/unmapped") +
               (all_members ? "/all_members" : "");
    }
};

// Card i of the map has id 1000 + 2i. An unmapped answer sends the odd ids in
// between, so every lookup misses inside the map and the body keeps its size.
int32_t card_id(int i, bool mapped) {
    return 1000 + 2 * i + (mapped ? 0 : 1);
}

std::string coordinate_text(int i, int axis) {
    char text[16];
    const int hundredths = axis == 1 ? (i * 3727) % 6000 : (i * 1913 + 500) % 4000;  // a 60 m by 40 m floor
    std::snprintf(text, sizeof text, "%.2f", hundredths / 100.0);
    return text;
}

// What the plug-in writes into the card's point: cJSON's double, as a float.
float coordinate_value(int i, int axis) {
    return static_cast<float>(std::strtod(coordinate_text(i, axis).c_str(), nullptr));
}

// Cards laid out as uwb-sim writes them. A 2500-card answer fits the receive buffer
// only with card_id, x and y; uwb-sim's whole card fits some 890 of them.
std::string answer_body(const answer_case &a) {
    std::string body = "{\"result\":[";
    for (int i = 0; i < a.cards; ++i) {
        char head[96];
        char tail[96] = "}";
        if (a.all_members) {
            std::snprintf(head, sizeof head, "%s{\"card_id\":%d,\"card_type\":%d,\"floor_id\":1,",
                          i ? "," : "", card_id(i, a.mapped), 1 + i % 2);
            std::snprintf(tail, sizeof tail, ",\"battery\":%d,\"status\":1,\"timestamp\":%lld}", 60 + i % 40,
                          1700000000000LL + i % 1000);
        } else {
            std::snprintf(head, sizeof head, "%s{\"card_id\":%d,", i ? "," : "", card_id(i, a.mapped));
        }
        body += head;
        body += "\"x\":" + coordinate_text(i, 1) + ",\"y\":" + coordinate_text(i, 2);
        body += tail;
    }
    return body + "]}";
}

std::string chunked_encoding(std::string_view body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
        const std::string_view data = body.substr(at, chunk_size);
        char size_line[24];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        out += size_line;
        out += data;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The whole response, with the header lines cpp-httplib sends for uwb-sim.
std::string response(const std::string &body, framing f) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\n";
    head += "Keep-Alive: timeout=5, max=100\r\nConnection: Keep-Alive\r\n";
    if (f == framing::content_length)
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_encoding(body);
}

// A stand-in host with a point for each map entry (x axis 1, y axis 2, two
// per card) and one plug-in instance on an open scripted channel.
class receive_host {
public:
    explicit receive_host(int cards) {
        host_.keep_history(false);
        zeb::task &task = host_.add_task(1, "uwb1");
        zeb::device &device = host_.add_device(1, task);
        channel_ = &host_.add_scripted_channel(1);
        channel_->scripted().set_open(true);
        for (int i = 0; i < cards; ++i) {
            for (int axis = 1; axis <= 2; ++axis) {
                const int point = 2 * i + axis - 1;
                points_.push_back(
                    &host_.add_yc(device, point + 1, static_cast<int16_t>(point), card_id(i, true), axis));
            }
        }
        handle_ = zeb_protocol_create(task.object(), device.number_address(), channel_->object());
    }
    ~receive_host() { zeb_protocol_free(handle_); }
    receive_host(const receive_host &) = delete;
    receive_host &operator=(const receive_host &) = delete;

    // Queues the response, to arrive whole at the next read.
    void arrive(std::string_view bytes) { channel_->scripted().push(bytes); }
    void receive() { protocol_rx(handle_); }

    // Empty when one protocol_rx call delivered the response whole: read in
    // one go, shown on the monitor, parsed with every card counted, each mapped
    // point written once with its card's coordinate, the buffer cleared.
    std::string check_delivery(const answer_case &a, const std::string &bytes) {
        std::vector<uint64_t> writes_before;
        for (const zeb::yc_point *p : points_) writes_before.push_back(p->write_count);
        std::string problem;
        std::size_t monitor_bytes = 0;
        bool counted = false;
        const std::string count_text =
            "\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba" /* 卡数量： */ + std::to_string(a.cards);
        host_.on_monitor = [&](const zeb::monitor_message &m) { monitor_bytes += m.payload.size(); };
        host_.on_log = [&](const zeb::log_line &line) {
            if (line.level != ZEB_LOG_DEBUG) problem = "the plug-in logged: " + line.text;
            const std::string_view text = line.text;
            counted = counted || text.ends_with(count_text);
        };
        arrive(bytes);
        receive();
        host_.on_monitor = nullptr;
        host_.on_log = nullptr;
        if (!problem.empty()) return problem;
        if (channel_->scripted().pending() != 0) return "the response was not taken in one read";
        if (monitor_bytes != bytes.size()) return "the monitor did not show the whole response";
        if (handle_->state->rx_len != 0) return "the response was not delivered";
        if (!counted) return "the answer's cards were not counted";
        for (std::size_t k = 0; k < points_.size(); ++k) {
            const zeb::yc_point &p = *points_[k];
            const uint64_t expected = a.mapped ? 1 : 0;
            if (p.write_count - writes_before[k] != expected)
                return "a point was not written exactly as mapped";
            const int card = static_cast<int>(k / 2);
            if (a.mapped && p.last.value != coordinate_value(card, p.ext2))
                return "a point got the wrong value";
        }
        return {};
    }

    // Each point written `passes` times since it was created, and the buffer empty.
    bool every_pass_delivered(uint64_t passes) const {
        for (const zeb::yc_point *p : points_)
            if (p->write_count != passes) return false;
        return handle_->state->rx_len == 0;
    }

private:
    zeb::platform host_;
    zeb::channel *channel_ = nullptr;
    std::vector<zeb::yc_point *> points_;
    protocol_handle *handle_ = nullptr;
};

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> &v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Each iteration times protocol_rx of the whole response, then the floor on
// the same body, so that a busy machine slows both alike; the medians of the
// two, taken per pass, make the table. Queueing the bytes is the channel's
// work and is not timed.
void receive_path(benchmark::State &run, answer_case a, framing f) {
    const std::string body = answer_body(a);
    const std::string bytes = response(body, f);
    if (bytes.size() > UWB_RX_BUF_SIZE) {
        run.SkipWithError("the response does not fit the receive buffer");
        return;
    }
    receive_host host(a.cards);
    const std::string problem = host.check_delivery(a, bytes);
    if (!problem.empty()) {
        run.SkipWithError(problem.c_str());
        return;
    }
    std::vector<double> receive;
    std::vector<double> floor;
    receive.reserve(run.max_iterations);
    floor.reserve(run.max_iterations);
    for (auto _ : run) {
        host.arrive(bytes);
        const auto start = std::chrono::steady_clock::now();
        host.receive();
        const auto received = std::chrono::steady_clock::now();
        cJSON_Delete(cJSON_Parse(body.c_str()));
        const auto parsed = std::chrono::steady_clock::now();
        receive.push_back(seconds_between(start, received));
        floor.push_back(seconds_between(received, parsed));
        run.SetIterationTime(receive.back());
    }
    if (!host.every_pass_delivered(a.mapped ? run.iterations() + 1 : 0)) {
        run.SkipWithError("a timed pass did not deliver the answer");
        return;
    }
    const double receive_median = median(receive);
    const double floor_median = median(floor);
    run.counters["receive"] = receive_median;
    run.counters["floor"] = floor_median;
    run.counters["ratio"] = receive_median / floor_median;
}

std::string row_name(const answer_case &a, framing f) {
    return std::string(f == framing::content_length ? "content_length/" : "chunked/") + a.label();
}

// Keeps each row's medians for the table; with repetitions, the median of
// the repetitions.
class table_reporter final : public benchmark::ConsoleReporter {
public:
    table_reporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            figure &f = figures_[r.run_name.function_name];
            if (r.error_occurred) {
                f.failed = true;
                continue;
            }
            const bool of_repetitions = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !of_repetitions) continue;
            if (f.of_repetitions) continue;
            f.receive = r.counters.at("receive");
            f.floor = r.counters.at("floor");
            f.of_repetitions = of_repetitions;
        }
    }

    // Cells of the table's row: receive, floor, ratio; empty when the row did not run.
    std::vector<std::string> cells(const std::string &name) const {
        const auto it = figures_.find(name);
        if (it == figures_.end()) return {};
        const figure &f = it->second;
        if (f.failed) return {"error", "error", "-"};
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%.2fx", f.receive / f.floor);
        return {time_text(f.receive), time_text(f.floor), ratio};
    }

private:
    struct figure {
        double receive = 0;
        double floor = 0;
        bool of_repetitions = false;
        bool failed = false;
    };

    static std::string time_text(double s) {
        char text[32];
        if (s < 1e-3)
            std::snprintf(text, sizeof text, "%.2f us", s * 1e6);
        else
            std::snprintf(text, sizeof text, "%.3f ms", s * 1e3);
        return text;
    }

    std::map<std::string, figure> figures_;
};

void print_table(const table_reporter &report, const std::vector<answer_case> &cases) {
    std::printf(
        "\nWhole protocol_rx of one answer against the floor, cJSON_Parse + cJSON_Delete of the same "
        "body (medians)\n");
    std::printf("%-6s %-13s %-7s %-9s %-15s %11s %11s %7s\n", "cards", "members", "mapped", "body", "framing",
                "receive", "floor", "ratio");
    for (const answer_case &a : cases) {
        for (framing f : {framing::content_length, framing::chunked}) {
            const std::vector<std::string> cells = report.cells(row_name(a, f));
            if (cells.empty()) continue;
            char size[16];
            std::snprintf(size, sizeof size, "%.1f KB", answer_body(a).size() / 1024.0);
            std::printf("%-6d %-13s %-7s %-9s %-15s %11s %11s %7s\n", a.cards,
                        a.all_members ? "all uwb-sim" : "id, x, y", a.mapped ? "all" : "none", size,
                        framing_name(f), cells[0].c_str(), cells[1].c_str(), cells[2].c_str());
        }
    }
    std::printf(
        "ratio = receive / floor; the stand-in's point lookups and writes are part of the receive path\n");
}

}  // namespace

int main(int argc, char **argv) {
    // Enough for steady figures while the whole program stays well under a minute.
    std::vector<char *> args(argv, argv + argc);
    std::string min_time = "--benchmark_min_time=0.3";
    bool has_min_time = false;
    for (int i = 1; i < argc; ++i)
        has_min_time = has_min_time || std::string_view(argv[i]).starts_with("--benchmark_min_time");
    if (!has_min_time) args.insert(args.begin() + 1, min_time.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    std::vector<answer_case> cases;
    for (int cards : {8, 100, 500, 1000, 2500}) cases.push_back({cards, true, false});
    cases.push_back({2500, false, false});
    for (int cards : {8, 100, 500}) cases.push_back({cards, true, true});
    for (const answer_case &a : cases)
        for (framing f : {framing::content_length, framing::chunked})
            benchmark::RegisterBenchmark(row_name(a, f).c_str(), receive_path, a, f)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
    table_reporter report;
    benchmark::RunSpecifiedBenchmarks(&report);
    print_table(report, cases);
    benchmark::Shutdown();
    return 0;
}
