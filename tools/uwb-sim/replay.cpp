// Each line is checked as it is read, one at a time from the text or the
// file; the answers are then cut out of one channel's events: a request
// starts an answer, what the client read up to the next request or close
// belongs to it, and a close ends it.
#include "replay.hpp"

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

// Maps one base64 digit to its six bits: 'A' is 0, 'a' is 26, '0' is 52. '=' gets -1 like any
// foreign character, so padding outside the places base64_decode expects is refused.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// `text` as a message may show it: on one line, bytes outside printable
// ASCII as \xNN, and at most `shown` of them.
std::string escaped(std::string_view text, std::size_t shown) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > shown) out += "...";
    return out;
}

std::string quoted(std::string_view text) {
    return "\"" + escaped(text, 40) + "\"";
}

std::string shown_path(const std::string &path) {
    return escaped(path, 200);
}

std::string too_long() {
    return "longer than " + std::to_string(replay_line_max >> 20) +
           " MiB, more than any recording line holds (is this a recording of zebhost --record?)";
}

// The lines of a text or a file in turn, each without its newline.
class line_source {
public:
    virtual ~line_source() = default;
    // The next line, valid until the next call; `whole` false when the text
    // ended before its newline. False at the end, or with `why` when the
    // line cannot be read.
    virtual bool next(std::string_view &line, bool &whole, std::string &why) = 0;
};

class text_lines final : public line_source {
public:
    explicit text_lines(std::string_view text) : text_(text) {}
    bool next(std::string_view &line, bool &whole, std::string &why) override {
        // Checked before the search, so a text that ends in a newline yields no extra empty line:
        // "a\n" gives "a" and then the end.
        if (text_.empty()) return false;
        const std::size_t eol = text_.find('\n');
        whole = eol != std::string_view::npos;
        const std::string_view taken = text_.substr(0, eol);
        text_.remove_prefix(whole ? eol + 1 : text_.size());
        if (taken.size() > replay_line_max) {
            why = too_long();
            return false;
        }
        line = taken;
        return true;
    }

private:
    std::string_view text_;
};

// Reads in blocks, holding one line at a time.
class file_lines final : public line_source {
public:
    // The room for the longest line is taken once; its pages cost memory only
    // as a line fills them.
    explicit file_lines(int fd) : fd_(fd) { line_.reserve(replay_line_max); }
    ~file_lines() override { ::close(fd_); }
    bool next(std::string_view &out, bool &whole, std::string &why) override {
        // Ends the life of the view handed out by the previous call, which points into line_. The
        // reserved room stays, so appending up to the limit need not reallocate.
        line_.clear();
        if (!fill_line(whole, why)) return false;
        out = line_;
        return true;
    }

private:
    // Appends block after block to line_ until a newline turns up. at_ to filled_ is the part of
    // block_ not yet used; it survives between calls, since one read may hold many lines or only a
    // piece of one.
    bool fill_line(bool &whole, std::string &why) {
        std::string &line = line_;
        for (;;) {
            const char *start = block_ + at_;
            const char *eol = static_cast<const char *>(std::memchr(start, '\n', filled_ - at_));
            const std::size_t n = eol ? static_cast<std::size_t>(eol - start) : filled_ - at_;
            // Tested before the append, so line_ never grows past the limit. A line of exactly
            // replay_line_max bytes passes; its newline does not count.
            if (line.size() + n > replay_line_max) {
                why = too_long();
                return false;
            }
            line.append(start, n);
            at_ += n + (eol ? 1 : 0);
            if (eol) {
                whole = true;
                return true;
            }
            const ssize_t got = ::read(fd_, block_, sizeof block_);
            // A signal interrupted the read. at_ equals filled_ here, so the next round finds no
            // bytes, appends none and reads again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                why = std::strerror(errno);
                return false;
            }
            at_ = 0;
            filled_ = static_cast<std::size_t>(got);
            // End of file. Bytes gathered without a newline are handed out once as a line that is
            // not whole; with none, false and an untouched `why` mean the plain end.
            if (got == 0) {
                whole = false;
                return !line.empty();
            }
        }
    }

    int fd_;
    std::string line_;
    char block_[65536];
    std::size_t at_ = 0, filled_ = 0;
};

// `other` covers lines that are checked but take no part in an answer, such as the start line or
// an event name that read_line does not know.
enum class kind { tx, rx, connect, close, other };

struct event {
    kind what = kind::other;
    int channel = 0;
    std::int64_t ms = 0;
    std::string bytes;
    replay_end end = replay_end::keep;
};

