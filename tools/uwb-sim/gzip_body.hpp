// gzip framing (RFC 1952) of a response body, for servers that compress.
#pragma once

#include <string>
#include <string_view>

namespace uwb_sim {

std::string gzip_compress(std::string_view data);

}  // namespace uwb_sim
