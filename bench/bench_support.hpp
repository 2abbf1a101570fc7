// What the benches that run zebhost share: running a program to its end,
// a free loopback port, and zebhost's configuration of one channel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int first_card = 101;

struct run_cost {
    double cpu_s = 0;   // user + system
    double wall_s = 0;  // from start to exit
};

// Runs argv to its end with stdout and stderr into files; its cost, or
// nothing (with what it printed) when it failed.
inline std::optional<run_cost> run_child(const std::vector<std::string> &args, const fs::path &out,
                                         const fs::path &err) {
    std::fflush(nullptr);  // or the child writes out this process's buffers
    const auto started = steady::now();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    const double wall = std::chrono::duration<double>(steady::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream e(err);
        std::stringstream text;
        text << e.rdbuf();
        std::fprintf(stderr, "%s failed (status %d):\n%s\n", args[0].c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str().c_str());
        return std::nullopt;
    }
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return run_cost{seconds(usage.ru_utime) + seconds(usage.ru_stime), wall};
}

inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

inline void write_file(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// zebhost's configuration: one channel asking as soon as an answer came,
// x and y of every card on points of their own, as make-config lays them
// out (appno 1 on; the status point 0), so that the largest map fits.
inline std::string zebhost_config(const std::string &plugin, int port, int cards) {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    std::string points;
    for (int i = 0; i < 2 * cards; ++i) {
        char p[96];
        std::snprintf(p, sizeof p, R"(%s{"no":%d,"appno":%d,"card":%d,"axis":%d})", i ? "," : "", i + 1,
                      1 + i, first_card + i / 2, 1 + i % 2);
        points += p;
    }
    return R"({"plugin":")" + plugin + R"(","channels":[{"number":1,"server":")" + server +
           R"(","device":1,"task":{"id":1,"name":"uwb1","attributes":[{"name":"SendPeriod","value":0},)" +
           R"({"name":"host","value":")" + server +
           R"("},{"name":"CommStateYxNo","value":0}]},"telemetry":[)" + points +
           R"(],"status":[{"appno":0}]}]})";
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::vector<int> parse_sizes(const char *text) {
    std::vector<int> sizes;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (const int n = std::atoi(item.c_str()); n > 0) sizes.push_back(n);
    return sizes;
}

}  // namespace bench
