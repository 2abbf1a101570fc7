// The cards of an answer read straight from its text, as for_each_card picks
// them from cJSON's tree, without building one: knowing what a written 0
// stood for then costs a walk over bytes rather than a second parse.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/zebhost/records/answer_record.hpp"

namespace zebhost {

// Follows the runs of an answer's writes over the cards as the walk finds
// them, each run answered by the next card with its id, as mark_members
// pairs them.
class walk_end {
public:
    walk_end() = default;
    // Wanted: the cards of the runs up to the one that holds write `last`.
    walk_end(const std::vector<point_write> &points, std::size_t last) : points_(&points), last_(last) {}

    // After each card visited: true once the last run wanted is answered.
    bool reached(int32_t card) {
        const std::vector<point_write> &points = *points_;
        if (run_ <= last_ && points[run_].card == card) {
            std::size_t next = run_ + 1;
            while (next < points.size() && !starts_card_run(points, next, run_)) ++next;
            run_ = next;
        }
        return run_ > last_;
    }

private:
    const std::vector<point_write> *points_ = nullptr;
    std::size_t last_ = 0;
    std::size_t run_ = 0;  // the first write of the run waiting for its card
};

// Reads `text` (no NUL in it) as cJSON_ParseWithLength would and walks its
// "result" as for_each_card does: `cards` gets the cards visited, in order,
// `skipped` the objects with a card_id that lack x or y.
//
// False where the scan cannot vouch that cJSON reads the text the same way
// (anything that is not plain JSON, a key with an escape in it, a byte order
// mark, nesting deeper than answers go): the caller parses it then. True
// only for text cJSON parses, with the cards it would give.
//
// With `stop`, the walk ends after the card that answers the last run of
// writes in question: the text behind it is not read, so it must be text
// that parsed (the plug-in wrote from it), and `skipped` holds only the
// cards before it.
bool scan_cards(std::string_view text, std::vector<scanned_card> &cards, std::vector<card_kinds> &skipped,
                walk_end *stop = nullptr);

// The number whose text begins at `at`, as cJSON reads it (strtod of at most
// 63 of its characters).
double number_at(std::string_view text, uint32_t at);

}  // namespace zebhost
