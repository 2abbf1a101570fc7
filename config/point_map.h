/* Card-to-point map: which telemetry point takes which card's x or y. */
#ifndef UWB_POINT_MAP_H
#define UWB_POINT_MAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct channel_state;

typedef struct point_map_entry {
    int16_t appno;   /* application number of the point written; never negative */
    int32_t card_id; /* extension field 1 */
    int32_t axis;    /* extension field 2: 1 is x, anything else y */
} point_map_entry;

/* Builds the map from the device's telemetry points and sorts it.
 * 1 when built (possibly empty), 0 when the table could not be allocated. */
int init_point(struct channel_state *state);

/* qsort order: card_id, then axis, then appno, all ascending and signed.
 * A missing entry sorts last. */
int point_compare(const void *left, const void *right);

/* First entry of `card_id` whose axis is above `axis`, or null. */
const point_map_entry *get_yc_point(struct channel_state *state, int32_t card_id, int32_t axis);

#ifdef __cplusplus
}
#endif

#endif
