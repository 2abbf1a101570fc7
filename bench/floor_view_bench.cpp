// What an open floor view costs the polling: zebhost (SendPeriod 0) against
// uwb-sim over loopback, answers per second without --web and with --web
// and one browser's event stream connected and read throughout, at several
// sizes of the card map. uwb-sim sends its 8 cards; the map holds them and
// the rest, as a site's map holds every card it may see. A round is the two
// runs one after the other; the answers per second are the medians over the
// rounds, the ratio the median of each round's own, so that a machine whose
// load changes between rounds moves it less. It prints figures and never
// judges them.
//
//   floor_view_bench [--rounds N] [--seconds S] [--cards LIST] [--zebhost PATH] [--plugin PATH]
//
// LIST like 1000,4000,16383; PATH another build of zebhost or the plug-in
// (an earlier one, to compare).
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bench;

// uwb-sim on a free port, for the whole bench.
class simulator {
public:
    simulator() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a bench cut short
            // A line for every request: the bench reads none of them.
            std::freopen("/dev/null", "w", stderr);
            ::execl(UWB_SIM_PATH, UWB_SIM_PATH, "--port", "0", "--bind", "127.0.0.1",
                    static_cast<char *>(nullptr));
            std::_Exit(127);
        }
        ::close(out[1]);
        // "listening on 127.0.0.1:PORT"
        std::string line;
        char c = 0;
        while (line.size() < 200 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~simulator() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A browser's event stream: connects once the view listens, asks for
// /events and reads whatever comes until zebhost closes it.
class event_reader {
public:
    explicit event_reader(int port) : thread_([this, port] { read_all(port); }) {}
    ~event_reader() { events(); }
    // The events read, once zebhost has ended.
    uint64_t events() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return events_;
    }

private:
    void read_all(int port) {
        int fd = -1;
        while (!done_) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) break;
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (fd < 0) return;
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            return;
        }
        std::string tail;
        char buf[64 * 1024];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            tail.append(buf, static_cast<std::size_t>(n));
            for (std::size_t at; (at = tail.find("\nid: ")) != std::string::npos;) {
                ++events_;
                tail.erase(0, at + 5);
            }
            if (tail.size() > 8) tail.erase(0, tail.size() - 8);
        }
        ::close(fd);
    }

    std::atomic<bool> done_{false};
    uint64_t events_ = 0;
    std::thread thread_;
};

// The answers of a zebhost --dump json.
std::optional<uint64_t> answers_in(const fs::path &dump) {
    std::ifstream in(dump);
    std::stringstream text;
    text << in.rdbuf();
    cJSON *root = cJSON_Parse(text.str().c_str());
    if (!root) return std::nullopt;
    uint64_t answers = 0;
    const cJSON *channel = nullptr;
    cJSON_ArrayForEach(channel, cJSON_GetObjectItemCaseSensitive(root, "channels")) {
        answers +=
            static_cast<uint64_t>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(channel, "answers")));
    }
    cJSON_Delete(root);
    return answers;
}

struct run_result {
    double answers_per_s = 0;
    uint64_t events = 0;
};

// One run of `seconds`, with the floor view and a stream read when `web`.
std::optional<run_result> run_zebhost(const std::string &zebhost, const fs::path &config, double seconds,
                                      bool web, const fs::path &dir) {
    std::vector<std::string> args{zebhost,  "--config", config.string(), "--seconds", std::to_string(seconds),
                                  "--dump", "json"};
    const int port = web ? free_port() : 0;
    if (web) {
        args.push_back("--web");
        args.push_back("127.0.0.1:" + std::to_string(port));
    }
    std::optional<event_reader> reader;
    if (web) reader.emplace(port);
    const fs::path out = dir / "zebhost.out";
    const std::optional<run_cost> cost = run_child(args, out, dir / "zebhost.err");
    run_result r;
    if (reader) r.events = reader->events();
    if (!cost) return std::nullopt;
    const std::optional<uint64_t> answers = answers_in(out);
    if (!answers) return std::nullopt;
    r.answers_per_s = static_cast<double>(*answers) / seconds;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    double seconds = 4;
    std::vector<int> sizes{1000, 4000, 16383};
    std::string zebhost = ZEBHOST_PATH, plugin = PLUGIN_PATH;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 == argc) {
            std::fprintf(stderr,
                         "usage: floor_view_bench [--rounds N] [--seconds S] [--cards 1000,4000,16383] "
                         "[--zebhost PATH] [--plugin PATH]\n");
            return 2;
        }
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.5, std::atof(argv[i + 1]));
        if (std::strcmp(argv[i], "--cards") == 0) sizes = parse_sizes(argv[i + 1]);
        if (std::strcmp(argv[i], "--zebhost") == 0) zebhost = fs::absolute(argv[i + 1]).string();
        if (std::strcmp(argv[i], "--plugin") == 0) plugin = fs::absolute(argv[i + 1]).string();
    }
    const fs::path dir = fs::temp_directory_path() / ("floor_view_bench." + std::to_string(::getpid()));
    fs::create_directories(dir);
    int status = 0;
    {
        simulator sim;
        if (sim.port() <= 0) {
            std::fprintf(stderr, "floor_view_bench: uwb-sim did not start\n");
            status = 1;
        }
        if (status == 0) {
            std::printf("%g s a run, median of %d rounds; uwb-sim sends 8 cards, the map holds the rest\n",
                        seconds, rounds);
            std::printf("%6s  %14s  %14s  %8s  %10s\n", "cards", "answers/s", "with --web", "ratio",
                        "events/s");
        }
        for (std::size_t k = 0; status == 0 && k < sizes.size(); ++k) {
            const int cards = sizes[k];
            const fs::path config = dir / ("zebhost_" + std::to_string(cards) + ".json");
            write_file(config, zebhost_config(plugin, sim.port(), cards));
            std::vector<double> without, with, ratios, events;
            for (int r = 0; r < rounds && status == 0; ++r) {
                const auto a = run_zebhost(zebhost, config, seconds, false, dir);
                const auto b = run_zebhost(zebhost, config, seconds, true, dir);
                if (!a || !b) {
                    status = 1;
                    break;
                }
                without.push_back(a->answers_per_s);
                with.push_back(b->answers_per_s);
                ratios.push_back(a->answers_per_s > 0 ? b->answers_per_s / a->answers_per_s : 0);
                events.push_back(static_cast<double>(b->events) / seconds);
            }
            if (status != 0) break;
            std::printf("%6d  %14.0f  %14.0f  %8.3f  %10.1f\n", cards, median(without), median(with),
                        median(ratios), median(events));
            std::fflush(stdout);
        }
    }
    fs::remove_all(dir);
    return status;
}
