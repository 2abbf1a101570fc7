/*
 * Judges a request's head from the bytes received so far: unfinished, fit to pass, or refused with
 * a status and reason, which it can also turn into a complete answer. The request line is checked
 * first, then each header field, and one record carries the field count and the duplicates seen
 * from field to field until the blank line settles the verdict. Nothing is kept between calls, so
 * a caller that got more bytes passes the head again from its first byte. Size limits are tested
 * on unfinished lines too, so endless input ends in a refusal instead of staying incomplete.
 */
#include "tools/zebhost/web/request_head.hpp"

#include <algorithm>

#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

using kind = head_verdict::kind;

// Setting bit 0x20 turns an upper-case letter into its lower-case one ('A' 0x41 becomes 0x61), so
// one range test covers both cases. Bytes from 0x80 up stay above 'z' and are no token characters.
bool token_char(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return true;
    if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

bool token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return token_char(c); });
}

// A byte no header value or request target may hold: a tab is the one
// control byte a value may carry.
bool control_byte(unsigned char ch) {
    // The parameter must be unsigned: where char is signed, a byte from 0x80 up would be negative
    // and count as below 0x20.
    return (ch < 0x20 && ch != '\t') || ch == 0x7f;
}

// The fold is exact for letters only; it would also take '^' for '~'. That does no harm for the
// two names compared here, made of letters and a hyphen, as long as token() has already passed the
// other side.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

head_verdict refused(unsigned status, std::string reason, bool head_method) {
    head_verdict v;
    v.what = kind::refuse;
    v.status = status;
    v.reason = std::move(reason);
    v.head_method = head_method;
    return v;
}

// One line of `bytes` from `at`: its text without the line end, and where
// the next begins; npos when the line end has not come yet. A line ends in
// CRLF, or in LF alone as some tools write it.
struct line {
    std::string_view text;
    std::size_t next = std::string_view::npos;
};
line line_at(std::string_view bytes, std::size_t at) {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) return {};
    std::size_t end = lf;
    // Without `end > at`, an empty line would look at a byte of the line before. One CR at most is
    // taken off; a second stays in the text and is refused there as a control byte or a malformed
    // line.
    if (end > at && bytes[end - 1] == '\r') --end;
    return {bytes.substr(at, end - at), lf + 1};
}

std::size_t query_parameters(std::string_view target) {
    const std::size_t mark = target.find('?');
    // A bare "?" at the end counts as no parameters. Otherwise it is the ampersands plus one,
    // empty pieces included: "/a?x=1&y=2" gives 2, and so does "/a?&".
    if (mark == std::string_view::npos || mark + 1 == target.size()) return 0;
    return static_cast<std::size_t>(std::count(target.begin() + mark + 1, target.end(), '&')) + 1;
}

// `head_method` is set as soon as the method is split off, so that every later refusal, those of
// header fields included, knows whether to leave out the body.
head_verdict screen_request_line(std::string_view text, bool *head_method) {
    const std::size_t sp1 = text.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : text.find(' ', sp1 + 1);
    // Exactly two spaces are taken, so a target with a raw space in it is refused rather than cut
    // at a guess.
    if (sp2 == std::string_view::npos || text.find(' ', sp2 + 1) != std::string_view::npos)
        return refused(400, "bad request: the request line is not METHOD PATH HTTP/1.1", false);
    const std::string_view method = text.substr(0, sp1);
    const std::string_view target = text.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = text.substr(sp2 + 1);
    *head_method = method == "HEAD";
    if (!token(method)) return refused(400, "bad request: the method is not a word", *head_method);
    if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) { return control_byte(c); }))
        return refused(400, "bad request: the path is empty or holds a control byte", *head_method);
    // The prefix decides between the two refusals: "FTP/1.1" is a malformed line and gets 400,
    // "HTTP/2.0" is a well-formed version not spoken here and gets 505.
    if (version.rfind("HTTP/", 0) != 0)
        return refused(400, "bad request: the request line does not end in HTTP/1.1", *head_method);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refused(505, "HTTP version not supported: only HTTP/1.1 and HTTP/1.0", *head_method);
    if (query_parameters(target) > web_query_parameter_limit)
        return refused(400,
                       "bad request: a query of at most " + std::to_string(web_query_parameter_limit) +
                           " parameters is taken",
                       *head_method);
    // This pass is provisional: the caller returns it only once the blank line is reached with no
    // field refused.
    head_verdict v;
    v.what = kind::pass;
    v.head_method = *head_method;
    return v;
}

// What a header field may not be; the field counts are kept in `seen`.
struct fields_seen {
    std::size_t fields = 0;
    bool host = false;
    bool content_length = false;
};
// The longest Content-Length taken: 18 digits never overflow a 64-bit count.
constexpr std::size_t content_length_digits = 18;

