// Counting repeated events and summarising them once per window.
#include "tools/zebhost/console/repeat_summary.hpp"

namespace zebhost {

std::vector<summary_line> repeat_summary::event(int level, const std::string &kind, clock::time_point now) {
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
        kinds_.emplace(kind, entry{now, 0, level});
        return {{level, kind}};
    }
    entry &e = it->second;
    if (now - e.shown_at < window_) {
        ++e.count;
        e.level = level;
        return {};
    }
    if (e.count == 0) {
        e.shown_at = now;
        return {{level, kind}};
    }
    // A summary was due and not asked for: this event joins it.
    ++e.count;
    e.level = level;
    return {summarise(kind, e, now)};
}

std::vector<summary_line> repeat_summary::due(clock::time_point now) {
    std::vector<summary_line> lines;
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        entry &e = it->second;
        if (now - e.shown_at < window_) {
            ++it;
        } else if (e.count > 0) {
            lines.push_back(summarise(it->first, e, now));
            ++it;
        } else {
            // Quiet for a whole window: its next event is shown in full.
            it = kinds_.erase(it);
        }
    }
    return lines;
}

summary_line repeat_summary::summarise(const std::string &kind, entry &e, clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - e.shown_at).count();
    summary_line line{e.level, kind + " " + std::to_string(e.count) + (e.count == 1 ? " time" : " times") +
                                   " in the last " + std::to_string(seconds) + " s"};
    e.shown_at = now;
    e.count = 0;
    return line;
}

}  // namespace zebhost
