// What recording costs per answer, plain and compressed: each iteration
// records one answer of 8, 100 or 2500 cards (its bytes off the socket, its
// framing and its written points) and writes it out, into a plain recorder
// and a gzip one in turn, so that a busy machine slows both alike. The
// counters give the medians per answer and their ratio, gzip / plain.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/zebhost/recording/recorder.hpp"

namespace {

using steady = std::chrono::steady_clock;

// An answer of `cards` moving cards, as a server sends it.
std::string answer_bytes(int cards, std::mt19937 &random) {
    std::string body = R"({"result":[)";
    char card[80];
    for (int i = 0; i < cards; ++i) {
        std::snprintf(card, sizeof card, R"(%s{"card_id":%d,"x":%.2f,"y":%.2f})", i ? "," : "", 101 + i,
                      (random() % 6000) / 100.0, (random() % 3000) / 100.0);
        body += card;
    }
    body += "]}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Into a file in memory that syncs as a disk's does (/dev/null refuses
// that), renewed now and then, untimed, so that memory stays small.
std::unique_ptr<zebhost::recorder> recorder_to(const std::string &name) {
    return std::make_unique<zebhost::recorder>(::memfd_create(name.c_str(), MFD_CLOEXEC), name, nullptr,
                                               zebhost::recorder::clocks{[] { return int64_t{0}; },
                                                                         [] {
                                                                             return timespec{1734876543, 0};
                                                                         }});
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void record_answers(benchmark::State &run) {
    const int cards = static_cast<int>(run.range(0));
    std::mt19937 random(7);
    // A few different answers, as the cards move between them.
    std::vector<std::string> answers;
    for (int i = 0; i < 8; ++i) answers.push_back(answer_bytes(cards, random));
    zebhost::answer_record record;
    record.channel = 1;
    record.taken = true;
    record.head.status = 200;
    for (int i = 0; i < cards; ++i)
        for (int32_t axis : {1, 2})
            record.points.push_back(
                zebhost::point_write{2 * i + axis, 2 * i + axis, 101 + i, axis, 12.5f, true});
    std::unique_ptr<zebhost::recorder> plain, packed;
    const auto renew = [&] {
        plain = recorder_to("bench.ndjson");
        packed = recorder_to("bench.ndjson.gz");
        plain->start("bench", {{1, "127.0.0.1:8080"}});
        packed->start("bench", {{1, "127.0.0.1:8080"}});
    };
    renew();
    // About 64 MB of plain lines between renewals.
    const std::size_t renew_every = std::max<std::size_t>(1, (64u << 20) / (answers[0].size() * 4 + 1000));
    std::vector<double> plain_s, packed_s;
    std::size_t n = 0;
    for (auto _ : run) {
        if (n % renew_every == renew_every - 1) {
            run.PauseTiming();
            renew();
            run.ResumeTiming();
        }
        const std::string &bytes = answers[n++ % answers.size()];
        const std::string_view body = std::string_view(bytes).substr(bytes.find("\r\n\r\n") + 4);
        // One answer each second, as at SendPeriod 1: each is written out on its own.
        const auto one = [&](zebhost::recorder &rec) {
            const auto start = steady::now();
            rec.sent(1, "GET / HTTP/1.1\r\n\r\n");
            rec.received(1, bytes);
            rec.answer_framed(record, body);
            rec.answer(record);
            rec.flush();
            return std::chrono::duration<double>(steady::now() - start).count();
        };
        plain_s.push_back(one(*plain));
        packed_s.push_back(one(*packed));
        run.SetIterationTime(plain_s.back() + packed_s.back());
    }
    const double p = median(plain_s), g = median(packed_s);
    run.counters["plain_us"] = p * 1e6;
    run.counters["gzip_us"] = g * 1e6;
    run.counters["ratio"] = g / p;
}

BENCHMARK(record_answers)->Arg(8)->Arg(100)->Arg(2500)->UseManualTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
