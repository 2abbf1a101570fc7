// The yardstick for zebhost in exchange_bench: a position poller on libcurl
// doing an exchange's work the plain way. One keep-alive connection, the
// plug-in's request header lines, the body parsed with cJSON, and each
// card's x and y stored as floats into the points a sorted table names, as
// the plug-in's map does.
//
//   curl_poller URL FIRST_CARD CARDS EXCHANGES
//
// Maps x and y of cards FIRST_CARD .. FIRST_CARD + CARDS - 1 and asks
// EXCHANGES times, one request as soon as the last answer is in. Exit
// status 0 when every answer was a 200 with a "result", else 1.
#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct map_entry {
    int card;
    int axis;  // 1: x, else y
    float *point;
};

bool by_card_then_axis(const map_entry &a, const map_entry &b) {
    return a.card != b.card ? a.card < b.card : a.axis < b.axis;
}

size_t take_bytes(char *bytes, size_t size, size_t count, void *body) {
    static_cast<std::string *>(body)->append(bytes, size * count);
    return size * count;
}

// The cards of one answer into their points; false when it holds no "result".
bool store_positions(const std::string &body, const std::vector<map_entry> &map) {
    cJSON *root = cJSON_ParseWithLength(body.data(), body.size());
    const cJSON *result = cJSON_GetObjectItem(root, "result");
    if (!result) {
        cJSON_Delete(root);
        return false;
    }
    for (const cJSON *card = result->child; card; card = card->next) {
        const cJSON *id = cJSON_GetObjectItem(card, "card_id");
        const cJSON *x = cJSON_GetObjectItem(card, "x");
        const cJSON *y = cJSON_GetObjectItem(card, "y");
        if (!id || !x || !y) continue;
        const map_entry key{id->valueint, 0, nullptr};
        auto it = std::lower_bound(map.begin(), map.end(), key, by_card_then_axis);
        for (int matched = 0; it != map.end() && it->card == key.card && matched < 2; ++it, ++matched)
            *it->point = static_cast<float>(it->axis == 1 ? x->valuedouble : y->valuedouble);
    }
    cJSON_Delete(root);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: curl_poller URL FIRST_CARD CARDS EXCHANGES\n");
        return 2;
    }
    const char *url = argv[1];
    const int first_card = std::atoi(argv[2]);
    const int cards = std::atoi(argv[3]);
    const long exchanges = std::atol(argv[4]);

    std::vector<float> points(2 * static_cast<std::size_t>(cards));
    std::vector<map_entry> map;
    for (int i = 0; i < cards; ++i) {
        map.push_back({first_card + i, 1, &points[2 * i]});
        map.push_back({first_card + i, 2, &points[2 * i + 1]});
    }
    std::sort(map.begin(), map.end(), by_card_then_axis);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = curl_easy_init();
    curl_slist *headers = nullptr;
    for (const char *h :
         {"Accept: */*", "Accept-Language: zh-Hans-CN, zh-Hans; q=0.8, en-US; q=0.5, en; q=0.3",
          "Connect: keep-alive", "Content-Length: 0", "Content-Type:application/json; charset=UTF-8",
          "Accept-Encoding:gzip,deflate"})
        headers = curl_slist_append(headers, h);
    std::string body;
    body.reserve(128 * 1024);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "crul/7.35.0");
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

    int status = 0;
    for (long i = 0; i < exchanges; ++i) {
        body.clear();
        long code = 0;
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (rc != CURLE_OK || code != 200 || !store_positions(body, map)) {
            std::fprintf(stderr, "curl_poller: exchange %ld: %s, status %ld\n", i + 1, curl_easy_strerror(rc),
                         code);
            status = 1;
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return status;
}
