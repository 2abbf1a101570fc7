// The card ids the simulated server sends, as given on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uwb_sim {

// A server answer carries some ten thousand cards at the most; this keeps a typo such as
// 1-2000000000 from eating the memory.
inline constexpr std::size_t max_cards = 100000;

// "101-110,200,-7": ids in the order given, ranges ascending, repeats kept. False on bad
// input, with `why` saying what is wrong in words for the command line.
bool parse_card_ids(std::string_view text, std::vector<std::int32_t> &ids, std::string &why);

}  // namespace uwb_sim
