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
    long answers = 0;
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

// ---- log text ------------------------------------------------------------------------------

// The first line of `text` that holds `needle`, without its line break; empty when none does.
std::string line_with(const std::string &text, std::string_view needle);

// True when the part of `line` in front of `message` names `level`, letter case aside.
bool names_level(const std::string &line, std::string_view message, std::string_view level);

std::size_t count_of(const std::string &text, std::string_view needle);

// Lines of `text` that hold more than blanks.
std::vector<std::string> nonblank_lines(const std::string &text);

}  // namespace e2e
