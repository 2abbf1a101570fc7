/*
 * Prepares what a zebhost run starts from, such as a JSON configuration, a command line, scratch
 * files and ports, and reads back what the run leaves behind: its dump, its log text and its use
 * of memory and descriptors. The simulator's state or answer is read into the same card type, so
 * that stored point values can be held against the cards that were sent. JSON is written by
 * joining strings and read through cJSON; the pointers taken from a parsed tree are borrowed and
 * last only as long as the json_ptr that owns it. Failures are returned as empty results, flags or
 * texts, which leaves the verdict to the test.
 */
#include "support/zebhost_harness.hpp"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/uwb_sim_harness.hpp"

namespace e2e {

const char *const zebhost_path = ZEBHOST_PATH;
const char *const plugin_path = PLUGIN_PATH;

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Holds null when the text is not valid JSON, so callers test the pointer before they use the
// tree.
json_ptr parse_json(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// The result belongs to the tree and is not freed by the caller. A missing name gives null, which
// the cJSON_Is... checks answer with false, so a lookup can go straight into one of them.
const cJSON *member(const cJSON *object, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(object, name);
}

// -1 stands for a missing member or one that is not a number; a real -1 in the text looks the
// same.
int int_member(const cJSON *object, const char *name) {
    const cJSON *m = member(object, name);
    return cJSON_IsNumber(m) ? m->valueint : -1;
}

// Only quotes and backslashes are escaped, so the text must hold no control characters such as
// line breaks. Other bytes pass unchanged, which keeps UTF-8 intact.
std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A socket bound to a port the kernel picked on 127.0.0.1, or -1.
int bound_socket(int *port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    if (fd < 0) return -1;
    // Binding to port 0 lets the kernel choose, and getsockname then writes the chosen port back
    // into `sa`. *port is set only on success, and the caller owns the returned socket.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// A null is a valid "no value" and leaves *ok alone; a missing member or another type clears it.
// *ok is never set to true here, so one flag can gather the outcome of many calls.
std::optional<double> number_or_null(const cJSON *item, bool *ok) {
    if (cJSON_IsNumber(item)) return item->valuedouble;
    if (!cJSON_IsNull(item)) *ok = false;
    return std::nullopt;
}

}  // namespace

temp_dir::temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/uwb_e2e_XXXXXX";
    // mkdtemp replaces the X's inside `pattern` itself, so the string holds the real path
    // afterwards. On failure path_ stays empty, and the destructor then removes nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

temp_dir::~temp_dir() {
    if (path_.empty()) return;
    // The overload with an error code reports a failed removal there and not by an exception,
    // which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool write_file(const std::string &path, std::string_view text) {
    // Written aside and renamed, so that a reader never sees half a file.
    const std::string aside = path + ".new";
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing brings out write errors, such as a full disk, before the rename, so a failure
        // leaves the earlier file in place. The block around the stream closes it before the new
        // file gets its final name.
        if (!out.flush()) return false;
    }
    // Both names are in the same directory, so the rename stays on one file system and replaces
    // the target in one step.
    return std::rename(aside.c_str(), path.c_str()) == 0;
}

// ---- zebhost -------------------------------------------------------------------------------

host_setup &host_setup::set(const std::string &name, std::variant<int, std::string> value) {
    // An attribute already there keeps its place and gets the new value. A test can thus override
    // a default of setup_for_cards without listing the name twice.
    for (auto &a : attributes) {
        if (a.name == name) {
            a.value = std::move(value);
            return *this;
        }
    }
    attributes.push_back({name, std::move(value)});
    return *this;
}

// Writes a configuration with a single channel, whose number, device and task are fixed. Each list
// puts a comma before an entry only when the list already has text, so an empty list becomes [].
std::string host_setup::json() const {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    std::string attrs, points, states;
    for (const auto &a : attributes) {
        // An int is written as a JSON number and a string in quotes, so set("SendPeriod", 0) gives
        // 0 and not "0".
        const std::string value = std::holds_alternative<int>(a.value)
                                      ? std::to_string(std::get<int>(a.value))
                                      : json_text(std::get<std::string>(a.value));
        attrs += (attrs.empty() ? "" : ",") + std::string("{\"name\":") + json_text(a.name) +
                 ",\"value\":" + value + "}";
    }
    for (const auto &p : telemetry) {
        points += (points.empty() ? "" : ",") + std::string("{\"no\":") + std::to_string(p.no) +
                  ",\"appno\":" + std::to_string(p.appno) + ",\"card\":" + std::to_string(p.card) +
                  ",\"axis\":" + std::to_string(p.axis) + "}";
    }
    for (const int appno : status)
        states += (states.empty() ? "" : ",") + std::string("{\"appno\":") + std::to_string(appno) + "}";
    // `plugin` and `floor` are left out when unset. `plugin` is quoted as a string, while `floor`
    // is inserted as it stands and so must already be valid JSON.
    return "{" + (plugin ? "\"plugin\":" + json_text(*plugin) + "," : std::string()) +
           (floor ? "\"floor\":" + *floor + "," : std::string()) + "\"loop_ms\":" + std::to_string(loop_ms) +
           ",\"channels\":[{\"number\":1,\"server\":" + json_text(server) +
           ",\"device\":1,\"task\":{\"id\":1,\"name\":\"uwb1\",\"attributes\":[" + attrs +
           "]},\"telemetry\":[" + points + "],\"status\":[" + states + "]}]}\n";
}

// Gives each card two points, axis 1 and axis 2, with numbers that do not overlap. The second card
// (i = 1) is card 102, with points 3 and 4 and appno 12 and 13.
host_setup setup_for_cards(int port, int cards) {
    host_setup s;
    s.port = port;
    s.set("SendPeriod", 0).set("MsgWaitTimeout", 200).set("CommStateYxNo", 1);
    s.set("host", "127.0.0.1:" + std::to_string(port));
    for (int i = 0; i < cards; ++i) {
        s.telemetry.push_back({2 * i + 1, 10 + 2 * i, 101 + i, 1});
        s.telemetry.push_back({2 * i + 2, 11 + 2 * i, 101 + i, 2});
    }
    // The same number that CommStateYxNo is set to above.
    s.status = {1};
    return s;
}

std::optional<std::vector<dumped_channel>> parse_dump(const std::string &text, std::string *why) {
    const json_ptr root = parse_json(text);
    const cJSON *channels = root ? member(root.get(), "channels") : nullptr;
    if (!cJSON_IsArray(channels)) {
        *why = "no {\"channels\":[...]} object on stdout: " + text.substr(0, 300);
        return std::nullopt;
    }
    std::vector<dumped_channel> out;
    // Gathers the checks of the whole walk, and a single failure refuses the dump. Not each member
    // is checked: a missing number, appno, card or axis comes through as -1.
    bool ok = true;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, channels) {
        dumped_channel ch;
        ch.number = int_member(c, "number");
        const cJSON *answers = member(c, "answers");
        ok = ok && cJSON_IsNumber(answers);
        // Taken from the double because cJSON limits valueint to the range of int, which a
        // long-running counter could pass.
        ch.answers = cJSON_IsNumber(answers) ? static_cast<long>(answers->valuedouble) : -1;
        const cJSON *taken = member(c, "taken");
        ok = ok && cJSON_IsNumber(taken);
        ch.taken = cJSON_IsNumber(taken) ? static_cast<long>(taken->valuedouble) : -1;
        const cJSON *p = nullptr;
        // A missing list is walked as an empty one, so a channel without points is accepted.
        cJSON_ArrayForEach(p, member(c, "points")) {
            ok = ok && cJSON_IsNumber(member(p, "writes"));
            ch.points.push_back({int_member(p, "appno"), int_member(p, "card"), int_member(p, "axis"),
                                 number_or_null(member(p, "value"), &ok), int_member(p, "writes")});
        }
        const cJSON *s = nullptr;
        cJSON_ArrayForEach(s, member(c, "status")) {
            ch.status.push_back({int_member(s, "appno"), number_or_null(member(s, "value"), &ok)});
        }
        const cJSON *q = nullptr;
        cJSON_ArrayForEach(q, member(c, "problems")) {
            const cJSON *kind = member(q, "kind"), *text = member(q, "text"), *last = member(q, "last");
            ok = ok && cJSON_IsString(kind) && cJSON_IsString(text) && cJSON_IsString(last) &&
                 cJSON_IsNumber(member(q, "count")) && cJSON_IsBool(member(q, "active"));
            // Must come before the strings are used: valuestring is null for an item that is not a
            // string, and a std::string cannot be built from null.
            if (!ok) break;
            ch.problems.push_back({kind->valuestring, text->valuestring, last->valuestring,
                                   int_member(q, "count"), cJSON_IsTrue(member(q, "active")) != 0});
        }
        out.push_back(std::move(ch));
    }
    if (!ok) {
        *why = "a member of the dump is missing or has the wrong type: " + text.substr(0, 300);
        return std::nullopt;
    }
    return out;
}

