// The metrics' channels come from the configuration, their mapped points by
// the plug-in's map rule; everything after that comes as it happens.
#include "tools/zebhost/metrics/metrics_feed.hpp"

#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace zebhost {

void feed_metrics(record_maker &host, const host_config &config, metrics &to) {
    for (const channel_entry &c : config.channels) {
        std::vector<int32_t> mapped;
        for (const map_point &p : plugin_map(c))
            if (p.written) mapped.push_back(p.no);
        to.add_channel(c.number, c.server, std::move(mapped),
                       request_period_ms(settings_of(c.task).send_period));
    }
    host.add_answer_sink([&to](const answer_record &a) { to.answered(a); });
    host.add_event_sink([&to](const channel_event &e) { to.take(e); });
    host.add_traffic_sink(
        [&to](int32_t channel, uint64_t sent, uint64_t received) { to.traffic(channel, sent, received); });
    host.add_status_sink([&to](int32_t channel, int32_t, int32_t value) { to.status_point(channel, value); });
}

}  // namespace zebhost
