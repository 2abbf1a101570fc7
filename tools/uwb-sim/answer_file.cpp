/*
 * Loads a file whole into a string and picks the cards out of a JSON body. The two functions share
 * no state; reading reports failure through `why`, while a body without a usable "result" array
 * just gives an empty list.
 */
#include "answer_file.hpp"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace uwb_sim {
namespace {

// Gives the value as JSON text, so a string keeps its quotes: 101 and "101" stay distinct. A
// missing member gives empty text.
std::string json_text(const cJSON *item) {
    if (!item) return {};
    char *text = cJSON_PrintUnformatted(item);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

}  // namespace

bool read_answer_file(const std::string &path, std::string &body, std::string &why) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        why = std::strerror(errno);
        return false;
    }
    // Reached only once the file is open, so a failed open leaves the old body in place.
    body.clear();
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) body.append(buf, n);
    if (std::ferror(file.get())) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<sent_card> cards_in_answer(const std::string &body) {
    std::vector<sent_card> cards;
    const std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_Parse(body.c_str()), cJSON_Delete);
    // A failed parse leaves root null; the lookup then gives null too, and the array check ends
    // it.
    const cJSON *result = cJSON_GetObjectItem(root.get(), "result");
    if (!cJSON_IsArray(result)) return cards;
    const cJSON *element = nullptr;
    cJSON_ArrayForEach(element, result) {
        if (!cJSON_IsObject(element)) continue;
        cards.push_back({json_text(cJSON_GetObjectItem(element, "card_id")),
                         json_text(cJSON_GetObjectItem(element, "x")),
                         json_text(cJSON_GetObjectItem(element, "y"))});
    }
    return cards;
}

}  // namespace uwb_sim
