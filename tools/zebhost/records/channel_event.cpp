#include "tools/zebhost/records/channel_event.hpp"

namespace zebhost {

const char *channel_event_name(channel_event_type type) {
    switch (type) {
        case channel_event_type::connect:
            return "connect";
        case channel_event_type::connect_failed:
            return "connect_failed";
        case channel_event_type::close:
            return "close";
        case channel_event_type::problem_start:
            return "problem_start";
        case channel_event_type::problem_clear:
            return "problem_clear";
    }
    return "?";
}

}  // namespace zebhost
