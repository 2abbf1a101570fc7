// Position update: the cards of one JSON answer into their telemetry points.
#include "position/position_update.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstring>

#include "config/point_map.h"
#include "instance/channel_state.h"

namespace {

#define UWB_TEXT_PARSE_FAILED "\xbd\xe2\xce\xf6\xca\xa7\xb0\xdc" /* 解析失败 */
#define UWB_TEXT_NOT_FOUND "\xc3\xbb\xd3\xd0\xd5\xd2\xb5\xbd"    /* 没有找到 */
#define UWB_TEXT_CARD_COUNT "\xbf\xa8\xca\xfd\xc1\xbf\xa3\xba"   /* 卡数量： */

// A map entry with this axis takes the x coordinate; every other axis takes y.
constexpr int32_t axis_x = 1;
// A card writes at most its first two entries in table order.
constexpr int32_t matches_per_card = 2;

struct card_position {
    int32_t card_id;
    float x;
    float y;
};

// Whether a member name equals `key`, of `key_len` bytes, with letters folded
// as cJSON's lookup folds them (tolower on each byte), so that one walk over
// the members finds exactly the members that cJSON_GetObjectItem would.
// A name spelled as the key is the rule and needs no folding; folding keeps
// a name's length, so names of another length are turned away unfolded.
bool same_name_folded(const char *key, size_t key_len, const char *name) {
    if (!name) return false;
    // Byte by byte up to the key's terminator: the names are short, and a
    // name that ends first stops the loop at its own terminator.
    size_t i = 0;
    while (i <= key_len && name[i] == key[i]) ++i;
    if (i > key_len) return true;
    if (strnlen(name, key_len + 1) != key_len) return false;
    const auto *k = reinterpret_cast<const unsigned char *>(key);
    const auto *n = reinterpret_cast<const unsigned char *>(name);
    for (; tolower(*k) == tolower(*n); ++k, ++n)
        if (*k == '\0') return true;
    return false;
}

template <size_t N>
bool is_member(const char (&key)[N], const char *name) {
    return same_name_folded(key, N - 1, name);
}

// Reads one element of "result". cJSON already gives a number's integer value
// truncated toward zero and held to the int32 range, and 0 for the other
// types (1 for true). An element that is no object, or lacks one of the
// three members, is not a card: the caller skips it. One walk over the
// members, each name taking its first match, as three lookups would.
bool read_card(const cJSON *element, card_position *card) {
    if (!cJSON_IsObject(element)) return false;
    const cJSON *card_id = nullptr;
    const cJSON *x = nullptr;
    const cJSON *y = nullptr;
    for (const cJSON *m = element->child; m && !(card_id && x && y); m = m->next) {
        if (!card_id && is_member("card_id", m->string))
            card_id = m;
        else if (!x && is_member("x", m->string))
            x = m;
        else if (!y && is_member("y", m->string))
            y = m;
    }
    if (!card_id || !x || !y) return false;
    card->card_id = card_id->valueint;
    card->x = static_cast<float>(x->valuedouble);
    card->y = static_cast<float>(y->valuedouble);
    return true;
}

// Where the first entry of `card_id` stands in the sorted map, or where it
// would stand (a lower bound). Servers list their cards in the order the map
// sorts them more often than not, so the entry after the last card's is
// tried first; a search without branches on the comparisons finds the rest.
int32_t first_entry(const point_map_entry *map, int32_t count, int32_t card_id, int32_t hint) {
    if (hint >= 0 && hint < count && map[hint].card_id == card_id &&
        (hint == 0 || map[hint - 1].card_id < card_id))
        return hint;
    if (count <= 0) return 0;
    const point_map_entry *base = map;
    int32_t n = count;
    while (n > 1) {
        const int32_t half = n / 2;
        base = base[half - 1].card_id < card_id ? base + half : base;
        n -= half;
    }
    return static_cast<int32_t>(base - map) + (base->card_id < card_id ? 1 : 0);
}

// Writes the card's coordinates into its first two map entries. The map is
// sorted by card id first, so a card's entries are contiguous and start at
// its lower bound: the same entries, in the same order, as a scan from entry
// 0. A point the host no longer has still uses up one of the two. Gives the
// index past the entries written: the next card's likely start.
int32_t write_card(const channel_state *state, const card_position &card, const zeb_timestamp &ts,
                   int32_t hint) {
    const point_map_entry *const map = state->map;
    const int32_t count = state->map_count;
    const int32_t task_id = state->task_id;
    int32_t i = first_entry(map, count, card.card_id, hint);
    int32_t matches = 0;
    for (; i < count && matches < matches_per_card && map[i].card_id == card.card_id; ++i) {
        const point_map_entry &entry = map[i];
        const float value = entry.axis == axis_x ? card.x : card.y;
        if (zeb_yc *point = zeb_yc_by_task_appno(task_id, entry.appno))
            zeb_yc_set_float(point, value, 0, &ts);
        ++matches;
    }
    return i;
}

}  // namespace

namespace uwb {

void update_positions(channel_state *state, const char *text) {
    cJSON *root = text ? cJSON_Parse(text) : nullptr;
    if (!root) {
        zeb_log_error("%s,chanNo=%d,httpclient_UWB_m,son" UWB_TEXT_PARSE_FAILED "\n", task_name(state),
                      state->chan_no);
        return;
    }
    const cJSON *result = cJSON_GetObjectItem(root, "result");
    if (!result) {
        cJSON_Delete(root);
        zeb_log_error("%s,chanNo=%d,DevNo=%d, " UWB_TEXT_NOT_FOUND "result", task_name(state), state->chan_no,
                      state->dev_no);
        return;
    }

    zeb_timestamp ts{};
    zeb_get_timestamp(&ts);
    const int32_t n = cJSON_GetArraySize(result);
    zeb_log_debug("%s,chanNo=%d, UWB" UWB_TEXT_CARD_COUNT "%d", task_name(state), state->chan_no, n);

    // Along the list rather than by index: cJSON_GetArrayItem walks from the
    // head every time. The count still bounds the walk.
    const cJSON *element = result->child;
    int32_t hint = 0;
    for (int32_t i = 0; i < n && element; ++i, element = element->next) {
        card_position card{};
        const bool is_card = read_card(element, &card);
        // Without a map nothing can be written, whatever the element holds.
        if (!state->map) break;
        if (!is_card) continue;
        hint = write_card(state, card, ts, hint);
    }
    cJSON_Delete(root);
}

}  // namespace uwb
