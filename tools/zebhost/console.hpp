// What zebhost shows: log and monitor lines on stderr, and on stdout either
// a live table (on a terminal), one line per answer, or a JSON dump at exit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/zeb_platform.hpp"
#include "tools/zebhost/runner.hpp"

namespace zebhost {

enum class output_mode { table, lines, dump };

class console {
public:
    struct options {
        int min_level = ZEB_LOG_INFO;
        bool monitor = false;
        output_mode mode = output_mode::lines;
    };

    explicit console(options opts);
    console(const console &) = delete;
    console &operator=(const console &) = delete;

    void attach(const runner *r) { runner_ = r; }

    void log(int level, const std::string &text);
    void monitor(const zeb::monitor_message &m);
    void answer(const instance &in);
    // Redraws the table when it is due; called once per round of passes.
    void tick();
    // The last table, left on the screen.
    void finish();

    // {"channels":[{"number":..,"answers":..,"points":[..],"status":[..],
    //   "problems":[{"kind":..,"text":..,"count":..,"last":"ISO time","active":..}]}]}
    std::string dump_json() const;

private:
    std::vector<std::string> table_lines() const;
    void draw();
    void erase();

    options opts_;
    const runner *runner_ = nullptr;
    bool stderr_shares_screen_ = false;
    int drawn_lines_ = 0;
    bool dirty_ = true;
    std::chrono::steady_clock::time_point drawn_at_{};
};

// One line per answer: "chan 1 answer 3: 101 x=12.5 y=3.25, 102 x=- y=-".
std::string answer_line(const instance &in);

}  // namespace zebhost
