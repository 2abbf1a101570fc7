// Whether a stream of zebhost's goes to the systemd journal, which stamps
// every line with its own time and reads a line's level from a "<N>" prefix.
#pragma once

namespace zebhost {

// True when `fd` is the stream systemd connected to the journal: the
// device and inode that JOURNAL_STREAM names ("DEV:INO") are the fd's.
bool is_journal_stream(int fd);

// The journal's priority prefix for one of the host's log levels: "<7>"
// for debug, "<6>" info, "<4>" warn, "<3>" error.
const char *journal_priority(int level);

}  // namespace zebhost
