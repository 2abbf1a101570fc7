#include "tools/zebhost/recording/line_file.hpp"

#include <unistd.h>

#include <cerrno>

namespace zebhost {

line_file::line_file(int fd) : fd_(fd) {
    const off_t end = fd_ >= 0 ? ::lseek(fd_, 0, SEEK_END) : -1;
    whole_ = end > 0 ? end : 0;
}

line_file::~line_file() {
    if (fd_ >= 0) ::close(fd_);
}

int line_file::write_all(std::string_view bytes, std::size_t &done) {
    done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int line_file::write(std::string_view lines) {
    if (fd_ < 0) return EBADF;
    std::size_t done = 0;
    if (const int error = write_all(lines, done)) {
        // What went out of the last line, whole or not, is taken back.
        const std::size_t last = lines.substr(0, done).rfind('\n');
        return fail(error, whole_ + static_cast<off_t>(last == std::string_view::npos ? 0 : last + 1));
    }
    whole_ += static_cast<off_t>(lines.size());
    return 0;
}

int line_file::write_block(std::string_view block) {
    if (fd_ < 0) return EBADF;
    std::size_t done = 0;
    if (const int error = write_all(block, done)) return fail(error, whole_);
    whole_ += static_cast<off_t>(block.size());
    return 0;
}

int line_file::sync() {
    if (fd_ < 0) return EBADF;
    if (::fdatasync(fd_) == 0) return 0;
    return fail(errno, whole_);
}

int line_file::fail(int error, off_t keep) {
    // A file that cannot even be cut keeps what it has; a reader of it is
    // told of a cut last line.
    (void)!::ftruncate(fd_, keep);
    ::close(fd_);
    fd_ = -1;
    return error;
}

}  // namespace zebhost
