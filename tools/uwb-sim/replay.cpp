// Each line is checked as it is read, one at a time from the text or the
// file; the answers are then cut out of one channel's events: a request
// starts an answer, what the client read up to the next request or close
// belongs to it, and a close ends it.
#include "replay.hpp"

#include "tools/zebhost/recording/recording_lines.hpp"

#include <cjson/cJSON.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace uwb_sim {
namespace {

std::string shown_path(const std::string &path) {
    return zebhost::recording::shown(path, 200);
}

std::string too_long() {
    // Shifting by 20 divides by 1048576, giving whole MiB, rounded down.
    return "longer than " + std::to_string(replay_line_max >> 20) +
           " MiB, more than any recording line holds (is this a recording of zebhost --record?)";
}

enum class kind { tx, rx, connect, close, other };

// What the replay needs of a line. `bytes` is filled for tx and rx only, and `end` means something
// for close only.
struct event {
    kind what = kind::other;
    int channel = 0;
    std::int64_t ms = 0;
    std::string bytes;
    replay_end end = replay_end::keep;
};

// One line into `e`, as the recording's own reader reads it; false with
// `why` when it is no recording line.
bool read_line(std::string_view text, event &e, std::string &why) {
    using zebhost::recording::line_kind;
    zebhost::recording::recorded_line line;
    if (!zebhost::recording::read_line(text, line, why)) return false;
    e.ms = line.ms;
    // A line that names no channel counts as channel 0.
    e.channel = line.channel.value_or(0);
    switch (line.kind) {
        case line_kind::sent:
        case line_kind::received:
            e.what = line.kind == line_kind::sent ? kind::tx : kind::rx;
            e.bytes = std::move(line.bytes);
            break;
        case line_kind::connect:
            e.what = kind::connect;
            break;
        case line_kind::close:
            e.what = kind::close;
            // zebhost's own close leaves the connection to the client.
            e.end = line.reason == 0           ? replay_end::close
                    : line.reason == ECANCELED ? replay_end::keep
                                               : replay_end::reset;
            break;
        default:
            // Answers, requests, failures and the plug-in's lines tell what
            // zebhost saw; the bytes serve.
            break;
    }
    return true;
}

std::string channel_list(const std::set<int> &channels) {
    std::string out;
    // A set is walked in ascending order, so channels 3 and 1 are listed as "1, 3".
    for (int c : channels) out += (out.empty() ? "" : ", ") + std::to_string(c);
    return out;
}

// Sets `chosen` only when it returns true. A wanted channel must occur in `seen`; without a wish,
// the recording must hold a single channel, since guessing between several could replay the wrong
// one.
bool choose_channel(const std::set<int> &seen, std::optional<int> wanted, int &chosen, std::string &why) {
    if (seen.empty()) {
        why = "holds no exchanges to replay";
        return false;
    }
    if (wanted) {
        if (seen.count(*wanted)) {
            chosen = *wanted;
            return true;
        }
        why = "holds no exchanges of channel " + std::to_string(*wanted) + ", only of " + channel_list(seen);
        return false;
    }
    if (seen.size() > 1) {
        why = "holds channels " + channel_list(seen) + ": choose one with --replay-channel N";
        return false;
    }
    chosen = *seen.begin();
    return true;
}

// The status code in the answer's first bytes, or 0 when they do not start like an HTTP status
// line. The client may have read that line in several pieces, so up to 16 bytes are gathered
// across them: "HTT" and "P/1.1 404 Not Found" give "HTTP/1.1 404 Not", and so 404.
int status_of(const replay_answer &a) {
    std::string start;
    for (const replay_piece &p : a.pieces) {
        // The min() keeps the unsigned subtraction from wrapping below zero.
        start += p.bytes.substr(0, 16 - std::min<std::size_t>(16, start.size()));
        if (start.size() >= 16) break;
    }
    int code = 0;
    if (start.rfind("HTTP/", 0) != 0) return 0;
    const std::size_t space = start.find(' ');
    if (space == std::string::npos || std::sscanf(start.c_str() + space + 1, "%3d", &code) != 1) return 0;
    return code;
}

// Cuts the answers out of one channel's events, in their order.
std::vector<replay_answer> answers_of(const std::vector<event> &events, int channel) {
    // Times in an answer count from its request. With connect at 100, tx at 150, rx at 170 and 190
    // and an orderly close at 200, the result is one answer with pieces at 20 and 40 ms that ends
    // at 50 ms.
    std::vector<replay_answer> answers;
    bool open_answer = false;  // the last answer still takes bytes
    std::int64_t since = 0;    // its request, or its connection's start
    std::int64_t connected = 0;
    // For a server that speaks or hangs up before any request: the answer is due on accept, and
    // its times count from the connect. With connect at 100 and rx at 130, its piece is sent after
    // 30 ms.
    const auto start_on_accept = [&](std::int64_t at) {
        answers.push_back(replay_answer{});
        answers.back().on_accept = true;
        open_answer = true;
        since = at;
    };
    for (const event &e : events) {
        if (e.channel != channel) continue;
        switch (e.what) {
            case kind::connect:
                // Bytes on a new connection must not be added to the answer of the old one.
                open_answer = false;
                connected = e.ms;
                break;
            case kind::tx:
                // A request starts an answer even if nothing was read before the next one; that
                // answer then has no pieces but keeps its place in the order.
                answers.push_back(replay_answer{});
                open_answer = true;
                since = e.ms;
                break;
            case kind::rx:
                if (!open_answer) start_on_accept(connected);
                answers.back().pieces.push_back({e.ms - since, e.bytes});
                break;
            case kind::close:
                // A connection closed by the peer with no answer open still has to be replayed, so
                // it becomes an answer without bytes that only closes or resets.
                if (!open_answer && e.end != replay_end::keep) start_on_accept(connected);
                // zebhost's own close leaves the connection to the client.
                if (open_answer && e.end != replay_end::keep) {
                    answers.back().end = e.end;
                    answers.back().end_after_ms = e.ms - since;
                }
                // Whatever the kind of close, later bytes no longer belong to this answer.
                open_answer = false;
                break;
            case kind::other:
                break;
        }
    }
    // Done last, because the status line may be spread over pieces that are only complete now.
    for (replay_answer &a : answers) a.status = status_of(a);
    return answers;
}

}  // namespace

