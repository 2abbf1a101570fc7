// zebhost's run loop: the passes of every channel until what ends the
// run (a signal, --seconds, --exchanges or --once), the configuration re-read
// on SIGHUP, and the exit status of the run that ended so.
#pragma once

#include <functional>

#include "tools/zebhost/command_line.hpp"
#include "tools/zebhost/console/console.hpp"
#include "tools/zebhost/judge/channel_judges.hpp"
#include "tools/zebhost/judge/value_watch.hpp"
#include "tools/zebhost/observe/runner.hpp"

namespace zebhost {

// settled: --once found every channel's verdict settled, or one failed.
enum class ending { signal, seconds, exchanges_missed, exchanges, settled };

// SIGINT and SIGTERM stop the run, SIGHUP re-reads the configuration.
void install_signals();

// Drives the passes until a stop condition; what ended them. `after_round`
// runs after every round of passes; --once reads its verdict from `judges`
// and `values` after each.
ending run(const command_line &o, runner &host, const channel_judges &judges, const value_watch &values,
           console &out, const std::function<void()> &after_round);

// The exit status of a run that ended so: --once and --exchanges pass only
// a site where every mapped point got a value from a JSON number and no
// problem is active at the end; the reasons are logged on `out`.
int judged(const command_line &o, ending why, const runner &host, const channel_judges &judges,
           const value_watch &values, console &out);

}  // namespace zebhost
