// Request builder: the text of a GET request with the fixed header
// lines, assembled directly in the caller's buffer. Nothing is allocated and
// nothing is written into `out` before the whole text is known to fit.
#include "http/request.h"

#include <cstring>

#include "instance/channel_state.h"

namespace {

// The fixed pieces of the request, byte for byte as peers expect them.
constexpr char method[] = "GET ";
constexpr char line_2_4[] =
    "Accept: */*\r\n"
    "Accept-Language: zh-Hans-CN, zh-Hans; q=0.8, en-US; q=0.5, en; q=0.3\r\n"
    "Connect: keep-alive\r\n";
constexpr char content_length[] = "Content-Length: ";
constexpr char content_type[] = "Content-Type:application/json; charset=UTF-8\r\n";
constexpr char host_name[] = "Host: ";
constexpr char user_agent_name[] = "User-Agent: ";
constexpr char line_9[] = "Accept-Encoding:gzip,deflate\r\n\r\n";
constexpr char crlf[] = "\r\n";

template <size_t n>
constexpr int64_t size_of(const char (&)[n]) {
    return static_cast<int64_t>(n - 1);
}

// Bounds of the line areas in which each formatted line is formed.
constexpr int64_t request_line_max = 255;
constexpr int64_t host_line_max = 255;
constexpr int64_t content_length_line_max = 49;
constexpr int64_t user_agent_line_max = 49;
constexpr int64_t size_rule_margin = 200;

const char position_path[] = "/position_sdk/ModularNowInfo/NowInfo/getStaticList";
constexpr int32_t position_path_len = 50;
static_assert(sizeof position_path - 1 == position_path_len, "the position path has 50 characters");

// The refusal trace. Its %s is a short reason (which rule refused), never the
// caller's texts: those may be missing or unterminated exactly when refused.
int32_t refuse(const char *reason) {
    zeb_log_debug("11111 %s\n", reason);
    return 0;
}

// Writes `value` as a signed decimal number into `digits` (room for 11
// characters); returns the count written. No terminator.
int32_t format_decimal(int32_t value, char *digits) {
    char reversed[10];
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int32_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0u);
    int32_t out = 0;
    if (value < 0) digits[out++] = '-';
    while (n > 0) digits[out++] = reversed[--n];
    return out;
}

// Length of the text in a fixed-size field of http_settings, or -1 when the
// field holds no terminator.
template <size_t n>
int64_t field_length(const char (&field)[n]) {
    const size_t len = strnlen(field, n);
    return len == n ? -1 : static_cast<int64_t>(len);
}

// The lengths of a request's variable parts, all checked before anything is written.
struct request_parts {
    int64_t path;
    int64_t version;
    int64_t host;
    int64_t user_agent;
    char length_digits[11];
    int64_t length;
    int64_t body;

    int64_t total() const {
        return size_of(method) + path + 1 + version + size_of(crlf) + size_of(line_2_4) +
               size_of(content_length) + length + size_of(crlf) + size_of(content_type) + size_of(host_name) +
               host + size_of(crlf) + size_of(user_agent_name) + user_agent + size_of(crlf) +
               size_of(line_9) + body;
    }
};

// The size rule of post: `body_len` + `path_len` + 200 >= `capacity`, in signed
// 32-bit arithmetic. The sum is formed in 64 bits and then wrapped to 32 bits
// as the 32-bit addition would wrap, so no signed overflow can occur.
bool breaks_size_rule(int32_t body_len, int32_t path_len, int32_t capacity) {
    const int64_t sum = static_cast<int64_t>(body_len) + path_len + size_rule_margin;
    const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
    return wrapped >= capacity;
}

// Measures the parts of the request and checks the limits and the fit.
// Every text is measured with a bound, so no read runs past what may matter.
const char *measure(const http_settings &s, const char *body, int32_t body_len, const char *path,
                    int32_t capacity, request_parts &parts) {
    if (!path) return "post: no path";
    if (body_len != 0 && !body) return "post: no body";
    parts.version = field_length(s.http_version);
    parts.host = field_length(s.host);
    parts.user_agent = field_length(s.user_agent);
    if (parts.version < 0 || parts.host < 0 || parts.user_agent < 0) return "post: unterminated http setting";
    parts.path = static_cast<int64_t>(strnlen(path, request_line_max));
    if (size_of(method) + parts.path + 1 + parts.version + size_of(crlf) > request_line_max)
        return "post: request line too long";
    if (size_of(host_name) + parts.host + size_of(crlf) > host_line_max) return "post: host line too long";
    parts.length = format_decimal(body_len, parts.length_digits);
    if (size_of(content_length) + parts.length + size_of(crlf) > content_length_line_max)
        return "post: content-length line too long";
    if (size_of(user_agent_name) + parts.user_agent + size_of(crlf) > user_agent_line_max)
        return "post: user-agent line too long";
    parts.body = 0;
    if (parts.total() + 1 > capacity) return "post: request does not fit";
    // capacity is now positive, and a body of `capacity` bytes or more can never
    // fit: the body is measured no further than that.
    if (body_len != 0) parts.body = static_cast<int64_t>(strnlen(body, static_cast<size_t>(capacity)));
    if (parts.total() + 1 > capacity) return "post: request does not fit";
    return nullptr;
}

char *put(char *at, const char *text, int64_t n) {
    memcpy(at, text, static_cast<size_t>(n));
    return at + n;
}

char *write_request(const http_settings &s, const char *body, const char *path, const request_parts &p,
                    char *at) {
    at = put(at, method, size_of(method));
    at = put(at, path, p.path);
    at = put(at, " ", 1);
    at = put(at, s.http_version, p.version);
    at = put(at, crlf, size_of(crlf));
    at = put(at, line_2_4, size_of(line_2_4));
    at = put(at, content_length, size_of(content_length));
    at = put(at, p.length_digits, p.length);
    at = put(at, crlf, size_of(crlf));
    at = put(at, content_type, size_of(content_type));
    at = put(at, host_name, size_of(host_name));
    at = put(at, s.host, p.host);
    at = put(at, crlf, size_of(crlf));
    at = put(at, user_agent_name, size_of(user_agent_name));
    at = put(at, s.user_agent, p.user_agent);
    at = put(at, crlf, size_of(crlf));
    at = put(at, line_9, size_of(line_9));
    if (p.body != 0) at = put(at, body, p.body);
    *at = '\0';
    return at;
}

}  // namespace

extern "C" {

int32_t post(const http_settings *settings, const char *body, int32_t body_len, const char *path,
             int32_t path_len, char *out, int32_t capacity) {
    if (!settings) return refuse("post: no http settings");
    if (!out) return refuse("post: no output buffer");
    if (breaks_size_rule(body_len, path_len, capacity)) return refuse("post: size rule");
    request_parts parts{};
    if (const char *reason = measure(*settings, body, body_len, path, capacity, parts)) return refuse(reason);
    return static_cast<int32_t>(write_request(*settings, body, path, parts, out) - out);
}

int32_t tx_request_cardinfo(channel_state *state, char *out, int32_t capacity) {
    if (!state) return 0;
    post(&state->http, nullptr, 0, position_path, position_path_len, out, capacity);
    // The length of what `out` holds now, refused or not; never read past capacity.
    if (!out || capacity <= 0) return 0;
    return static_cast<int32_t>(strnlen(out, static_cast<size_t>(capacity)));
}

}  // extern "C"