std::vector<std::string> zebhost_command(const std::string &config_path,
                                         const std::vector<std::string> &args) {
    std::vector<std::string> argv{zebhost_path, "--config", config_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// ---- uwb-sim -------------------------------------------------------------------------------

namespace {

std::vector<sim_card> cards_in(const cJSON *list) {
    std::vector<sim_card> cards;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, list) {
        const cJSON *x = member(c, "x"), *y = member(c, "y");
        // A coordinate that is missing or not a number becomes -1e9 and not 0, so it cannot pass
        // for a card at the origin.
        cards.push_back({int_member(c, "card_id"),
                         static_cast<float>(cJSON_IsNumber(x) ? x->valuedouble : -1e9),
                         static_cast<float>(cJSON_IsNumber(y) ? y->valuedouble : -1e9)});
    }
    return cards;
}

}  // namespace

std::optional<sim_state> fetch_state(int port, std::string *why) {
    const auto r = uwb_sim_test::round_trip(port, uwb_sim_test::simple_request("GET", "/state"));
    // An incomplete body is not parsed. It becomes a null root and is reported with the raw bytes,
    // as a wrong status is.
    const json_ptr root = r.complete ? parse_json(r.body) : json_ptr(nullptr, cJSON_Delete);
    if (r.status() != 200 || !root) {
        *why = "no /state from uwb-sim: " + r.raw.substr(0, 300);
        return std::nullopt;
    }
    return sim_state{int_member(root.get(), "requests"), int_member(root.get(), "answers"),
                     cards_in(member(root.get(), "cards"))};
}

// Invalid JSON and an answer without cards both give an empty list.
std::vector<sim_card> cards_of_answer(const std::string &json) {
    const json_ptr root = parse_json(json);
    return root ? cards_in(member(root.get(), "result")) : std::vector<sim_card>{};
}

// ---- ports ---------------------------------------------------------------------------------

refused_port::refused_port() {
    // The socket is bound but never listens, so connections to the port are refused while no other
    // process can easily take it.
    fd_ = bound_socket(&port_);
}

refused_port::refused_port(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    sockaddr_in sa = loopback(static_cast<uint16_t>(port));
    // SO_REUSEADDR lets the bind succeed while old connections of an earlier server on this port
    // are still in TIME_WAIT.
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        port_ = port;
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as gone, so that the destructor does not close the same number again.
    fd_ = -1;
}

refused_port::~refused_port() {
    if (fd_ >= 0) ::close(fd_);
}

// The port was free at the moment of the call, but nothing holds it afterwards, unlike with
// refused_port. 0 means that no port could be bound.
int free_port() {
    int port = 0;
    const int fd = bound_socket(&port);
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

// `line` is a regular expression whose first group must capture the digits of the port. The result
// stays 0 when no such line appears in time.
int wait_logged_port(child_process &host, const std::string &line) {
    const std::regex pattern(line);
    int port = 0;
    host.wait_for_stderr(
        [&](const std::string &t) {
            std::smatch m;
            if (std::regex_search(t, m, pattern)) port = std::stoi(m[1]);
            return port > 0;
        },
        patience);
    return port;
}

// Tries real connections, so the server sees one short connection for the successful attempt. The
// loop also ends when the process exits, which spares a test the full timeout after a failed
// start.
bool wait_accepting(int port, child_process &process, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + uwb_test::patient(timeout);
    while (process.running()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = loopback(port);
        const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
        if (fd >= 0) ::close(fd);
        if (up) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// ---- log text ------------------------------------------------------------------------------

std::string line_with(const std::string &text, std::string_view needle) {
    // Widens the first match to its whole line. In "ab\ncde\nf" the needle "d" is at 4, the line
    // breaks around it are at 2 and 6, and the result is "cde".
    const auto at = text.find(needle);
    if (at == std::string::npos) return {};
    const auto begin = text.rfind('\n', at);
    const auto from = begin == std::string::npos ? 0 : begin + 1;
    const auto end = text.find('\n', at);
    return text.substr(from, (end == std::string::npos ? text.size() : end) - from);
}

// ---- resources of a running process -------------------------------------------------------

std::optional<process_usage> usage_of(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    process_usage usage;
    bool found = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops before the
        // unit.
        usage.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
        found = true;  // a zombie has no VmRSS line
    }
    std::error_code ec;
    // The process may exit during the walk, so both opening and advancing report through `ec` and
    // do not throw.
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        if (link_ec) continue;  // closed meanwhile
        ++usage.fds;
        if (target.rfind("socket:", 0) == 0) ++usage.sockets;
    }
    // Half a reading would look like a drop in usage, so an error on the way gives no result at
    // all.
    if (!found || ec) return std::nullopt;
    return usage;
}

// Once a sample has been filed after the warm-up, later ones go there too, even with warming_up
// set. False means that the process could not be read and nothing was recorded.
bool usage_watch::sample(int pid, bool warming_up) {
    const auto usage = usage_of(pid);
    if (!usage) return false;
    (warming_up && after_.empty() ? warm_up_ : after_).push_back(*usage);
    return true;
}

// Measures the peak against the first sample after the warm-up: 1000, 1400 and 1100 kB give 400,
// although the last value is lower.
long usage_watch::rss_growth_kb() const {
    long most = 0;
    for (const auto &u : after_) most = std::max(most, u.rss_kb - after_.front().rss_kb);
    return most;
}

// Counts descriptors other than sockets, against the highest number seen in the warm-up or in the
// first sample after it. With 12 and 14 in the warm-up, then 13 and 15, the base is 14 and the
// growth 1.
int usage_watch::fd_growth() const {
    int warm = after_.empty() ? 0 : after_.front().fds - after_.front().sockets;
    for (const auto &u : warm_up_) warm = std::max(warm, u.fds - u.sockets);
    int most = 0;
    for (const auto &u : after_) most = std::max(most, u.fds - u.sockets - warm);
    return most;
}

// One socket is allowed even if the warm-up saw none. Unlike in fd_growth, the first sample after
// the warm-up does not raise the base, so an extra socket there already counts.
int usage_watch::socket_growth() const {
    int allowed = 1;
    for (const auto &u : warm_up_) allowed = std::max(allowed, u.sockets);
    int most = 0;
    for (const auto &u : after_) most = std::max(most, u.sockets - allowed);
    return most;
}

// An empty string means that usage stayed within bounds. Having no later samples is reported as a
// problem too, so a run that ended during the warm-up cannot pass unnoticed. Memory has to reach
// rss_slack_kb, while one extra descriptor is enough.
std::string usage_watch::growth() const {
    std::string out;
    if (after_.empty()) return "no sample after the warm-up";
    if (rss_growth_kb() >= rss_slack_kb)
        out += "resident memory grew by " + std::to_string(rss_growth_kb()) + " kB after the warm-up; ";
    if (fd_growth() > 0)
        out += "open descriptors other than sockets grew by " + std::to_string(fd_growth()) + "; ";
    if (socket_growth() > 0) out += "sockets grew by " + std::to_string(socket_growth()) + "; ";
    return out.empty() ? out : out + summary();
}

std::string usage_watch::summary() const {
    std::ostringstream out;
    out << warm_up_.size() << " samples warming up, " << after_.size() << " after";
    if (!after_.empty()) {
        const auto &first = after_.front();
        const auto &last = after_.back();
        out << ": RSS " << first.rss_kb << " kB -> " << last.rss_kb << " kB (most +" << rss_growth_kb()
            << " kB), descriptors " << first.fds << " -> " << last.fds << " (sockets " << first.sockets
            << " -> " << last.sockets << ")";
    }
    return out.str();
}

// AddressSanitizer keeps freed blocks in a quarantine, which would look like growing resident
// memory. It reads its options when a process starts, so this must run before the child is
// launched. A quarantine size given by the user is respected, and other options are kept, joined
// by ':'.
void give_freed_memory_back_at_once() {
    const char *given = std::getenv("ASAN_OPTIONS");
    std::string options = given ? given : "";
    if (options.find("quarantine_size_mb") != std::string::npos) return;
    if (!options.empty()) options += ':';
    options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// Returns the first difference found as text, or an empty string when all points agree. It expects
// exactly two points for each card.
std::string points_unlike(const dumped_channel &channel, const std::vector<sim_card> &cards) {
    if (channel.points.size() != 2 * cards.size())
        return std::to_string(channel.points.size()) + " points for " + std::to_string(cards.size()) +
               " cards";
    for (const auto &point : channel.points) {
        const auto card = std::find_if(cards.begin(), cards.end(),
                                       [&](const sim_card &c) { return c.card_id == point.card; });
        const std::string name = "point appno " + std::to_string(point.appno);
        if (card == cards.end()) return name + ": card " + std::to_string(point.card) + " not in the answer";
        if (!point.value) return name + ": never written";
        const float want = point.axis == 1 ? card->x : card->y;
        // The cards hold floats and the point a double, so the stored value is narrowed first: 0.1
        // as a double does not equal 0.1 as a float.
        if (static_cast<float>(*point.value) != want) {
            std::ostringstream out;
            out << name << " holds " << *point.value << ", the answer " << want;
            return out.str();
        }
    }
    return {};
}

// Searches only the part of the line before the message, so that a word like "error" inside the
// message does not count as its level. When the message is not in the line, the whole line is
// searched.
bool names_level(const std::string &line, std::string_view message, std::string_view level) {
    std::string head = line.substr(0, line.find(message));
    std::string lower_level(level);
    for (auto *s : {&head, &lower_level}) {
        // The parameter is unsigned char because tolower is undefined for negative values, which
        // bytes above 127 would give as a plain char.
        std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return head.find(lower_level) != std::string::npos;
}

// Matches do not overlap: "aaaa" holds "aa" twice. The needle must not be empty, since the search
// would then never move on.
std::size_t count_of(const std::string &text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::vector<std::string> nonblank_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        auto end = text.find('\n', from);
        // A last line without a line break still counts; `from` then becomes text.size() + 1,
        // which ends the loop.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
        from = end + 1;
    }
    return lines;
}

}  // namespace e2e
