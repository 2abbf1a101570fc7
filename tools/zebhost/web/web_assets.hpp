// The floor view's page, style and script, embedded into zebhost when it is
// built (from tools/zebhost/web/ by cmake/embed_files.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace zebhost {

struct embedded_file {
    const char *url;   // the path it is served at
    const char *type;  // its Content-Type
    std::string_view bytes;
};

extern const embedded_file embedded_files[];
extern const std::size_t embedded_file_count;

}  // namespace zebhost
