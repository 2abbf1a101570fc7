// The card-to-point map, built once from the device's telemetry points.
#include "config/point_map.h"

#include <cstdlib>

#include "instance/channel_state.h"

namespace {

// Builds a table that ties a card and axis to a point's application number, and searches it.
// init_point fills the table in the channel state and sorts it with point_compare; get_yc_point
// scans from the front and relies on that order to return the lowest matching axis. Rebuilding
// frees the old table, so entry pointers obtained earlier must not be kept across init_point.
int compare_signed(int32_t a, int32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

extern "C" {

int init_point(channel_state *state) {
    if (!state) return 0;
    if (state->map) free(state->map);
    state->map = nullptr;
    state->map_count = 0;

    const int capacity = zeb_yc_count(state->dev_no);
    if (capacity > 0) {
        state->map =
            static_cast<point_map_entry *>(calloc(static_cast<size_t>(capacity), sizeof(point_map_entry)));
        if (!state->map) return 0;
    }
    for (int no = zeb_yc_min_no(state->dev_no); no <= zeb_yc_max_no(state->dev_no); ++no) {
        zeb_yc_ext *ext = zeb_yc_ext_iter(state->task_id, no);
        const int16_t appno = zeb_yc_ext_get_appno(ext);
        // A skipped point uses no slot, so map_count can end below capacity.
        if (appno < 0) continue;
        // Points beyond the table's room (or with no table) are left out:
        // the host reported fewer points than it walks.
        if (state->map_count >= capacity) continue;
        point_map_entry &entry = state->map[state->map_count];
        entry.appno = appno;
        entry.card_id = zeb_yc_ext_get_int(ext, 1);
        entry.axis = zeb_yc_ext_get_int(ext, 2);
        ++state->map_count;
    }
    if (state->map_count > 0)
        qsort(state->map, static_cast<size_t>(state->map_count), sizeof(point_map_entry), point_compare);
    return 1;
}

int point_compare(const void *left, const void *right) {
    if (!left) return 1;
    if (!right) return -1;
    const auto *l = static_cast<const point_map_entry *>(left);
    const auto *r = static_cast<const point_map_entry *>(right);
    if (int c = compare_signed(l->card_id, r->card_id)) return c;
    if (int c = compare_signed(l->axis, r->axis)) return c;
    // qsort is not stable; this last key fixes the order of entries sharing card and axis.
    return compare_signed(l->appno, r->appno);
}

const point_map_entry *get_yc_point(channel_state *state, int32_t card_id, int32_t axis) {
    if (!state || !state->map) return nullptr;
    for (int32_t i = 0; i < state->map_count; ++i) {
        const point_map_entry &e = state->map[i];
        // The comparison is strict: for a card with axes 1 and 2, passing 0 finds 1, passing 1
        // finds 2, and passing 2 finds nothing.
        if (e.card_id == card_id && e.axis > axis) return &e;
    }
    return nullptr;
}

}  // extern "C"
