// A gzip file as zlib's own reader reads it, as far as it goes: a test's
// check on the recorder's compressed stream that shares none of its code.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace uwb_test {

inline std::string gunzipped(const std::string &path) {
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    if (!in) return text;
    char block[65536];
    for (int n; (n = gzread(in, block, sizeof block)) > 0;) text.append(block, static_cast<std::size_t>(n));
    gzclose(in);
    return text;
}

}  // namespace uwb_test
