// The report of `zebhost --check`: per channel, what the plug-in will make
// of its configuration.
#pragma once

#include <string>
#include <vector>

#include "tools/zebhost/config/config.hpp"

namespace zebhost {

// The lines for one channel: its server and task, the settings the plug-in
// takes, the cards with their points and the status point.
std::vector<std::string> channel_summary(const channel_entry &channel);

}  // namespace zebhost
