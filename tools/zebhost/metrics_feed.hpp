// Hands a metrics room what the runner hands forward: its channels with
// their mapped points, every answer record, and the connection, traffic and
// problem events of each channel. Nothing in it reads the runner's or the
// plug-in's state.
#pragma once

#include "tools/zebhost/config.hpp"
#include "tools/zebhost/metrics.hpp"
#include "tools/zebhost/runner.hpp"

namespace zebhost {

// Before host.start(): the metrics then see every event from the first connect.
void feed_metrics(runner &host, const host_config &config, metrics &to);

}  // namespace zebhost
