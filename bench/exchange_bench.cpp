// Side by side over loopback: zebhost running the plug-in (SendPeriod 0, a
// map of x and y for every card) and curl_poller doing the same exchange
// with libcurl and cJSON, both against one nginx serving a fixed answer of
// 8 and of 2500 cards.
//
// CPU per exchange is the user + system time of the client process (wait4)
// in a long run less that of a short one, over the difference in exchanges,
// so that start-up and the first connection cancel out; exchanges per
// second likewise from the wall time. Each figure is the median of the
// rounds. Then zebhost alone against the largest answer with one card at
// x 0, beside the same answer without. It prints figures and ratios and
// never judges them.
//
//   exchange_bench [--rounds N] [--cards LIST] [--plugin PATH]
//
// LIST like 8,2500; PATH another build of the plug-in for zebhost to load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr const char *nginx_path = "/usr/sbin/nginx";
constexpr const char *position_path = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";

bool accepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// {"result":[...]}: cards from 101, positions with two decimals, as a
// positioning server sends them; the card at `zero_at` stands on the
// plan's y axis (x 0), which zebhost must tell from a member that is no
// number.
std::string answer_of(int cards, int zero_at = -1) {
    std::string body = R"({"result":[)";
    char card[96];
    for (int i = 0; i < cards; ++i) {
        if (i == zero_at)
            std::snprintf(card, sizeof card, R"(%s{"card_id":%d,"x":0,"y":%d.%02d})", i ? "," : "",
                          first_card + i, 5 + i % 30, (7 * i) % 100);
        else
            std::snprintf(card, sizeof card, R"(%s{"card_id":%d,"x":%d.%02d,"y":%d.%02d})", i ? "," : "",
                          first_card + i, 10 + i % 50, i % 100, 5 + i % 30, (7 * i) % 100);
        body += card;
    }
    return body + "]}";
}

// nginx in the foreground as one process, everything below `dir`; one
// server per answer, keep-alive without a request limit, no gzip.
class nginx_server {
public:
    nginx_server(const fs::path &dir, const std::vector<std::string> &answers) {
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            ports_.clear();
            std::string servers;
            for (std::size_t i = 0; i < answers.size(); ++i) {
                const int port = free_port();
                ports_.push_back(port);
                const fs::path file = dir / ("answer_" + std::to_string(i) + ".json");
                write_file(file, answers[i]);
                servers += "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                           ";\n    keepalive_requests 100000000;\n    keepalive_timeout 300s;\n" +
                           "    location = " + position_path +
                           " {\n      default_type application/json;\n      gzip off;\n      alias " +
                           file.string() + ";\n    }\n  }\n";
            }
            const std::string d = dir.string();
            const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
            write_file(dir / "nginx.conf",
                       user + "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                           "/nginx.pid;\nerror_log " + d +
                           "/error.log warn;\nevents { worker_connections 64; }\n" +
                           "http {\n  access_log off;\n  client_body_temp_path " + d + "/client_body;\n" +
                           "  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n" +
                           "  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" +
                           servers + "}\n");
            std::fflush(nullptr);
            pid_ = ::fork();
            if (pid_ == 0) {
                std::freopen((dir / "nginx.out").c_str(), "w", stdout);
                std::freopen((dir / "nginx.err").c_str(), "w", stderr);
                ::execl(nginx_path, nginx_path, "-p", (d + "/").c_str(), "-c", (d + "/nginx.conf").c_str(),
                        "-e", (d + "/error.log").c_str(), static_cast<char *>(nullptr));
                std::_Exit(127);
            }
            if (!wait_ready()) stop();
        }
    }
    ~nginx_server() { stop(); }

    bool ok() const { return pid_ > 0; }
    int port(std::size_t i) const { return ports_[i]; }

private:
    bool wait_ready() {
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return false;
            }
            if (std::all_of(ports_.begin(), ports_.end(), accepting)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    pid_t pid_ = 0;
    std::vector<int> ports_;
};

struct figures {
    double cpu_per_exchange_s;
    double exchanges_per_s;
};

