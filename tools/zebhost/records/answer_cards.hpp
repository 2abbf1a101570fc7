// The cards of an answer's "result" list, picked out as the plug-in picks
// them: an element that is an object with members card_id, x and y, each
// name matched without case and taking its first match; every other
// element is no card and is skipped.
#pragma once

#include <cjson/cJSON.h>
#include <strings.h>

namespace zebhost {

struct card_members {
    const cJSON *card_id = nullptr;
    const cJSON *x = nullptr;
    const cJSON *y = nullptr;
};

// Calls `visit(const card_members &)` for each card of `result`, in order,
// and `skip(const card_members &)` for each object with a card_id that
// lacks x or y (null there).
template <class Visit, class Skip>
void for_each_card(const cJSON *result, Visit visit, Skip skip) {
    const int n = cJSON_GetArraySize(result);
    const cJSON *element = result ? result->child : nullptr;
    for (int i = 0; i < n && element; ++i, element = element->next) {
        if (!cJSON_IsObject(element)) continue;
        card_members c;
        for (const cJSON *m = element->child; m && !(c.card_id && c.x && c.y); m = m->next) {
            if (!m->string) continue;
            if (!c.card_id && strcasecmp(m->string, "card_id") == 0)
                c.card_id = m;
            else if (!c.x && strcasecmp(m->string, "x") == 0)
                c.x = m;
            else if (!c.y && strcasecmp(m->string, "y") == 0)
                c.y = m;
        }
        if (c.card_id && c.x && c.y)
            visit(c);
        else if (c.card_id)
            skip(c);
    }
}

template <class Visit>
void for_each_card(const cJSON *result, Visit visit) {
    for_each_card(result, visit, [](const card_members &) {});
}

}  // namespace zebhost
