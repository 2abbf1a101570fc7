// A request's head (its request line and header), checked in the bytes as
// they came, before the HTTP server reads them: what passes fits the
// server's memory and means one thing; what does not is refused here with a
// status line and a reason, never with a silent close.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zebhost {

// The request line, its line end included; beyond it 414.
constexpr std::size_t web_request_line_limit = 8 * 1024;
// The whole head: request line, header fields and the blank line; beyond it 431.
constexpr std::size_t web_head_limit = 16 * 1024;
// Header fields in one request; one more is 431.
constexpr std::size_t web_field_limit = 100;
// Parameters of a query (`a=1&b=2` is two); one more is 400.
constexpr std::size_t web_query_parameter_limit = 100;

struct head_verdict {
    enum class kind { incomplete, pass, refuse };
    kind what = kind::incomplete;
    unsigned status = 0;       // refuse: 400, 413, 414, 431 or 505
    std::string reason;        // refuse: the answer's text, one line
    bool head_method = false;  // the request is a HEAD: its answer has no body
};

// `bytes` is what has come so far on a new connection.
head_verdict screen_request_head(std::string_view bytes);

// The whole answer to a refused head: its status line, each header once,
// the reason as its body unless the request was a HEAD. The connection
// closes after it.
std::string refusal_answer(const head_verdict &v);

}  // namespace zebhost
