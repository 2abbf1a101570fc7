// A recording compressed as gzip: zlib is on every gateway, and gunzip and
// zcat on every engineer's laptop. The writer closes each batch of lines
// with a sync point, so a file cut after any batch (a full disk, a kill)
// still reads to its last whole line; the reader says when a file was cut.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zebhost::recording {

// True for bytes that begin as a gzip stream does.
bool looks_gzipped(std::string_view bytes);

class gzip_writer {
public:
    gzip_writer();
    ~gzip_writer();
    gzip_writer(const gzip_writer &) = delete;
    gzip_writer &operator=(const gzip_writer &) = delete;

    // `out` gets `lines` compressed, ending at a point from which everything
    // before reads back; with `last`, the stream's end as well.
    void compress(std::string_view lines, std::string &out, bool last = false);

private:
    struct state;
    std::unique_ptr<state> z_;
};

class gzip_reader {
public:
    gzip_reader();
    ~gzip_reader();
    gzip_reader(const gzip_reader &) = delete;
    gzip_reader &operator=(const gzip_reader &) = delete;

    // Decompresses the next of the file's bytes into `out` (replacing what it
    // held); false with `why` for bytes that are no gzip stream.
    bool take(std::string_view bytes, std::string &out, std::string &why);
    // After the last bytes: whether the stream ended as a writer ends it.
    bool ended() const { return ended_; }

private:
    struct state;
    std::unique_ptr<state> z_;
    bool ended_ = false;
    uint64_t read_ = 0;
};

}  // namespace zebhost::recording