using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

const char *string_member(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// A whole number member from `lowest` to `highest`; false with `why` otherwise.
bool whole_member(const cJSON *object, const char *name, double lowest, double highest, std::int64_t &out,
                  std::string &why) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!item) {
        why = std::string("no \"") + name + "\"";
        return false;
    }
    const double v = cJSON_IsNumber(item) ? item->valuedouble : -1.0;
    // The negated range also refuses NaN, which fails both comparisons. 12.5 fails because its
    // floor is 12, while 1e3 passes as 1000.
    if (!cJSON_IsNumber(item) || !(v >= lowest && v <= highest) || std::floor(v) != v) {
        why = std::string("\"") + name + "\" is no whole number";
        return false;
    }
    out = static_cast<std::int64_t>(v);
    return true;
}

bool read_close(const cJSON *line, event &e, std::string &why) {
    const char *by = string_member(line, "by");
    const std::string text = by ? by : "";
    if (text == "server")
        e.end = replay_end::close;
    else if (text == "reset" || text == "error")
        e.end = replay_end::reset;
    else if (text == "zebhost")
        e.end = replay_end::keep;
    else {
        why = "a close needs \"by\": \"server\", \"reset\", \"error\" or \"zebhost\"";
        return false;
    }
    return true;
}

// One line into `e`; false with `why` when the line is no recording line.
bool read_line(std::string_view text, event &e, std::string &why) {
    const json_ptr line(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!line || !cJSON_IsObject(line.get())) {
        why = "not a JSON object (a recording cut short? remove the line)";
        return false;
    }
    // 2^53: exact in a double, as JSON readers take numbers.
    if (!whole_member(line.get(), "ms", 0, 9007199254740992.0, e.ms, why)) return false;
    const char *direction = string_member(line.get(), "direction");
    const char *name = string_member(line.get(), "event");
    if (!direction && !name) {
        why = "neither \"direction\" nor \"event\"";
        return false;
    }
    // The start line needs no channel. `what` stays other, but its ms is set, so it still counts
    // for the time order.
    if (name && std::strcmp(name, "start") == 0) return true;
    std::int64_t channel = 0;
    if (!whole_member(line.get(), "channel", -2147483648.0, 2147483647.0, channel, why)) return false;
    e.channel = static_cast<int>(channel);
    if (direction) {
        const std::string d = direction;
        if (d != "tx" && d != "rx") {
            why = "\"direction\" is " + quoted(d) + ", not \"tx\" or \"rx\"";
            return false;
        }
        e.what = d == "tx" ? kind::tx : kind::rx;
        const char *bytes = string_member(line.get(), "bytes");
        if (!bytes || !base64_decode(bytes, e.bytes)) {
            why = "\"bytes\" is no base64 text";
            return false;
        }
        return true;
    }
    const std::string n = name;
    if (n == "connect") e.what = kind::connect;
    if (n == "close") {
        e.what = kind::close;
        return read_close(line.get(), e, why);
    }
    // Answers and connect failures tell what zebhost saw; the bytes serve.
    return true;
}

std::string channel_list(const std::set<int> &channels) {
    std::string out;
    for (int c : channels) out += (out.empty() ? "" : ", ") + std::to_string(c);
    return out;
}

// Picks the channel to replay from those seen. An explicit choice must be in the recording;
// without one, a single channel is taken and several are an error, as one replay serves one
// channel.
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

// Reads the code out of the first 16 bytes, which may be spread over pieces: "HTT" and "P/1.1 200
// OK" join to a start whose first space is at 8, so the scan begins at 9 and gives 200.
int status_of(const replay_answer &a) {
    std::string start;
    for (const replay_piece &p : a.pieces) {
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
    // Times in an answer are relative to `since`. Connect at 100 and rx at 130 give an on_accept
    // answer with a piece at 30. Then tx at 200, rx at 250 and a server close at 300 give a second
    // answer with a piece at 50 and its end at 100.
    std::vector<replay_answer> answers;
    bool open_answer = false;  // the last answer still takes bytes
    std::int64_t since = 0;    // its request, or its connection's start
    std::int64_t connected = 0;
    // For bytes or an end that no request asked for; `at` is the connect time, so the replay can
    // count from its own accept.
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
                // A new connection ends the old one's answer even without a recorded close, so
                // later bytes cannot land in it.
                open_answer = false;
                connected = e.ms;
                break;
            case kind::tx:
                // Pushed even if nothing is read after it: a request that got no reply keeps its
                // place, so later answers stay matched to their requests.
                answers.push_back(replay_answer{});
                open_answer = true;
                since = e.ms;
                break;
            case kind::rx:
                if (!open_answer) start_on_accept(connected);
                // The difference is not negative, because read_lines refuses a recording whose
                // times go back.
                answers.back().pieces.push_back({e.ms - since, e.bytes});
                break;
            case kind::close:
                // The server ended a connection on which nothing was asked or read: connect at 100
                // and close at 140 give an answer with no pieces that ends after 40.
                if (!open_answer && e.end != replay_end::keep) start_on_accept(connected);
                // zebhost's own close leaves the connection to the client.
                if (open_answer && e.end != replay_end::keep) {
                    answers.back().end = e.end;
                    answers.back().end_after_ms = e.ms - since;
                }
                open_answer = false;
                break;
            case kind::other:
                break;
        }
    }
    // Left to the end because a status line may be spread over several pieces, which are complete
    // only now.
    for (replay_answer &a : answers) a.status = status_of(a);
    return answers;
}

}  // namespace

