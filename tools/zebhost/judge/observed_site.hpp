// A site as zebhost runs it: the runner that drives the plug-in and
// observes, the record maker that every observation goes to first, and the
// diagnosis as the maker's first listener, so that a problem is judged
// before any output sees the answer that shows it. Outputs add themselves
// to `records` (answers, events) or to `host` (observations) after it.
#pragma once

#include <vector>

#include "tools/zebhost/judge/channel_judges.hpp"
#include "tools/zebhost/records/record_maker.hpp"
#include "tools/zebhost/observe/runner.hpp"

namespace zebhost {

struct observed_site {
    observed_site(const host_config &config, const plugin_api &api, log_sink log)
        : host(config, api, std::move(log)), records(config), judges(config, records) {
        host.add_observer([this](const observation &o) {
            for (const observation_sink &sink : before_records) sink(o);
            records.take(o);
        });
    }
    observed_site(const observed_site &) = delete;
    observed_site &operator=(const observed_site &) = delete;

    runner host;
    record_maker records;
    channel_judges judges;
    // Each sees an observation before the record maker, and so before any
    // record made of it: a recording keeps the stream as it came.
    std::vector<observation_sink> before_records;
};

}  // namespace zebhost
