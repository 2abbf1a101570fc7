// GBK decoding and encoding through iconv and the escapes zebhost shows
// bytes with.
#include "tools/zebhost/text/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zebhost {
namespace {

void append_hex(std::string &out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

// Returns false and leaves `out` alone for a character without a short name, so that the caller
// can fall back to append_hex.
bool append_named_escape(std::string &out, char c) {
    switch (c) {
        case '\r':
            out += "\\r";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\t':
            out += "\\t";
            return true;
        default:
            return false;
    }
}

// Control bytes always; with `all`, the backslash and every byte above 0x7e too.
std::string escape(std::string_view text, bool all) {
    // The bytes c3 a9 0a come out as \xc3\xa9\n with `all`; without it c3 a9 pass unchanged and
    // only the line feed is escaped.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (all && c == '\\')
            out += "\\\\";
        else if (b >= 0x20 && b != 0x7f && (!all || b < 0x7f))
            out += c;
        else if (!append_named_escape(out, c))
            append_hex(out, b);
    }
    return out;
}

// The length of the valid UTF-8 sequence at the start of `text`, 0 when
// none starts there (overlong forms and surrogates are no UTF-8).
std::size_t utf8_length(std::string_view text) {
    // Reads byte 0 without a check, so `text` must not be empty.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = at(0);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    // The range allowed for the second byte. Four lead bytes narrow it: e0 and f0 raise the lower
    // end against overlong forms, ed lowers the upper end against surrogates, and f4 does so
    // against code points past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        // 0x80 to 0xbf are continuation bytes, c0 and c1 could only begin overlong forms, and f5
        // upwards lies past U+10FFFF.
        return 0;
    }
    // The size test has to come first, as it keeps at(1) and the loop below inside a text that
    // ends in mid-character.
    if (text.size() < n || at(1) < lo || at(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (at(i) < 0x80 || at(i) > 0xbf) return 0;
    return n;
}

// One character of `text` (at least one byte) as shown_text shows it.
std::string shown_unit(std::string_view text, std::size_t *used) {
    std::string out;
    const std::size_t n = utf8_length(text);
    const auto b = static_cast<unsigned char>(text[0]);
    // U+0080 to U+009F are encoded as c2 80 to c2 9f. They are valid UTF-8 but still controls, so
    // both bytes are escaped: U+0085 shows as \xc2\x85.
    const bool c1 = n == 2 && b == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
    if (n == 0 || c1 || (n == 1 && (b < 0x20 || b == 0x7f))) {
        *used = c1 ? 2 : 1;
        // A byte that is no UTF-8 is used up alone, so the next call tries again right behind it.
        for (std::size_t i = 0; i < *used; ++i)
            if (!append_named_escape(out, text[i])) append_hex(out, static_cast<unsigned char>(text[i]));
    } else if (b == '\\') {
        *used = 1;
        out = "\\\\";
    } else {
        *used = n;
        out.assign(text.substr(0, n));
    }
    return out;
}

class gbk_decoder {
public:
    gbk_decoder() : cd_(iconv_open("UTF-8", "GBK")) {}
    ~gbk_decoder() {
        if (usable()) iconv_close(cd_);
    }
    gbk_decoder(const gbk_decoder &) = delete;
    gbk_decoder &operator=(const gbk_decoder &) = delete;

    bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::string decode(std::string_view in) {
        std::string out;
        // Room for the usual two bytes in, three bytes out; it is an estimate and no limit.
        out.reserve(in.size() * 3 / 2);
        char *src = const_cast<char *>(in.data());
        std::size_t src_left = in.size();
        while (src_left > 0) {
            char buf[512];
            char *dst = buf;
            std::size_t dst_left = sizeof buf;
            const std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            // Whatever was converted before an error has to go out first, so that the escape of
            // the bad byte lands behind it.
            out.append(buf, static_cast<std::size_t>(dst - buf));
            if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
            // EILSEQ or EINVAL: show the offending byte and decode on behind it.
            append_hex(out, static_cast<unsigned char>(*src));
            ++src;
            --src_left;
            // Returns the descriptor to its initial state, so that the bytes behind the bad one
            // are read afresh.
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string gbk_to_utf8(std::string_view gbk) {
    // Lives until the program exits and serves every call; since it holds conversion state, two
    // calls must not run at once.
    static gbk_decoder decoder;
    if (decoder.usable()) return decoder.decode(gbk);
    // Without the converter, keep ASCII and show the rest as bytes.
    std::string out;
    for (char c : gbk) {
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
        else
            append_hex(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    return escape(text, false);
}

std::string escape_bytes(std::string_view bytes) {
    return escape(bytes, true);
}

// Takes the text one shown_unit at a time; each uses at least one byte, so the loop ends.
std::string shown_text(std::string_view text, std::size_t max) {
    std::string out;
    while (!text.empty()) {
        std::size_t used = 0;
        const std::string unit = shown_unit(text, &used);
        // The test comes before the unit is added, which keeps escapes and characters whole. With
        // `max` 80 and 78 bytes gathered, a four-byte \x1b no longer fits and the result is those
        // 78 bytes plus the ellipsis, whose own three bytes do not count against `max`.
        if (out.size() + unit.size() > max) return out + "\xe2\x80\xa6"; /* … */
        out += unit;
        text.remove_prefix(used);
    }
    return out;
}

bool utf8_to_gbk(std::string_view utf8, std::string *gbk) {
    // Opened anew for each call, so no state is left over from a text that failed half way.
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out;
    char *src = const_cast<char *>(utf8.data());
    std::size_t src_left = utf8.size();
    bool ok = true;
    while (ok && src_left > 0) {
        char buf[512];
        char *dst = buf;
        std::size_t dst_left = sizeof buf;
        const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        // EILSEQ: no UTF-8 or no GBK; EINVAL: a character cut short.
        ok = r != static_cast<std::size_t>(-1) || errno == E2BIG;
    }
    iconv_close(cd);
    // `*gbk` is written only when the whole text converted, so a failure leaves the caller's
    // string as it was. A null `gbk` just asks whether the text can be converted.
    if (ok && gbk) *gbk = std::move(out);
    return ok;
}

const char *format_float(float v, float_chars &buf) {
    // Nine significant digits tell any two floats apart, so the last round needs no success. 0.1f
    // stops at once with "0.1"; 16777216 fails with 6 and 7 digits and reads back with 8. A NaN
    // equals nothing, runs through all rounds and still leaves its text in the buffer.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

std::string float_text(float v) {
    float_chars buf;
    return format_float(v, buf);
}

const char *non_finite_text(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return "";
}

// The key is written as it is, twice for a non-finite value, so it must hold nothing that JSON
// needs escaped.
void append_json_float(std::string &out, std::string_view key, float v) {
    out += '"';
    out += key;
    out += "\":";
    if (std::isfinite(v)) {
        float_chars buf;
        out += format_float(v, buf);
        return;
    }
    out += "null,\"";
    out += key;
    out += "_text\":\"";
    out += non_finite_text(v);
    out += '"';
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    // The string must hold at least one byte.
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = b0 < 0x80                  ? 1
                      : b0 >= 0xc2 && b0 <= 0xdf ? 2
                      : b0 >= 0xe0 && b0 <= 0xef ? 3
                      : b0 >= 0xf0 && b0 <= 0xf4 ? 4
                                                 : 0;
    if (len == 0 || len > s.size()) return 0;
    // A continuation byte has 10 as its top two bits, which the mask 0xc0 singles out.
    for (std::size_t i = 1; i < len; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
    const auto b1 = static_cast<unsigned char>(len > 1 ? s[1] : 0);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((b0 == 0xe0 && b1 < 0xa0) || (b0 == 0xed && b1 > 0x9f) || (b0 == 0xf0 && b1 < 0x90) ||
        (b0 == 0xf4 && b1 > 0x8f))
        return 0;
    return len;
}

}  // namespace

// Each round takes either one whole valid sequence or one bad byte, so three stray bytes give
// three replacement characters and a good character behind them survives.
std::string json_quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t len = utf8_sequence(text);
        const char c = text[0];
        if (len == 0) {
            out += "\uFFFD";
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(text.data(), len);
        }
        text.remove_prefix(len);
    }
    return out + "\"";
}

std::string_view iso8601_time(const timespec &realtime, char (&buf)[iso8601_room]) {
    tm local{};
    localtime_r(&realtime.tv_sec, &local);
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff counts seconds east of UTC. The sign is split off because the hours alone would
    // lose it: an offset of -30 minutes has 0 hours and must still read -00:30.
    const long offset_min = local.tm_gmtoff / 60;
    const long off = offset_min < 0 ? -offset_min : offset_min;
    const int tail =
        std::snprintf(buf + n, sizeof buf - n, ".%03ld%c%02ld:%02ld", realtime.tv_nsec / 1'000'000,
                      offset_min < 0 ? '-' : '+', off / 60, off % 60);
    // snprintf returns the length it wanted to write, not what fitted, so the view is capped at
    // the buffer without its NUL.
    return std::string_view(buf, std::min(n + static_cast<std::size_t>(std::max(tail, 0)), sizeof buf - 1));
}

std::string_view iso8601_now(char (&buf)[iso8601_room]) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return iso8601_time(ts, buf);
}

std::string iso8601_time(const timespec &realtime) {
    char buf[iso8601_room];
    return std::string(iso8601_time(realtime, buf));
}

std::string iso_time(int64_t ms) {
    // Rounds down for times before 1970 too, because tv_nsec must not be negative: -1 ms becomes
    // second -1 and 999 ms, where plain division would give second 0 and -1 ms.
    const int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const timespec ts{static_cast<time_t>(sec), static_cast<long>((ms - sec * 1000) * 1'000'000)};
    return iso8601_time(ts);
}

std::string iso8601_now() {
    char buf[iso8601_room];
    return std::string(iso8601_now(buf));
}

int64_t wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// 12 and 9 give "12 answers, 9 taken"; equal counts give only the first part.
std::string answers_text(uint64_t answers, uint64_t taken) {
    return std::to_string(answers) + (answers == 1 ? " answer" : " answers") +
           (taken == answers ? "" : ", " + std::to_string(taken) + " taken");
}

std::string wait_text(int64_t ms) {
    char buf[32];
    // Each larger unit starts at two of its own, so 90 minutes stay "90 min" and 5 hours become
    // "5.0 h".
    const double s = static_cast<double>(ms) / 1000.0;
    if (s < 120)
        std::snprintf(buf, sizeof buf, "%.0f s", s);
    else if (s < 7200)
        std::snprintf(buf, sizeof buf, "%.0f min", s / 60);
    else if (s < 172800)
        std::snprintf(buf, sizeof buf, "%.1f h", s / 3600);
    else
        std::snprintf(buf, sizeof buf, "%.1f days", s / 86400);
    return buf;
}

// Takes the ids by value, as it sorts them and drops duplicates in place.
std::string id_runs(std::vector<int32_t> ids, std::size_t shown) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string out;
    std::size_t runs = 0, left = 0;
    for (std::size_t begin = 0, end = 0; begin < ids.size(); begin = end) {
        // Widened to 64 bits, since adding 1 to the largest int32_t would overflow.
        for (end = begin + 1; end < ids.size() && int64_t{ids[end]} == int64_t{ids[end - 1]} + 1;) ++end;
        if (runs++ >= shown) {
            // Counts cards, not runs: 101, 103, 104, 105, 200 with `shown` 2 gives "101, 103-105
            // and 1 more card".
            left += end - begin;
            continue;
        }
        out += (out.empty() ? "" : ", ") + std::to_string(ids[begin]);
        // "-7 to -5" reads where "-7--5" would not.
        if (end - begin > 1) out += (ids[begin] < 0 ? " to " : "-") + std::to_string(ids[end - 1]);
    }
    if (left) out += " and " + std::to_string(left) + (left == 1 ? " more card" : " more cards");
    return out;
}

}  // namespace zebhost
