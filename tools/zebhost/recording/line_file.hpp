// A file that holds whole lines only: what is handed to it is whole lines,
// and when a write fails part way (a disk that fills, a quota) the file is
// cut back to the end of the last whole line it took and closed. A reader
// of the file never meets half a line, whatever stopped the writing.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace zebhost {

class line_file {
public:
    // Takes `fd` (open for writing, at its end) and closes it in the end.
    explicit line_file(int fd);
    ~line_file();
    line_file(const line_file &) = delete;
    line_file &operator=(const line_file &) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Writes `lines`, each ending in '\n': 0 once all are written, else the
    // errno of the failure, the file ending at its last whole line, closed.
    int write(std::string_view lines);
    // Writes `block` (whole lines compressed) all or nothing: on a failure
    // the file ends where it did before, closed.
    int write_block(std::string_view block);
    // Puts what was written on the disk itself: 0, or the errno (closed then).
    int sync();

private:
    // Writes all of `bytes`; on a failure, the errno, `done` the bytes out.
    int write_all(std::string_view bytes, std::size_t &done);
    int fail(int error, off_t keep);

    int fd_;
    off_t whole_ = 0;  // the file's length at its last whole line
};

}  // namespace zebhost
