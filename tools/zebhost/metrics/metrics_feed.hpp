// Hands a metrics room what the record maker makes: the channels with
// their mapped points, every answer record, and the connection, traffic and
// problem events of each channel. Nothing in it reads the runner's or the
// plug-in's state.
#pragma once

#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/metrics/metrics.hpp"
#include "tools/zebhost/records/record_maker.hpp"

namespace zebhost {

// Before the runner starts: the metrics then see every event from the first connect.
void feed_metrics(record_maker &records, const host_config &config, metrics &to);

}  // namespace zebhost
