// A card as an answer carried it, for /state to repeat.
#pragma once

#include <string>

namespace uwb_sim {

// The JSON texts of the members as sent; empty when the answer had no such member.
struct sent_card {
    std::string card_id, x, y;
};

}  // namespace uwb_sim