struct fault {
    unsigned status = 0;  // 0: none
    std::string text;
};
fault bad(std::string text) {
    return {400, "bad request: " + std::move(text)};
}
fault field_fault(std::string_view text, fields_seen &seen) {
    // front() needs a line that is not empty; the caller has returned on the blank line before it
    // gets here.
    if (text.front() == ' ' || text.front() == '\t') return bad("a header line folded onto the one before");
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return bad("a header line without a colon");
    const std::string_view name = text.substr(0, colon);
    // A space before the colon, as in "Host : a", fails here too, as does an empty name.
    if (!token(name))
        return bad("a header name \"" + shown_text(name) + "\" that is not a word before its colon");
    const std::string_view value = text.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), [](char c) { return control_byte(c); }))
        return bad("a control byte in the value of " + std::string(name));
    ++seen.fields;
    if (same_name(name, "host")) {
        // A second one is refused even when its value is the same, so no later reader has to
        // choose between them.
        if (seen.host) return bad("two Host headers");
        seen.host = true;
    }
    if (same_name(name, "content-length")) {
        if (seen.content_length) return bad("two Content-Length headers");
        seen.content_length = true;
        const std::string_view digits = trimmed(value);
        // all_of() is true of an empty range, so emptiness needs its own test. Signs and lists
        // such as "+5" or "5, 5" fail on their first character that is no digit.
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return bad("a Content-Length that is not a number");
        // Digits are counted, not the value, so leading zeros count as well.
        if (digits.size() > content_length_digits)
            return {413, "content too large: a Content-Length of more than " +
                             std::to_string(content_length_digits) + " digits"};
    }
    return {};
}

}  // namespace

head_verdict screen_request_head(std::string_view bytes) {
    // At most four bytes, two CRLF pairs, are skipped. They do not count towards the request
    // line's limit, but do towards the whole head's, which is measured from byte 0.
    std::size_t at = 0;
    // A line break or two before the request line is left over from a request before.
    while (at < bytes.size() && at < 4 && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
    const line first = line_at(bytes, at);
    // The line end counts: 8192 bytes with it pass, 8193 do not. The line is not yet split here,
    // so HEAD is recognised from the raw bytes.
    if (first.next == std::string_view::npos ? bytes.size() - at > web_request_line_limit
                                             : first.next - at > web_request_line_limit)
        return refused(414,
                       "URI too long: the request line has more than " +
                           std::to_string(web_request_line_limit) + " bytes",
                       bytes.substr(at).rfind("HEAD ", 0) == 0);
    if (first.next == std::string_view::npos) return {};
    bool head_method = false;
    head_verdict verdict = screen_request_line(first.text, &head_method);
    // A bad request line is refused at once, without waiting for the header.
    if (verdict.what == kind::refuse) return verdict;
    const auto too_large = [&](std::string why) { return refused(431, std::move(why), head_method); };
    const std::string head_too_large =
        "request header fields too large: the request line and header have more than " +
        std::to_string(web_head_limit) + " bytes";
    fields_seen seen;
    for (line l = line_at(bytes, first.next);; l = line_at(bytes, l.next)) {
        // With no line end yet, all the bytes belong to the head. The caller peeks at one byte
        // more than the limit, so a full buffer without a blank line lands in the refusal and
        // never waits for good.
        if (l.next == std::string_view::npos)
            return bytes.size() > web_head_limit ? too_large(head_too_large) : head_verdict{};
        // Tested before the blank line, so that its bytes count too; whatever follows the head
        // does not.
        if (l.next > web_head_limit) return too_large(head_too_large);
        if (l.text.empty()) return verdict;
        fault f = field_fault(l.text, seen);
        if (f.status) return refused(f.status, std::move(f.text), head_method);
        // The field is checked before it is counted against the limit, so a malformed 101st field
        // gets its own fault, not 431.
        if (seen.fields > web_field_limit)
            return too_large("request header fields too large: more than " + std::to_string(web_field_limit) +
                             " header fields");
    }
}

// Meant for refusals only. A new refusal status needs its phrase added here, or it goes out as
// "Bad Request".
std::string refusal_answer(const head_verdict &v) {
    const char *phrase = v.status == 413   ? "Content Too Large"
                         : v.status == 414 ? "URI Too Long"
                         : v.status == 431 ? "Request Header Fields Too Large"
                         : v.status == 505 ? "HTTP Version Not Supported"
                                           : "Bad Request";
    const std::string body = v.reason + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(v.status) + " " + phrase +
                      "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    // Content-Length above still gives the body's size for a HEAD, as a HEAD's header describes
    // the body it leaves out.
    if (!v.head_method) out += body;
    return out;
}

}  // namespace zebhost
