/*
 * Holds both directions of the recording format, in which each line is one JSON object and raw
 * bytes travel as base64. For writing, begin_line() opens an object that the caller fills and
 * closes. For reading, line_reader cuts a descriptor or a text into lines, decompressing on the
 * way if the first bytes look like gzip, and read_line() turns one such line into a recorded_line.
 * read_line() checks what lines have in common, then handles traffic itself and leaves events to
 * read_event(). Failures come back as a result with a text in `why`, not as exceptions of their
 * own.
 */
#include "tools/zebhost/recording/recording_lines.hpp"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace zebhost::recording {

namespace {

// Gives -1 for any character outside the alphabet, '=' among them; base64_decode() relies on that
// to refuse padding in the wrong place.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The one table of how a connection ends.
struct close_word {
    // Read both ways: close_by() goes from reason to word, close_reason() from word to reason. A
    // word added here is therefore known to both.
    const char *by;
    int reason;  // -1: the errno the line's "error" names
};
constexpr close_word close_words[] = {
    {"server", 0},
    {"zebhost", ECANCELED},
    {"reset", ECONNRESET},
    {"error", -1},
};

// The errno whose text the recording holds; EIO when none matches.
int errno_of(std::string_view text) {
    // Searches by the wording of strerror, so a text from a system that words its errors
    // differently ends as EIO.
    for (int e = 1; e < 134; ++e)
        if (text == std::strerror(e)) return e;
    return EIO;
}

// The index is the level's number, in the same order as the table in recorder::plugin_line().
const char *level_words[] = {"debug", "info", "warn", "error"};

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

const cJSON *member(const cJSON *o, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(o, name);
}

std::string text_of(const cJSON *o, const char *name) {
    // A missing member and one that is no string both give "", so a caller that must tell them
    // apart from an empty text has to ask member() itself.
    const char *s = cJSON_GetStringValue(member(o, name));
    return s ? s : "";
}

// A whole number from `lowest` to `highest`.
bool whole(const cJSON *item, double lowest, double highest, int64_t &out) {
    if (!cJSON_IsNumber(item)) return false;
    const double v = item->valuedouble;
    // Written as a negated "within range" so that a NaN, for which both comparisons are false, is
    // refused too. The range is tested before the cast, which is undefined for a double that
    // int64_t cannot hold.
    if (!(v >= lowest && v <= highest) || std::floor(v) != v) return false;
    out = static_cast<int64_t>(v);
    return true;
}

bool int32_member(const cJSON *o, const char *name, int32_t &out) {
    int64_t v = 0;
    // `out` is left alone on failure, so a caller's default survives.
    if (!whole(member(o, name), INT32_MIN, INT32_MAX, v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// The value of a point as append_json_float wrote it.
float value_of(const cJSON *p) {
    const cJSON *v = member(p, "value");
    if (cJSON_IsNumber(v)) return static_cast<float>(v->valuedouble);
    // JSON has no infinities or NaN, so these come as words in "value_text". A point with neither
    // a number nor a known word reads as 0.
    const std::string text = text_of(p, "value_text");
    if (text == "inf") return std::numeric_limits<float>::infinity();
    if (text == "-inf") return -std::numeric_limits<float>::infinity();
    if (text == "nan") return std::numeric_limits<float>::quiet_NaN();
    return 0;
}

bool read_points(const cJSON *points, recorded_line &out) {
    const cJSON *p = nullptr;
    // A null `points` loops zero times, so an answer line without the member passes with no
    // points.
    cJSON_ArrayForEach(p, points) {
        recorded_point w;
        // These three are required, and one bad point fails the line. The members after them are
        // optional and keep the defaults of recorded_point when absent.
        if (!int32_member(p, "appno", w.appno) || !int32_member(p, "card", w.card) ||
            !int32_member(p, "axis", w.axis))
            return false;
        w.value = value_of(p);
        if (cJSON_IsNumber(member(p, "sent"))) w.sent = member(p, "sent")->valuedouble;
        if (cJSON_IsBool(member(p, "number"))) w.number = cJSON_IsTrue(member(p, "number"));
        w.member = text_of(p, "member");
        out.points.push_back(std::move(w));
    }
    return true;
}

bool read_event(const cJSON *line, const std::string &name, recorded_line &out, std::string &why) {
    if (name == "start") {
        out.kind = line_kind::start;
        // A start line without "format" counts as format 1; one that has it must hold a whole
        // number from 1 to 1000.
        int64_t f = 1;
        if (member(line, "format") && !whole(member(line, "format"), 1, 1000, f)) {
            why = "\"format\" is no whole number";
            return false;
        }
        out.format = static_cast<int>(f);
        out.program = text_of(line, "program");
        const cJSON *c = nullptr;
        cJSON_ArrayForEach(c, member(line, "channels")) {
            int32_t number = 0;
            // An entry without a whole channel number is passed over and does not fail the line.
            if (int32_member(c, "channel", number)) out.channels.emplace_back(number, text_of(c, "server"));
        }
        return true;
    }
    if (!out.channel) {
        why = "no \"channel\"";
        return false;
    }
    if (name == "connect") {
        out.kind = line_kind::connect;
    } else if (name == "connect_failed") {
        out.kind = line_kind::connect_failed;
        out.error = text_of(line, "error");
        out.resolve = text_of(line, "resolve");
    } else if (name == "close") {
        out.kind = line_kind::close;
        out.by = text_of(line, "by");
        out.error = text_of(line, "error");
        out.reason = close_reason(out.by, out.error);
        // Only a word that is not in close_words gives a negative reason: an "error" close with an
        // unknown text becomes EIO.
        if (out.reason < 0) {
            why = "a close needs \"by\": \"server\", \"reset\", \"error\" or \"zebhost\"";
            return false;
        }
    } else if (name == "request") {
        out.kind = line_kind::request;
    } else if (name == "answer") {
        out.kind = line_kind::answer;
        const cJSON *status = member(line, "status");
        out.status = cJSON_IsNumber(status) ? status->valueint : 0;
        out.delivered = cJSON_IsTrue(member(line, "delivered"));
        int64_t at = 0, length = 0;
        // The place counts only when both numbers are there and whole. The upper bound is 2 to the
        // 53rd, up to which a double holds every whole number exactly.
        if (whole(member(line, "payload_at"), 0, 9007199254740992.0, at) &&
            whole(member(line, "payload_length"), 0, 9007199254740992.0, length)) {
            out.payload_at = static_cast<uint64_t>(at);
            out.payload_length = static_cast<uint64_t>(length);
        }
        // The other form of an answer, with the bytes in the line. payload_given tells an empty
        // payload that was written from none at all.
        if (const char *payload = cJSON_GetStringValue(member(line, "payload"))) {
            if (!base64_decode(payload, out.bytes)) {
                why = "\"payload\" is no base64 text";
                return false;
            }
            out.payload_given = true;
        }
        int64_t took = 0;
        if (whole(member(line, "round_trip_us"), 0, 9007199254740992.0, took)) out.round_trip_us = took;
        // Kept apart from the points themselves, since an answer may carry an empty list, while
        // one whose points follow in a "written" line has no such member.
        out.has_points = member(line, "points") != nullptr;
        if (!read_points(member(line, "points"), out)) {
            why = "a point without a whole appno, card or axis";
            return false;
        }
    } else if (name == "written") {
        out.kind = line_kind::written;
        out.has_points = true;
        if (!read_points(member(line, "points"), out)) {
            why = "a point without a whole appno, card or axis";
            return false;
        }
    } else if (name == "log") {
        out.kind = line_kind::log;
        const std::string level = text_of(line, "level");
        // Stays at "info" when the level is missing or unknown.
        out.level = 1;
        for (int i = 0; i < 4; ++i)
            if (level == level_words[i]) out.level = i;
        out.text = text_of(line, "text");
    } else if (name == "status") {
        out.kind = line_kind::status;
        if (!int32_member(line, "appno", out.appno) || !int32_member(line, "value", out.value)) {
            why = "a status line needs a whole \"appno\" and \"value\"";
            return false;
        }
    }
    // An event name that none of the branches knows also arrives here: the line is accepted, with
    // `kind` as recorded_line sets it by default.
    return true;
}

}  // namespace

// `text` as a message may show it: on one line, bytes outside printable
// ASCII as \xNN, and at most `shown` of them.
std::string shown(std::string_view text, std::size_t most) {
    std::string out;
    // `most` counts bytes of `text`, not characters of the result: one byte can become four, as a
    // newline does with \x0a.
    for (std::size_t i = 0; i < text.size() && i < most; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Room for a backslash, the x, two digits and the closing zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > most) out += "...";
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four digits for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return out;
    // One or two bytes are left, placed at the top of the 24 bits as in a full group. "M" (0x4d)
    // gives the digits 19 and 16, so "TQ=="; "Ma" gives "TWE=".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += left == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
    return out;
}

bool base64_decode(std::string_view text, std::string &out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is counted in the last group only; a '=' in an earlier one reaches
        // base64_value() and is refused there.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=') return false;  // "x=y=" is no padding
        uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int d = base64_value(text[i + k]);
            if (d < 0) return false;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        // Moves the digits to where a full group has them. "TWE=" gives 0x13584, shifted by 6 to
        // 0x4d6100: the bytes 0x4d and 0x61, with the low 8 bits zero. "TR==" gives 0x4d1000,
        // whose low 16 bits are not zero, and is refused.
        v <<= 6 * pad;
        // The bits that padding leaves over must be zero, so that each text has one meaning.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return false;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return true;
}

const char *close_by(int reason) {
    for (const close_word &w : close_words)
        if (w.reason == reason) return w.by;
    // Every errno without a word of its own; the recorder adds its text as "error".
    return "error";
}

int close_reason(std::string_view by, std::string_view error) {
    for (const close_word &w : close_words)
        if (by == w.by) return w.reason >= 0 ? w.reason : errno_of(error);
    return -1;
}

bool read_line(std::string_view text, recorded_line &out, std::string &why) {
    // Nothing of an earlier line may remain, as callers can pass the same object again.
    out = recorded_line{};
    const json_ptr line(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!line || !cJSON_IsObject(line.get())) {
        why = "not a JSON object (a recording cut short? remove the line)";
        return false;
    }
    if (!whole(member(line.get(), "ms"), 0, static_cast<double>(ms_max), out.ms)) {
        why = member(line.get(), "ms") ? "\"ms\" is no whole number from 0 to a century" : "no \"ms\"";
        return false;
    }
    out.time = text_of(line.get(), "time");
    // No channel is fine at this point; which lines need one is decided further on. A channel that
    // is there but not a whole number fails the line.
    if (member(line.get(), "channel")) {
        int32_t channel = 0;
        if (!int32_member(line.get(), "channel", channel)) {
            why = "\"channel\" is no whole number";
            return false;
        }
        out.channel = channel;
    }
    const char *direction = cJSON_GetStringValue(member(line.get(), "direction"));
    const char *name = cJSON_GetStringValue(member(line.get(), "event"));
    if (!direction && !name) {
        why = "neither \"direction\" nor \"event\"";
        return false;
    }
    // "direction" goes first: a line that has both members is read as traffic and its event is
    // ignored.
    if (!direction) return read_event(line.get(), name, out, why);
    const std::string d = direction;
    if (d != "tx" && d != "rx") {
        why = "\"direction\" is \"" + shown(d, 40) + "\", not \"tx\" or \"rx\"";
        return false;
    }
    if (!out.channel) {
        why = "no \"channel\"";
        return false;
    }
    out.kind = d == "tx" ? line_kind::sent : line_kind::received;
    const char *bytes = cJSON_GetStringValue(member(line.get(), "bytes"));
    if (!bytes || !base64_decode(bytes, out.bytes)) {
        why = "\"bytes\" is no base64 text";
        return false;
    }
    return true;
}

// `time` goes in as it is, without JSON escaping, so it must hold no quotes, backslashes or
// control characters.
void begin_line(std::string &out, std::string_view time, int64_t ms, std::optional<int32_t> channel) {
    out += "{\"time\":\"";
    out += time;
    out += "\",\"ms\":";
    out += std::to_string(ms);
    if (channel) out += ",\"channel\":" + std::to_string(*channel);
}

// ---- reading lines ---------------------------------------------------------------------------

line_reader::line_reader(int fd) : fd_(fd) {
    block_.resize(1u << 20);
}

line_reader::line_reader(std::string_view text) : text_(text) {
    // Plain text is not copied: text_ and the lines cut from it point into the caller's memory,
    // which must outlive them.
    if (!looks_gzipped(text)) return;
    gzip_ = std::make_unique<gzip_reader>();
    gzip_->take(text, block_, failed_);
    // From here on the lines point into block_, which holds the whole decompressed text.
    text_ = block_;
    read_ = text.size();
}

line_reader::~line_reader() {
    if (fd_ >= 0) ::close(fd_);
}

void line_reader::note_end() {
    // A missing trailer is a note rather than a failure, because the lines before the cut are
    // good. Plain files carry no such mark and get no note.
    if (gzip_ && !gzip_->ended() && note_.empty())
        note_ =
            "the compressed recording ends before its end mark (zebhost was stopped hard, or its disk "
            "filled): it is read to its last whole line";
}

bool line_reader::refill(std::string &why) {
    // Damaged compressed bytes fail the read once the lines before them are out.
    if (!failed_.empty()) {
        why = failed_;
        return false;
    }
    // A text was handed over whole in the constructor, so there is nothing to fetch.
    if (fd_ < 0) {
        eof_ = true;
        return true;
    }
    for (;;) {
        // Compressed input needs a buffer of its own, because take() replaces what block_ holds
        // while it still reads its input. The first read always lands in block_, as gzip_ is not
        // set yet.
        std::string &into = gzip_ ? raw_ : block_;
        const ssize_t got = ::read(fd_, into.data(), into.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        read_ += static_cast<uint64_t>(got);
        if (got == 0) {
            text_ = {};
            eof_ = true;
            return true;
        }
        std::string_view bytes(into.data(), static_cast<std::size_t>(got));
        // The first block alone decides whether the file is compressed.
        if (first_) {
            first_ = false;
            if (looks_gzipped(bytes)) {
                // The bytes read stay where they are; the lines go to block_.
                gzip_ = std::make_unique<gzip_reader>();
                raw_ = std::move(block_);
                block_ = std::string();
                // The view is taken anew from raw_, which now owns the bytes.
                bytes = std::string_view(raw_.data(), bytes.size());
            }
        }
        if (!gzip_) {
            text_ = bytes;
            return true;
        }
        // Lines decompressed before the damage are handed out first; failed_ then makes the next
        // refill fail. With no such text the failure is reported at once.
        if (!gzip_->take(bytes, block_, failed_)) {
            text_ = block_;
            why = failed_;
            return !text_.empty();
        }
        text_ = block_;
        // Compressed bytes may yield no text yet, for instance when they hold just a header.
        // Returning then would make next() take the empty text_ for the end, so the loop reads on.
        if (!text_.empty()) return true;
    }
}

line_reader::result line_reader::next(std::string_view &line, bool &whole_line, std::string &why) {
    // Lines read from a descriptor are views of line_, so each call ends the life of the line
    // before it.
    line_.clear();
    bool overlong = false;
    for (;;) {
        if (text_.empty()) {
            if (!eof_ && !refill(why)) return result::failed;
            // refill() succeeds with an empty text_ only at the end of the input.
            if (text_.empty()) eof_ = true;
        }
        if (eof_ && text_.empty()) {
            note_end();
            // An overlong line that the end cut off is still reported once; the call after it
            // finds nothing and returns `end`.
            if (overlong) return result::overlong;
            if (line_.empty()) return result::end;
            // Bytes are left but no '\n' closed them: the caller gets them marked as part of a
            // line.
            whole_line = false;
            line = line_;
            return result::line;
        }
        const std::size_t eol = text_.find('\n');
        const std::string_view piece = text_.substr(0, eol);
        if (fd_ < 0 && !overlong && eol != std::string_view::npos && line_.empty()) {
            // A text's lines are views into it, with no copy.
            text_.remove_prefix(eol + 1);
            // The line is already skipped, so the next call goes on behind it. A line of exactly
            // line_max bytes still passes.
            if (piece.size() > line_max) return result::overlong;
            whole_line = true;
            line = piece;
            return result::line;
        }
        // A line can span several blocks, so the limit applies to the sum. Past it the text is
        // dropped and its memory freed, but the search for '\n' goes on so that the next call
        // starts at a new line.
        if (!overlong && line_.size() + piece.size() > line_max) {
            overlong = true;
            line_.clear();
            line_.shrink_to_fit();
        }
        if (!overlong) line_.append(piece);
        if (eol == std::string_view::npos) {
            if (fd_ < 0) read_ += text_.size();
            // The piece is used up and the line still open; emptying text_ makes the loop fetch
            // the next block.
            text_ = {};
            if (fd_ < 0) eof_ = true;
            continue;
        }
        text_.remove_prefix(eol + 1);
        if (overlong) return result::overlong;
        whole_line = true;
        line = line_;
        return result::line;
    }
}

}  // namespace zebhost::recording
