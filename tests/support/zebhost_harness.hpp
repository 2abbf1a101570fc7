// zebhost, uwb-sim and nginx as real processes on loopback: their files,
// their ports, what they print.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/child_process.hpp"

namespace e2e {

using namespace std::chrono_literals;
using uwb_test::child_process;
using uwb_test::read_file;

// How long a test waits for something that should happen within a second or
// two; generous for loaded machines, and every wait ends once it holds.
inline constexpr auto patience = 20s;

extern const char *const zebhost_path;
extern const char *const plugin_path;

// A directory of its own under TMPDIR, removed with everything in it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

bool write_file(const std::string &path, std::string_view text);

// ---- zebhost's configuration and dump ------------------------------------------------------

struct attribute {
    std::string name;
    std::variant<int, std::string> value;
};

struct telemetry_point {
    int no, appno, card, axis;
};

// One channel, number 1, task "uwb1" on device 1, serving 127.0.0.1:port.
struct host_setup {
    int port = 0;
    int loop_ms = 5;
    std::optional<std::string> plugin;
    std::vector<attribute> attributes;
    std::vector<telemetry_point> telemetry;
    std::vector<int> status;
    std::optional<std::string> floor;  // the "floor" object's JSON text

    // Replaces the attribute of that name, or appends it.
    host_setup &set(const std::string &name, std::variant<int, std::string> value);
    std::string json() const;
};

// Cards 101 to 100 + `cards`, x and y of each in a point of its own (appno
// 10, 11 for card 101, and so on), status point 1 mirroring the task's
// communication state, a request as soon as the last one was answered, and a
// short hold for answers that are not 200.
host_setup setup_for_cards(int port, int cards);

struct dumped_point {
    int appno = 0, card = 0, axis = 0;
    std::optional<double> value;
    long writes = 0;
};

struct dumped_status {
    int appno = 0;
    std::optional<double> value;
};

// An entry of a channel's "problems": what the diagnosis found.
struct dumped_problem {
    std::string kind, text, last;
    long count = 0;
    bool active = false;
};

struct dumped_channel {
    int number = 0;
    long answers = 0;  // every response the plug-in framed
    long taken = 0;    // of them, those it took
    std::vector<dumped_point> points;
    std::vector<dumped_status> status;
    std::vector<dumped_problem> problems;
};

// The channels of a --dump json object; empty, with `why`, when the text is not one.
std::optional<std::vector<dumped_channel>> parse_dump(const std::string &text, std::string *why);

std::vector<std::string> zebhost_command(const std::string &config_path,
                                         const std::vector<std::string> &args);

// ---- uwb-sim -------------------------------------------------------------------------------

struct sim_card {
    int card_id = 0;
    // As the plug-in takes them: the JSON number rounded to single precision.
    float x = 0, y = 0;
};

// uwb-sim's /state: requests seen, answers sent in full, the cards of the last one.
struct sim_state {
    long requests = 0, answers = 0;
    std::vector<sim_card> cards;
};

std::optional<sim_state> fetch_state(int port, std::string *why);

// The cards of a {"result":[...]} answer text, for a server that serves a file.
std::vector<sim_card> cards_of_answer(const std::string &json);

// ---- ports ---------------------------------------------------------------------------------

// A loopback port held by a socket that does not listen: connects to it are
// refused, and no other process can take it while this lives.
class refused_port {
public:
    refused_port();
    // Holds `port` of 127.0.0.1 that a server has just left, so that no other
    // server on this machine (another test's) takes it up meanwhile; port()
    // is 0 when it could not be held.
    explicit refused_port(int port);
    ~refused_port();
    refused_port(const refused_port &) = delete;
    refused_port &operator=(const refused_port &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that was free a moment ago, for a server that binds it
// itself; another process may take it first, so callers retry.
int free_port();

// True once something accepts connections on 127.0.0.1:port; false when
// `process` ended or the time ran out first.
bool wait_accepting(int port, child_process &process, std::chrono::milliseconds timeout);
// The port in the line zebhost logs once its --web or --metrics address
// listens, for a `line` pattern whose first group is the port ("web view on
// http://127\.0\.0\.1:(\d+)/"); 0 when no such line came within `patience`.
int wait_logged_port(child_process &host, const std::string &line);

// ---- resources of a running process -------------------------------------------------------

struct process_usage {
    long rss_kb = 0;  // VmRSS
    int fds = 0;      // entries of /proc/PID/fd
    int sockets = 0;  // of them, sockets
};

// What /proc tells of `pid`; empty once the process has ended.
std::optional<process_usage> usage_of(int pid);

// Samples of a process taken while it works: the first ones while it warms
// up, then the ones that must show no growth. Memory may grow by less than
// `rss_slack_kb` over the first sample after the warm-up. Descriptors other
// than sockets never go beyond the most seen during the warm-up; sockets
// come and go with the connections, so at most one (zebhost's one channel)
// or the most seen during the warm-up.
class usage_watch {
public:
    static constexpr long rss_slack_kb = 1024;

    // False once the process has ended.
    bool sample(int pid, bool warming_up);
    int samples_after_warm_up() const { return static_cast<int>(after_.size()); }
    long rss_growth_kb() const;
    int fd_growth() const;
    int socket_growth() const;
    // Empty while the samples show no growth, else what grew.
    std::string growth() const;
    std::string summary() const;

private:
    std::vector<process_usage> warm_up_;
    std::vector<process_usage> after_;
};

// For the children started from now on: AddressSanitizer gives freed memory
// back at once instead of holding it in quarantine, so that a sanitized
// zebhost's resident memory stays as flat as a plain one's. Leaks are still
// found at exit.
void give_freed_memory_back_at_once();

// Empty when every point holds its card's x (axis 1) or y (axis 2) as the
// server sent it, else the first point that does not.
std::string points_unlike(const dumped_channel &channel, const std::vector<sim_card> &cards);

// ---- log text ------------------------------------------------------------------------------

// The first line of `text` that holds `needle`, without its line break; empty when none does.
std::string line_with(const std::string &text, std::string_view needle);

// True when the part of `line` in front of `message` names `level`, letter case aside.
bool names_level(const std::string &line, std::string_view message, std::string_view level);

std::size_t count_of(const std::string &text, std::string_view needle);

// Lines of `text` that hold more than blanks.
std::vector<std::string> nonblank_lines(const std::string &text);

}  // namespace e2e
