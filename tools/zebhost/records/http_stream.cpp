// Framing by HTTP's rules: lengths, chunks, and a body that runs to the close.
#include "tools/zebhost/records/http_stream.hpp"

#include <strings.h>

#include <algorithm>

#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace zebhost {
namespace {

constexpr std::size_t max_line_bytes = 1024;  // a chunk-size or trailer line
constexpr std::size_t shown_bytes = 40;       // of a stream that is no HTTP

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Calls `each` with the items of a field's comma-separated list, trimmed and
// empty ones left out, until it returns true; true when one did.
template <class F>
bool any_item(std::string_view list, F each) {
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trimmed(list.substr(0, comma));
        if (!item.empty() && each(item)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::string_view last_item(std::string_view list) {
    std::string_view last;
    any_item(list, [&last](std::string_view item) {
        last = item;
        return false;
    });
    return last;
}

// A field that comes on several lines is one list, in their order.
void add_items(std::string &list, std::string_view value) {
    if (!list.empty() && !value.empty()) list += ", ";
    list += value;
}

std::optional<uint64_t> decimal(std::string_view s) {
    s = trimmed(s);
    if (s.empty() || s.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// A chunk-size line: hex digits, optionally followed by extensions.
std::optional<uint64_t> chunk_size_of(std::string_view line) {
    line = trimmed(line.substr(0, line.find(';')));
    if (line.empty() || line.size() > 15) return std::nullopt;
    uint64_t v = 0;
    for (char c : line) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
}

// The body of a chunked message, or nothing when it is not well formed.
std::optional<std::string> dechunked(std::string_view body) {
    std::string out;
    for (;;) {
        const std::size_t eol = body.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        const std::optional<uint64_t> size = chunk_size_of(body.substr(0, eol));
        if (!size) return std::nullopt;
        body.remove_prefix(eol + 2);
        if (*size == 0) return out;
        if (*size > body.size()) return std::nullopt;
        out.append(body.substr(0, *size));
        body.remove_prefix(*size);
        if (body.substr(0, 2) != "\r\n") return std::nullopt;
        body.remove_prefix(2);
    }
}

}  // namespace

bool equal_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool response_head::compressed() const {
    return any_item(content_encoding,
                    [](std::string_view coding) { return !equal_folded(coding, "identity"); });
}

// The last coding decides: a body chunked before another coding runs to the close.
bool response_head::chunked() const {
    return equal_folded(last_item(transfer_encoding), "chunked");
}

std::string_view body_of(std::string_view response, const response_head &head, std::string *scratch) {
    std::string_view body = response.substr(std::min(head.header_bytes, response.size()));
    if (head.content_length && !head.chunked())
        return body.substr(0,
                           static_cast<std::size_t>(std::min<uint64_t>(*head.content_length, body.size())));
    std::optional<std::string> plain = dechunked(body);
    if (!plain) return body;
    *scratch = std::move(*plain);
    return *scratch;
}

response_head parse_head(std::string_view header) {
    response_head head;
    head.header_bytes = header.size();
    head.length_as_plugin_reads = plugin_length_of(header);
    std::size_t eol = header.find('\n');
    const std::string_view status_line = trimmed(header.substr(0, eol));
    const std::size_t blank = status_line.find(' ');
    head.version = std::string(status_line.substr(0, blank));
    if (blank != std::string_view::npos) {
        const std::string_view rest = status_line.substr(blank + 1);
        if (auto code = decimal(rest.substr(0, rest.find(' '))); code && *code < 1000)
            head.status = static_cast<int>(*code);
    }
    while (eol != std::string_view::npos) {
        header.remove_prefix(eol + 1);
        eol = header.find('\n');
        const std::string_view line = header.substr(0, eol);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equal_folded(name, "Content-Encoding"))
            add_items(head.content_encoding, value);
        else if (equal_folded(name, "Transfer-Encoding"))
            add_items(head.transfer_encoding, value);
        else if (equal_folded(name, "Content-Length"))
            head.content_length = decimal(value);
        else if (equal_folded(name, "Connection") &&
                 any_item(value, [](std::string_view option) { return equal_folded(option, "close"); }))
            head.connection_close = true;
        else if (equal_folded(name, "Location") && head.location.empty())
            head.location = std::string(value);
    }
    return head;
}

const stream_facts &response_stream::take(std::string_view bytes) {
    steps_used_ = 0;
    facts_.not_http = {};
    facts_.biggest_response = 0;
    facts_.cut = false;
    facts_.cut_bytes = 0;
    while (!bytes.empty()) {
        std::size_t used = bytes.size();
        if (phase_ == phase::head) {
            used = take_head(bytes);
        } else if (phase_ != phase::lost && phase_ != phase::body_to_close) {
            used = take_body(bytes);
        } else {
            if (phase_ == phase::body_to_close) keep_body(bytes);
            response_bytes_ += used;
        }
        bytes.remove_prefix(used);
    }
    facts_.biggest_response = std::max(facts_.biggest_response, response_bytes_);
    facts_.steps = {steps_.data(), steps_used_};
    return facts_;
}

framing_step &response_stream::next_step() {
    if (steps_used_ == steps_.size()) steps_.emplace_back();
    return steps_[steps_used_++];
}

void response_stream::keep_body(std::string_view bytes) {
    if (!body_open_) return;
    open_body_.append(bytes.substr(0, framing_step::shown_body_bytes - open_body_.size()));
    if (open_body_.size() == framing_step::shown_body_bytes) body_known();
}

void response_stream::body_known(bool cut) {
    body_open_ = false;
    framing_step &step = next_step();
    step.body_known = true;
    step.cut = cut;
    step.head = open_head_;
    step.header.clear();
    step.body_start.swap(open_body_);
    open_body_.clear();
}

void response_stream::end_response() {
    if (body_open_) body_known();
    facts_.biggest_response = std::max(facts_.biggest_response, response_bytes_);
    phase_ = phase::head;
    response_bytes_ = 0;
}

const stream_facts &response_stream::close() {
    steps_used_ = 0;
    facts_.not_http = {};
    facts_.biggest_response = 0;
    facts_.cut = in_response() && phase_ != phase::body_to_close && phase_ != phase::lost;
    facts_.cut_bytes = facts_.cut ? response_bytes_ : 0;
    if (body_open_) body_known(facts_.cut);
    phase_ = phase::head;
    head_.clear();
    remaining_ = 0;
    response_bytes_ = 0;
    not_http_seen_ = false;
    facts_.steps = {steps_.data(), steps_used_};
    return facts_;
}

std::size_t response_stream::take_head(std::string_view bytes) {
    const std::size_t before = head_.size();
    const std::size_t room = max_header_bytes - before;
    head_.append(bytes.substr(0, room));
    constexpr std::string_view http = "HTTP/";
    const std::size_t compared = std::min(head_.size(), http.size());
    if (!equal_folded(std::string_view(head_).substr(0, compared), http.substr(0, compared))) {
        if (!not_http_seen_) {
            not_http_seen_ = true;
            not_http_ = head_.substr(0, shown_bytes);
            facts_.not_http = not_http_;
        }
        head_.clear();
        phase_ = phase::lost;
        response_bytes_ += bytes.size();
        return bytes.size();
    }
    const std::size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        if (head_.size() >= max_header_bytes) phase_ = phase::lost;
        const std::size_t used = std::min(bytes.size(), room);
        response_bytes_ += used;
        return used;
    }
    const std::size_t header_len = end + 4;
    const std::size_t used = header_len - before;
    framing_step &step = next_step();
    step.body_known = false;
    step.cut = false;
    step.header.assign(head_, 0, header_len);
    step.head = parse_head(step.header);
    step.body_start.clear();
    head_.clear();
    response_bytes_ += used;
    open_head_ = step.head;
    open_body_.clear();
    body_open_ = true;
    start_body(step.head);
    return used;
}

void response_stream::start_body(const response_head &head) {
    const bool no_body =
        (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
    if (no_body) {
        end_response();
    } else if (head.chunked()) {
        phase_ = phase::chunk_size;
    } else if (head.content_length) {
        remaining_ = *head.content_length;
        phase_ = phase::body_length;
        if (remaining_ == 0) end_response();
    } else {
        phase_ = phase::body_to_close;
    }
}

std::size_t response_stream::take_body(std::string_view bytes) {
    std::size_t used = 0;
    if (phase_ == phase::body_length || phase_ == phase::chunk_data) {
        used = static_cast<std::size_t>(std::min<uint64_t>(remaining_, bytes.size()));
        keep_body(bytes.substr(0, used));
        remaining_ -= used;
        response_bytes_ += used;
        if (remaining_ == 0) {
            if (phase_ == phase::body_length) {
                end_response();
            } else {
                phase_ = phase::chunk_data_end;
            }
        }
        return used;
    }
    // The other phases read one line up to its LF.
    const std::size_t lf = bytes.find('\n');
    used = lf == std::string_view::npos ? bytes.size() : lf + 1;
    response_bytes_ += used;
    // One byte past the limit shows a line too long, in one read as in many.
    head_.append(bytes.substr(0, std::min(used, max_line_bytes + 1)));
    if (head_.size() > max_line_bytes) {
        phase_ = phase::lost;
        head_.clear();
        return used;
    }
    if (lf == std::string_view::npos) return used;
    const std::string line(trimmed(std::string_view(head_).substr(0, head_.size() - 1)));
    head_.clear();
    if (phase_ == phase::chunk_size) {
        const std::optional<uint64_t> size = chunk_size_of(line);
        if (!size) {
            phase_ = phase::lost;
        } else if (*size == 0) {
            phase_ = phase::trailer;
        } else {
            remaining_ = *size;
            phase_ = phase::chunk_data;
        }
    } else if (phase_ == phase::chunk_data_end) {
        phase_ = phase::chunk_size;
    } else if (line.empty()) {  // the trailer's blank line ends the response
        end_response();
    }
    return used;
}

}  // namespace zebhost
