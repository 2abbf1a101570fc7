// One line on stderr per request served.
#pragma once

#include <cstddef>
#include <string_view>

namespace uwb_sim {

// body_bytes counts the body bytes put on the wire, chunk framing not included.
void log_request(std::string_view method, std::string_view path, int status, std::size_t body_bytes,
                 std::string_view fault);

}  // namespace uwb_sim
