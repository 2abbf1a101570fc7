#include "tools/zebhost/console/journal_stream.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "host/zebsys.h"

namespace zebhost {

bool is_journal_stream(int fd) {
    const char *named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    char rest = 0;
    if (std::sscanf(named, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    // A stream handed on to a child, or redirected elsewhere, keeps the
    // variable but not the inode.
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

const char *journal_priority(int level) {
    switch (level) {
        case ZEB_LOG_DEBUG:
            return "<7>";
        case ZEB_LOG_INFO:
            return "<6>";
        case ZEB_LOG_WARN:
            return "<4>";
        default:
            return "<3>";
    }
}

}  // namespace zebhost
