/*
 * Compresses a whole buffer into gzip format with a single deflate call and throws
 * std::runtime_error when zlib fails.
 */
#include "gzip_body.hpp"

#include <zlib.h>

#include <stdexcept>

namespace uwb_sim {

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    // 15 window bits plus 16 asks zlib for the gzip header and trailer instead of zlib's own.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the worst-case size for the settings made above, so one Z_FINISH call has
    // room to complete.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto produced = zs.total_out;
    deflateEnd(&zs);
    // Checked only after deflateEnd, so the stream's memory is released on the throwing path too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(produced);
    return out;
}

}  // namespace uwb_sim
