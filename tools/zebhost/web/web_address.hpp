// The addresses the floor view and the metrics listen on and answer to:
// --web and --metrics, --web-host, and the Host headers of requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zebhost::web_names {

// An IPv4 or IPv6 address in numbers.
bool numeric_address(const std::string &host);
// An IPv6 address in brackets, as a URL writes it; others as they are.
std::string bracketed(const std::string &host);
// 0 to 65535 in at most five digits.
std::optional<uint16_t> port_number(std::string_view text);
std::string lower(std::string_view text);
// The name part of a Host header: without its port, brackets or a final dot.
std::string host_name_of(std::string_view host);
// An address that listens on every address of its family.
bool wildcard_address(const std::string &host);

}  // namespace zebhost::web_names
