// --answer-file: a body given by the user, served as it stands.
#pragma once

#include <string>
#include <vector>

#include "sent_card.hpp"

namespace uwb_sim {

// The whole file; false with `why` set when it cannot be read.
bool read_answer_file(const std::string &path, std::string &body, std::string &why);

// The cards a client finds in `body`: card_id, x and y of each object in "result", as
// cJSON reads them (member names in any letter case). None when the body is not JSON.
std::vector<sent_card> cards_in_answer(const std::string &body);

}  // namespace uwb_sim
