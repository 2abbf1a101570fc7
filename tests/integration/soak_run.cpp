// The soak: zebhost at SendPeriod 0 against uwb-sim with its faults mixed,
// for N answers (SOAK_EXCHANGES, default 10000), sampling zebhost's resident
// memory and open descriptors as it runs. Exits 0 when, after the warm-up
// (the first tenth of the answers), memory grew by less than 1 MB and the
// descriptors stayed flat, zebhost ended with status 0 (or 1 for a fault
// still active at the end, and for nothing else), and its points hold
// the last answer uwb-sim sent in full (frozen time: every full answer is
// the same).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int cards = 8;
// One answer in 200 a 503, whose hold and response window cost about two
// seconds each; the other faults cost a reconnect.
const std::vector<std::string> faults{"--fail-status",    "503:0.005", "--garbage",      "0.02",
                                      "--close-mid-body", "0.01",      "--chunked-half", "0.01"};
// The line the plug-in logs at debug level for each answer it parses.
constexpr std::string_view parsed_line = "UWB卡数量：";

long exchanges_asked(int argc, char **argv) {
    const char *text = argc > 1 ? argv[1] : std::getenv("SOAK_EXCHANGES");
    if (!text || !*text) return 10000;
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 10 || n > 100'000'000) {
        std::fprintf(stderr, "soak: SOAK_EXCHANGES must be a count of answers from 10 on, got \"%s\"\n",
                     text);
        std::exit(2);
    }
    return n;
}

int fail(const std::string &why, const uwb_test::child_process *host) {
    std::fprintf(stderr, "soak: FAILED: %s\n", why.c_str());
    if (host) {
        const std::string log = host->stderr_text();
        const std::size_t keep = 3000;
        std::fprintf(stderr, "zebhost's last words:\n%s\n",
                     (log.size() > keep ? log.substr(log.size() - keep) : log).c_str());
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const long asked = exchanges_asked(argc, argv);
    e2e::give_freed_memory_back_at_once();
    std::vector<std::string> sim_args{"--cards", std::to_string(cards), "--frozen-time", "10", "--seed", "7"};
    sim_args.insert(sim_args.end(), faults.begin(), faults.end());
    uwb_sim_test::sim_process sim(sim_args);
    if (!sim.ready()) return fail("uwb-sim did not start: " + sim.failure(), nullptr);

    e2e::temp_dir dir;
    const std::string config = dir.file("soak.json");
    if (!dir.ok() || !e2e::write_file(config, e2e::setup_for_cards(sim.port(), cards).json()))
        return fail("cannot write the configuration under TMPDIR", nullptr);
    // Bounded, but far beyond what the answers need even on a slow machine.
    const long seconds = 120 + asked / 10;
    uwb_test::child_process host(
        e2e::zebhost_command(config, {"--exchanges", std::to_string(asked), "--seconds",
                                      std::to_string(seconds), "--dump", "json", "--log-level", "debug"}));
    if (!host.started()) return fail("zebhost did not start: " + host.failure(), nullptr);
    std::printf("soak: %ld answers from uwb-sim on port %d with faults, zebhost pid %d\n", asked, sim.port(),
                static_cast<int>(host.pid()));

    const long warm_up = asked / 10;
    e2e::usage_watch watch;
    auto next_report = steady::now() + 10s;
    for (long parsed = 0;;) {
        parsed = static_cast<long>(e2e::count_of(host.stderr_text(), parsed_line));
        if (!watch.sample(host.pid(), parsed < warm_up)) break;
        if (steady::now() >= next_report) {
            std::printf("soak: %ld of %ld answers; %s\n", parsed, asked, watch.summary().c_str());
            std::fflush(stdout);
            next_report += 10s;
        }
        std::this_thread::sleep_for(100ms);
    }

    const auto status = host.wait_exit(30s);
    // The faults go on to the end, so one of them may still be an active
    // problem then, and zebhost's verdict is 1 for that alone: that is right.
    // Any other reason (a point never written, a value from no number) fails.
    const bool only_a_fault_active = status == 1 &&
                                     e2e::count_of(host.stderr_text(), "chan 1: problem: ") == 1 &&
                                     e2e::count_of(host.stderr_text(), "never written") == 0 &&
                                     e2e::count_of(host.stderr_text(), "written as 0") == 0;
    if (status != 0 && !only_a_fault_active)
        return fail("zebhost ended with " + (status ? "status " + std::to_string(*status) : "no exit"),
                    &host);
    std::string why;
    const auto dump = e2e::parse_dump(host.stdout_text(), &why);
    if (!dump || dump->size() != 1) return fail("no dump of one channel: " + why, &host);
    const auto state = e2e::fetch_state(sim.port(), &why);
    if (!state) return fail("no /state from uwb-sim: " + why, &host);
    if (const std::string unlike = e2e::points_unlike((*dump)[0], state->cards); !unlike.empty())
        return fail("the points are not the last full answer: " + unlike, &host);
    if (const std::string grew = watch.growth(); !grew.empty()) return fail(grew, &host);

    std::printf(
        "soak: passed: %ld answers (%ld requests, %ld full answers at uwb-sim), zebhost's status %d; %s\n",
        (*dump)[0].answers, state->requests, state->answers, *status, watch.summary().c_str());
    return 0;
}