// Median over the rounds of (long - short) per exchange; nothing when a run failed.
template <class Command>
std::optional<figures> measure(const Command &command, long short_n, long long_n, int rounds,
                               const fs::path &dir) {
    std::vector<double> cpu, rate;
    for (int r = 0; r < rounds; ++r) {
        const auto a = run_child(command(short_n), dir / "client.out", dir / "client.err");
        const auto b = run_child(command(long_n), dir / "client.out", dir / "client.err");
        if (!a || !b) return std::nullopt;
        const double n = static_cast<double>(long_n - short_n);
        cpu.push_back((b->cpu_s - a->cpu_s) / n);
        rate.push_back(n / std::max(b->wall_s - a->wall_s, 1e-9));
    }
    return figures{median(cpu), median(rate)};
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    std::vector<int> sizes{8, 2500};
    std::string plugin = PLUGIN_PATH;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 == argc) {
            std::fprintf(stderr, "usage: exchange_bench [--rounds N] [--cards 8,2500] [--plugin PATH]\n");
            return 2;
        }
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--cards") == 0) sizes = parse_sizes(argv[i + 1]);
        if (std::strcmp(argv[i], "--plugin") == 0) plugin = fs::absolute(argv[i + 1]).string();
    }
    if (!fs::exists(nginx_path)) {
        std::fprintf(stderr, "exchange_bench: %s is not installed (scripts/install-deps.sh)\n", nginx_path);
        return 1;
    }
    char pattern[] = "/tmp/exchange_bench.XXXXXX";
    const char *made = ::mkdtemp(pattern);
    if (!made) return 1;
    const fs::path dir = made;
    int status = 0;
    // The largest answer again with its middle card at x 0.
    const int zero_cards = *std::max_element(sizes.begin(), sizes.end());
    std::vector<std::string> answers;
    for (int cards : sizes) answers.push_back(answer_of(cards));
    answers.push_back(answer_of(zero_cards, zero_cards / 2));
    {
        nginx_server nginx(dir, answers);
        if (!nginx.ok()) {
            std::fprintf(stderr, "exchange_bench: nginx did not start; see %s/error.log\n", made);
            return 1;
        }
        std::printf(
            "exchange over loopback against nginx: CPU per exchange (user + system) and exchanges\n"
            "per second, median of %d rounds of a long run less a short one; plug-in %s\n\n",
            rounds, plugin.c_str());
        std::printf("%6s  %16s  %16s  %8s  %12s  %12s\n", "cards", "zebhost us/exch", "curl us/exch", "ratio",
                    "zebhost ex/s", "curl ex/s");
        const auto long_run = [](int cards) -> long {
            // About a second of the long run for each client.
            return cards <= 100 ? 20000 : std::max(100L, 2'000'000L / cards);
        };
        const auto zebhost_at = [&](std::size_t answer, int cards) {
            const fs::path config = dir / ("zebhost_" + std::to_string(answer) + ".json");
            write_file(config, zebhost_config(plugin, nginx.port(answer), cards));
            return [config](long n) {
                return std::vector<std::string>{ZEBHOST_PATH,  "--config",        config.string(),
                                                "--exchanges", std::to_string(n), "--seconds",
                                                "600"};
            };
        };
        std::optional<figures> largest;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const int cards = sizes[i];
            const int port = nginx.port(i);
            const long long_n = long_run(cards);
            const long short_n = long_n / 10;
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + position_path;
            const auto curl = [&](long n) {
                return std::vector<std::string>{CURL_POLLER_PATH, url, std::to_string(first_card),
                                                std::to_string(cards), std::to_string(n)};
            };
            const auto z = measure(zebhost_at(i, cards), short_n, long_n, rounds, dir);
            const auto c = measure(curl, short_n, long_n, rounds, dir);
            if (!z || !c) {
                status = 1;
                continue;
            }
            if (cards == zero_cards) largest = z;
            std::printf("%6d  %16.1f  %16.1f  %7.2fx  %12.0f  %12.0f\n", cards, z->cpu_per_exchange_s * 1e6,
                        c->cpu_per_exchange_s * 1e6, z->cpu_per_exchange_s / c->cpu_per_exchange_s,
                        z->exchanges_per_s, c->exchanges_per_s);
            std::fflush(stdout);
        }
        // A written 0 makes zebhost read what the member was; that must not
        // cost an answer much more than one without.
        const long long_n = long_run(zero_cards);
        const auto zero = measure(zebhost_at(sizes.size(), zero_cards), long_n / 10, long_n, rounds, dir);
        if (!zero || !largest) {
            status = 1;
        } else {
            std::printf("\n%6s  %16s  %16s  %8s\n", "cards", "no 0 us/exch", "one x 0 us/exch", "ratio");
            std::printf("%6d  %16.1f  %16.1f  %7.2fx\n", zero_cards, largest->cpu_per_exchange_s * 1e6,
                        zero->cpu_per_exchange_s * 1e6,
                        zero->cpu_per_exchange_s / largest->cpu_per_exchange_s);
        }
    }
    fs::remove_all(dir);
    return status;
}
