// The checks of a configuration that loads: what lets zebhost run, but not
// as the user may think, each a warning naming its field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/config/config.hpp"

namespace zebhost {

// Where a warning goes: the field's path ("channels[0].task") and what.
using warning_sink = std::function<void(const std::string &path, const std::string &what)>;

// The path of a member or an element below `path`.
std::string member_path(const std::string &path, std::string_view key);
std::string index_path(const std::string &path, int i);

// The attributes, the timing they set, the status point and the card map of
// a channel read from `path`.
void check_channel(const channel_entry &channel, const std::string &path, const warning_sink &warn);

// Whether two channels poll the same server: the same host and port, and
// the same Host line, which may pick another site of a server of many. Each
// then gets every card the server sends.
bool same_server(const channel_entry &a, const channel_entry &b);

// The cards that the channel at `index` and an earlier channel of the same
// server both map: a warning for each such pair of channels.
void check_shared_cards(const std::vector<channel_entry> &channels, std::size_t index,
                        const std::string &path, const warning_sink &warn);

// Whether one of the channel's status points has this appno.
bool names_status_point(const channel_entry &channel, int16_t appno);

}  // namespace zebhost
