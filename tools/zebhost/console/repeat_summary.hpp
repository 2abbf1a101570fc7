// Keeps an event that repeats fast (a server that closes every connection
// at once) from flooding the log: the first line of a kind is shown, its
// repeats are counted and shown as one summary line per window.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zebhost {

struct summary_line {
    int level;
    std::string text;
};

class repeat_summary {
public:
    using clock = std::chrono::steady_clock;

    explicit repeat_summary(std::chrono::milliseconds window = std::chrono::seconds(10)) : window_(window) {}

    // An event of `kind`, the full text of its line. The line to show now
    // (the first of the kind, or a summary when due() was not asked in
    // time), or nothing when it is only counted.
    std::vector<summary_line> event(int level, const std::string &kind, clock::time_point now);
    // "KIND N times in the last S s" for every kind with repeats counted
    // whose window has passed; the window starts again with each line shown.
    std::vector<summary_line> due(clock::time_point now);

private:
    struct entry {
        clock::time_point shown_at;
        uint64_t count = 0;  // repeats since shown_at
        int level = 0;       // of the last repeat
    };
    summary_line summarise(const std::string &kind, entry &e, clock::time_point now);

    std::chrono::milliseconds window_;
    std::map<std::string, entry> kinds_;
};

}  // namespace zebhost