std::size_t replay_answer::bytes() const {
    std::size_t n = 0;
    for (const replay_piece &p : pieces) n += p.bytes.size();
    return n;
}

// Takes four digits at a time as one 24-bit number. "TWE=" gives 19, 22 and 4, shifted up to
// 0x4d6100, so "Ma" comes out. "TWF=" would leave 0x40 in the low byte and is refused. Empty text
// succeeds with nothing decoded; after a failure `out` may hold the bytes decoded so far.
bool base64_decode(std::string_view text, std::string &out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be padded; an earlier '=' reaches base64_value and fails there.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=') return false;  // "x=y=" is no padding
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int d = base64_value(text[i + k]);
            if (d < 0) return false;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        v <<= 6 * pad;
        // The bits that padding leaves over must be zero, so that each text has one meaning.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return false;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return true;
}

namespace {

// Runs the lines through read_line, keeps the events, then picks a channel and cuts its answers.
// `why` must come in empty, because after next() returns false an empty `why` is what tells the
// end from an error. `out` is written only on success.
bool read_lines(line_source &lines, std::optional<int> channel, replay_script &out, std::string &why) {
    std::vector<event> events;
    std::set<int> seen;
    std::int64_t last_ms = 0;
    std::string note;
    std::string_view text;
    bool whole = true;
    for (std::size_t number = 1;; ++number) {
        if (!lines.next(text, whole, why)) {
            if (!why.empty()) {
                why = "line " + std::to_string(number) + ": " + why;
                return false;
            }
            break;
        }
        // A blank line still counts in `number`, so messages give the line's true place in the
        // recording.
        if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        event e;
        if (!read_line(text, e, why)) {
            // Only the last line can lack its newline, so a bad line that has one is an error
            // wherever it stands.
            if (!whole) {
                // The writing stopped in this line; the ones before it are whole.
                note = "line " + std::to_string(number) +
                       " is cut short (the recording stopped mid-line): the lines before it are replayed";
                why.clear();
                break;
            }
            why = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        // Equal times pass, as several events may share a millisecond. The test runs across all
        // channels and covers unused events too.
        if (e.ms < last_ms) {
            why = "line " + std::to_string(number) + ": \"ms\" goes back from " + std::to_string(last_ms) +
                  " to " + std::to_string(e.ms);
            return false;
        }
        last_ms = e.ms;
        // Unused events are not put in `seen`, so a channel known only from them does not force a
        // choice.
        if (e.what != kind::other) {
            seen.insert(e.channel);
            events.push_back(std::move(e));
        }
    }
    int chosen = 0;
    if (!choose_channel(seen, channel, chosen, why)) return false;
    replay_script script{chosen, answers_of(events, chosen), note};
    // A chosen channel can still have no answers, for instance with only a connect and zebhost's
    // own close.
    if (script.answers.empty()) {
        why = "holds no request or answer of channel " + std::to_string(chosen);
        return false;
    }
    out = std::move(script);
    return true;
}

}  // namespace

bool read_recording(std::string_view text, std::optional<int> channel, replay_script &out, std::string &why) {
    text_lines lines(text);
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
    // Takes over fd, so each return below closes it.
    file_lines lines(fd);
    why.clear();
    if (!read_lines(lines, channel, out, why)) {
        why = shown_path(path) + ": " + why;
        return false;
    }
    // Done only after success, when `note` is the one read_lines has just written and not the
    // caller's old one.
    if (!out.note.empty()) out.note = shown_path(path) + ": " + out.note;
    return true;
}

}  // namespace uwb_sim
