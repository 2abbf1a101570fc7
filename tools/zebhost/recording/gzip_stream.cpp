#include "tools/zebhost/recording/gzip_stream.hpp"

#include <zlib.h>

#include <new>

namespace zebhost::recording {
namespace {

// 15 window bits plus 16: the gzip header and trailer rather than zlib's own.
constexpr int gzip_bits = 15 + 16;

// Level 1: a tenth larger than level 3 and a fifth less CPU at 2500 cards
// (recording_bench), which a gateway's core has little of to spare.
constexpr int level = 1;

}  // namespace

bool looks_gzipped(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

struct gzip_writer::state {
    z_stream z{};
};

gzip_writer::gzip_writer() : z_(std::make_unique<state>()) {
    if (deflateInit2(&z_->z, level, Z_DEFLATED, gzip_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
}

gzip_writer::~gzip_writer() {
    deflateEnd(&z_->z);
}

void gzip_writer::compress(std::string_view lines, std::string &out, bool last) {
    out.clear();
    z_stream &z = z_->z;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(lines.data()));
    z.avail_in = static_cast<uInt>(lines.size());
    // A sync point ends every batch: what was written reads back without
    // what follows.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const std::size_t at = out.size();
        out.resize(at + deflateBound(&z, z.avail_in) + 64);
        z.next_out = reinterpret_cast<Bytef *>(out.data() + at);
        z.avail_out = static_cast<uInt>(out.size() - at);
        const int rc = deflate(&z, flush);
        const bool room_left = z.avail_out != 0;
        out.resize(out.size() - z.avail_out);
        // Room left over: the flush is complete.
        if (last ? rc == Z_STREAM_END : room_left) break;
        if (rc == Z_STREAM_ERROR) break;
    }
}

struct gzip_reader::state {
    z_stream z{};
};

gzip_reader::gzip_reader() : z_(std::make_unique<state>()) {
    if (inflateInit2(&z_->z, gzip_bits) != Z_OK) throw std::bad_alloc();
}

gzip_reader::~gzip_reader() {
    inflateEnd(&z_->z);
}

bool gzip_reader::take(std::string_view bytes, std::string &out, std::string &why) {
    out.clear();
    z_stream &z = z_->z;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    while (z.avail_in > 0) {
        if (ended_) {
            // gzip allows members one after another (cat a.gz b.gz).
            if (inflateReset(&z) != Z_OK) break;
            ended_ = false;
        }
        const std::size_t at = out.size();
        out.resize(at + 4 * static_cast<std::size_t>(z.avail_in) + 65536);
        z.next_out = reinterpret_cast<Bytef *>(out.data() + at);
        z.avail_out = static_cast<uInt>(out.size() - at);
        const uInt before = z.avail_in;
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        read_ += before - z.avail_in;
        if (rc == Z_STREAM_END) {
            ended_ = true;
            continue;
        }
        if (rc == Z_OK) continue;
        // No progress at all, with room for it: nothing more to make of these bytes.
        if (rc == Z_BUF_ERROR && before == z.avail_in) break;
        if (rc == Z_BUF_ERROR) continue;
        why = "the compressed recording is damaged at byte " + std::to_string(read_) + " (" +
              (z.msg ? z.msg : "not gzip") + ")";
        return false;
    }
    return true;
}

}  // namespace zebhost::recording