std::size_t replay_answer::bytes() const {
    std::size_t n = 0;
    for (const replay_piece &p : pieces) n += p.bytes.size();
    return n;
}

namespace {

// Shared by the text and the file reader. `out` is written only on success; on failure `why` names
// the line or says what the recording lacks.
bool read_lines(zebhost::recording::line_reader &lines, std::optional<int> channel, replay_script &out,
                std::string &why) {
    std::vector<event> events;
    std::set<int> seen;
    std::int64_t last_ms = 0;
    std::string note;
    std::string_view text;
    bool whole = true;
    // Blank lines are counted too, so the number in a message is that of the line in the file.
    for (std::size_t number = 1;; ++number) {
        using result = zebhost::recording::line_reader::result;
        const result r = lines.next(text, whole, why);
        if (r == result::end) break;
        if (r != result::line) {
            // The text for an overlong line is made here; for other failures the reader has
            // already set `why`.
            why = "line " + std::to_string(number) + ": " + (r == result::overlong ? too_long() : why);
            return false;
        }
        if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        event e;
        if (!read_line(text, e, why)) {
            // Only a line that is both incomplete and unreadable is forgiven. An incomplete one
            // that still parses is used like any other.
            if (!whole) {
                // The writing stopped in this line; the ones before it are whole.
                note = "line " + std::to_string(number) +
                       " is cut short (the recording stopped mid-line): the lines before it are replayed";
                // read_line() left its complaint here, but this is no failure: the note tells of
                // it instead.
                why.clear();
                break;
            }
            why = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        // Equal times are fine. A step back would give negative waits, as the pieces are timed by
        // subtraction.
        if (e.ms < last_ms) {
            why = "line " + std::to_string(number) + ": \"ms\" goes back from " + std::to_string(last_ms) +
                  " to " + std::to_string(e.ms);
            return false;
        }
        last_ms = e.ms;
        // The other lines have had their time checked but add no channel, so a channel that occurs
        // only in them is never offered for choice.
        if (e.what != kind::other) {
            seen.insert(e.channel);
            events.push_back(std::move(e));
        }
    }
    int chosen = 0;
    if (!choose_channel(seen, channel, chosen, why)) return false;
    replay_script script{chosen, answers_of(events, chosen), note};
    // Possible when the channel has only connects, or closes made by zebhost itself.
    if (script.answers.empty()) {
        why = "holds no request or answer of channel " + std::to_string(chosen);
        return false;
    }
    out = std::move(script);
    return true;
}

}  // namespace

bool read_recording(std::string_view text, std::optional<int> channel, replay_script &out, std::string &why) {
    zebhost::recording::line_reader lines(text);
    // Starts with an empty `why`, so no message from an earlier call is left in it.
    why.clear();
    return read_lines(lines, channel, out, why);
}

bool read_recording_file(const std::string &path, std::optional<int> channel, replay_script &out,
                         std::string &why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = shown_path(path) + ": " + std::strerror(errno);
        return false;
    }
    zebhost::recording::line_reader lines(fd);
    why.clear();
    if (!read_lines(lines, channel, out, why)) {
        why = shown_path(path) + ": " + why;
        return false;
    }
    // The reader's own note is fetched after the lines have been read and joined to the one about
    // a cut line with "; ". The path is put in front once, for both.
    if (!lines.note().empty()) out.note += (out.note.empty() ? "" : "; ") + lines.note();
    if (!out.note.empty()) out.note = shown_path(path) + ": " + out.note;
    return true;
}

}  // namespace uwb_sim
