// What the answers hold: bodies, cards, values, and the plug-in's own lines about them.
#include "tools/zebhost/judge/diagnosis.hpp"

#include <cjson/cJSON.h>
#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "host/zebsys.h"
#include "tools/zebhost/judge/diagnosis_words.hpp"
#include "tools/zebhost/records/answer_cards.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

using namespace diagnosis_words;

// Settles the oldest outstanding entry: pending_ is used up from the front, one entry per answer,
// whether the answer was delivered or discarded. The guard lets an answer come while nothing is
// pending. The time argument is not used.
void diagnosis::answer_ended(int64_t) {
    unanswered_head_ms_ = -1;
    if (!pending_.empty()) pending_.erase(pending_.begin());
}

// The bookkeeping comes before the first return, so pending_ and last_answer_taken_ are right even
// for answers whose body is never parsed. Only the judging of the body is rationed.
void diagnosis::answer_delivered(const answer_record &answer, std::string_view body, int64_t now_ms) {
    note_time(now_ms);
    answer_ended(now_ms);
    last_answer_taken_ = true;
    // Parsing every answer again would double zebhost's work at SendPeriod 0;
    // one a second tells as much, and every answer is read while its content
    // is in question.
    const bool in_question = std::any_of(problems_.begin(), problems_.end(), [](const problem &p) {
        return p.active && (is_unparsed_kind(p.kind) || p.kind == "no_result" || p.kind == "result_not_list");
    });
    // analysed_answers_ grows only in judge_cards, so answers that never get that far do not use
    // up the first, unrationed ones. Those are read without a pause so that a missing card can
    // reach its limit early.
    if (!in_question && analysed_answers_ >= missing_after_answers &&
        now_ms - analysed_ms_ < analysis_interval_ms)
        return;
    // Stamped before the two checks below, so an answer that is then passed over still uses up
    // this interval's turn.
    analysed_ms_ = now_ms;
    if (answer.head.header_bytes == 0) return;
    if (answer.head.compressed()) return;  // named from the header already
    judge_body(body, now_ms);
}

// Settles the queue as a delivered answer does, but judges no body: what a thrown-away answer held
// neither raises nor clears a problem here.
void diagnosis::answer_discarded(const answer_record &, int64_t now_ms) {
    note_time(now_ms);
    answer_ended(now_ms);
    last_answer_taken_ = false;
}

namespace {

// The text with its // and /* */ comments made spaces, strings kept as they
// are; false when it holds none, or a block that never ends.
bool without_comments(std::string_view text, std::string *out) {
    out->assign(text);
    bool found = false, in_string = false;
    // The text is only overwritten, never resized, so the reference c and all positions stay valid
    // through the walk.
    for (std::size_t i = 0; i < out->size(); ++i) {
        char &c = (*out)[i];
        if (in_string) {
            // Steps over the escaped character, so in "a\"//b" the inner quote does not end the
            // string and the slashes after it are kept.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        // The length test must come before the look at the next character: a slash at the very end
        // has none and stays as it is.
        if (c != '/' || i + 1 == out->size() || ((*out)[i + 1] != '/' && (*out)[i + 1] != '*')) continue;
        const bool line = (*out)[i + 1] == '/';
        const std::size_t end = line ? out->find('\n', i) : out->find("*/", i + 2);
        // Blocks blanked earlier stay blanked in *out, so the caller may use the text only when
        // this returns true.
        if (!line && end == std::string::npos) return false;
        const std::size_t stop = end == std::string::npos ? out->size() : line ? end : end + 2;
        std::fill(out->begin() + static_cast<std::ptrdiff_t>(i),
                  out->begin() + static_cast<std::ptrdiff_t>(stop), ' ');
        found = true;
        i = stop - 1;
    }
    return found;
}

// Uses the same cJSON call as judge_body, so the stripped text passes here just when judge_body
// could have read it. cJSON_Delete takes null, so a failed parse needs no branch.
bool parses_as_json(std::string_view text) {
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    cJSON_Delete(root);
    return root != nullptr;
}

}  // namespace

// A body the plug-in cannot parse: empty, JSON but for its comments, or
// something else. One answer is one of them, so the others start to clear.
void diagnosis::judge_unparsed(std::string_view body, std::string_view text, int64_t now_ms) {
    std::string kind, brief, line;
    std::string stripped;
    // Looks at the whole body, not at the text before its first NUL: a body that starts with a NUL
    // byte is not called empty but falls through to not_json.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        kind = "empty_body";
        brief = "empty answers";
        line = "the server at " + server_ + " answers 200 with " +
               (body.empty() ? std::string("an empty body")
                             : "a body of only spaces or line ends (" + std::to_string(body.size()) +
                                   (body.size() == 1 ? " byte)" : " bytes)")) +
               ": the plug-in has no JSON to read and writes nothing; look at the positioning server's log, "
               "or whether its position service is started";
    } else if (without_comments(text, &stripped) && parses_as_json(stripped)) {
        // judge_body has already failed on the raw text, so a parse that works once the comments
        // are blanked shows that they were the only obstacle.
        kind = "json_comments";
        brief = "comments in answers";
        line =
            "an answer from " + server_ +
            " holds comments (// or /* */), which are not JSON: the plug-in cannot read it; have the server "
            "send plain JSON";
    } else {
        kind = "not_json";
        brief = "answer not JSON";
        line = "an answer from " + server_ + " is not JSON (it begins \"" +
               escape_bytes(std::string(text.substr(0, shown_body_bytes))) +
               "\"): is something other than the positioning server (a web page, a proxy's error or login "
               "page) answering " +
               position_path + "?";
    }
    for (const char *other : {"empty_body", "json_comments", "not_json"})
        if (kind != other) clear(other);
    raise(kind, std::move(brief), std::move(line), now_ms);
}

// Goes through stages: parse, find "result", check that it can hold cards, judge the cards. A
// failed stage raises its problem and returns; a passed one clears it. root owns the whole tree
// and result only points into it, so every way out frees root, and only after the last use of
// result.
void diagnosis::judge_body(std::string_view body, int64_t now_ms) {
    // As the plug-in parses it: the text up to its first NUL.
    const std::string_view text = body.substr(0, body.find('\0'));
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (!root) {
        judge_unparsed(body, text, now_ms);
        return;
    }
    clear_where(is_unparsed_kind);
    // cJSON compares the name without regard to case, so "Result" is found too. A root that is not
    // an object yields null here and is described by its type below.
    const cJSON *result = cJSON_GetObjectItem(root, "result");
    if (!result) {
        std::string members;
        // The length is tested before a name is added, so the list can run past 60 characters by
        // the last name. It keeps a body with many members from flooding the line.
        if (cJSON_IsObject(root))
            for (const cJSON *m = root->child; m && members.size() < 60; m = m->next)
                members += (members.empty() ? "" : ", ") + escape_bytes(m->string ? m->string : "");
        const std::string holds = cJSON_IsObject(root)
                                      ? (members.empty() ? "an empty object" : "members " + members)
                                      : std::string(json_type_name(root));
        raise(
            "no_result", "no \"result\"",
            "an answer from " + server_ + " is JSON without a \"result\" member (it holds " + holds +
                "): the plug-in reads the cards only from {\"result\":[{\"card_id\":..,\"x\":..,\"y\":..}]}",
            now_ms);
        cJSON_Delete(root);
        return;
    }
    clear("no_result");
    // True means the problem has been raised and there are no cards to judge; false lets the
    // answer go on, even with an empty list.
    if (judge_result_list(result, now_ms)) {
        cJSON_Delete(root);
        return;
    }
    // Must run before judge_cards: the other way round it could clear what this same answer has
    // just raised.
    clear_where(is_cleared_by_good_answer);
    judge_cards(result, now_ms);
    cJSON_Delete(root);
}

namespace {

// The points of a mapped card, for naming them: "points 1, 2".
std::string points_of(const std::vector<int32_t> &points) {
    std::string out = "points ";
    for (std::size_t i = 0; i < points.size(); ++i) out += (i ? ", " : "") + std::to_string(points[i]);
    return out;
}

}  // namespace

// cJSON counts an object's members as it counts a list's elements, and the
// plug-in reads cards from either: only a "result" without a card in it
// loses them all.
bool diagnosis::judge_result_list(const cJSON *result, int64_t now_ms) {
    // An empty list passes as well. It is a proper answer without cards, and judge_cards then
    // counts it against every mapped card.
    if (cJSON_IsArray(result)) return false;
    bool holds_cards = false;
    for_each_card(result, [&](const card_members &) { holds_cards = true; });
    if (holds_cards) return false;
    std::string what = json_type_name(result);
    // An object is described by its member names, null by its type alone, and anything else by its
    // type and its value.
    if (cJSON_IsObject(result)) {
        std::string members;
        for (const cJSON *m = result->child; m && members.size() < 60; m = m->next)
            members += (members.empty() ? "" : ", ") + escape_bytes(m->string ? m->string : "");
        what = members.empty() ? "an empty object" : "an object (members " + members + ")";
    } else if (!cJSON_IsNull(result)) {
        what += " (" + shown_value(result) + ")";
    }
    raise("result_not_list", "\"result\" not a list",
          "the \"result\" of answers from " + server_ + " is " + what +
              ", not a list: the plug-in reads cards only from a list "
              "({\"result\":[{\"card_id\":..,\"x\":..,\"y\":..}]}), so it writes no point",
          now_ms);
    // The caller stops here, so such an answer adds nothing to the counts of missing cards.
    return true;
}

// Takes only the ids whose reading hits a mapped card; the rest are left to judge_unmapped.
// Returns whether a problem was raised.
bool diagnosis::judge_beyond_ids(const std::vector<std::pair<std::string, int32_t>> &beyond, int64_t now_ms) {
    std::vector<std::string> named;
    std::string one;  // the line's words for a single one
    for (const auto &[sent, read] : beyond) {
        // cJSON clamps its integer to the int range, so a sent 3000000000 is read as 2147483647.
        // It does harm here only if a card with that id is mapped.
        const auto card = mapped_.find(read);
        if (card == mapped_.end()) continue;
        const std::string points = points_of(card->second.points);
        named.push_back(sent + " as " + std::to_string(read) + " (" + points + ")");
        // Overwritten at each hit, but used only when named holds a single entry, so it then
        // describes that very entry.
        one = "card_id " + sent + ", beyond the plug-in's 32-bit card ids: the plug-in reads it as " +
              std::to_string(read) + " and writes its x and y into the points of card " +
              std::to_string(read) + " (" + points + ")";
    }
    if (named.empty()) {
        clear("card_id_beyond");
        return false;
    }
    raise(
        "card_id_beyond", named.size() == 1 ? "card id beyond 32 bits" : "card ids beyond 32 bits",
        "answers from " + server_ + " hold " +
            (named.size() == 1 ? one
                               : "card ids beyond the plug-in's 32 bits, which it reads as mapped cards and "
                                 "writes into their points: " +
                                     text_list(named, shown_bad_values)) +
            "; make the server send card ids from -2147483648 to 2147483647",
        now_ms, as_named);
    return true;
}

// One walk over the cards fills the lists, then each kind of problem is judged from them and
// either raised or cleared. The counts of absence kept in mapped_ carry over from answer to
// answer, so this must run once per analysed answer.
void diagnosis::judge_cards(const cJSON *result, int64_t now_ms) {
    std::vector<int32_t> unmapped_ids;
    std::vector<std::pair<std::string, int32_t>> beyond;  // as sent, as the plug-in reads them
    // Ids as the plug-in reads them, in order of arrival and with repeats. It takes in skipped
    // cards and ids beyond 32 bits, so a mapped card reached in either way does not count as
    // missing.
    std::vector<int32_t> present;
    std::vector<std::string> bad;
    std::size_t bad_count = 0;
    std::vector<std::string> skipped;
    std::size_t skipped_count = 0;
    // A mapped card without x or y came, and the plug-in skips it: it is
    // not missing, and says why its points stay unwritten.
    const auto skip = [&](const card_members &c) {
        const int32_t id = c.card_id->valueint;
        present.push_back(id);
        // The mapped test comes first, so unmapped cards are not counted. The count goes on after
        // the list is full, which later gives the "and N more". A card 7 without x reads "card 7
        // has no x".
        if (mapped_.count(id) && ++skipped_count <= shown_bad_values)
            skipped.push_back("card " + std::to_string(id) + " has no " +
                              (!c.x && !c.y ? "x and no y"
                               : !c.x       ? "x"
                                            : "y"));
    };
    for_each_card(
        result,
        [&](const card_members &c) {
            const cJSON *card_id = c.card_id, *x = c.x, *y = c.y;
            // For a card_id that is not a number this is whatever cJSON left in the field: the
            // string "7" gives 0, so the plug-in takes card 0.
            const int32_t id = card_id->valueint;
            present.push_back(id);
            // Compared by the text sent, not by the reading: two different large ids may both read
            // as 2147483647 and should each be named, while the same id sent twice is named once.
            if (id_beyond_int32(card_id)) {
                std::string sent = shown_value(card_id);
                if (std::none_of(beyond.begin(), beyond.end(),
                                 [&](const auto &b) { return b.first == sent; }))
                    beyond.emplace_back(std::move(sent), id);
            } else if (!mapped_.count(id) &&
                       std::find(unmapped_ids.begin(), unmapped_ids.end(), id) == unmapped_ids.end()) {
                unmapped_ids.push_back(id);
            }
            // Counts values, not cards: a card whose card_id, x and y are all strings adds three.
            // The increment must stay ahead of the limit test, or the count would stop with the
            // list.
            if (!cJSON_IsNumber(card_id) && ++bad_count <= shown_bad_values)
                bad.push_back("card_id " + shown_value(card_id) + " is " + json_type_name(card_id) +
                              " (the plug-in takes card " + std::to_string(id) + ")");
            // When the card_id itself is not a number the line says "a card", since the id read
            // from it is not one the server sent.
            for (const cJSON *v : {x, y})
                if (!cJSON_IsNumber(v) && ++bad_count <= shown_bad_values)
                    bad.push_back(
                        (cJSON_IsNumber(card_id) ? "card " + std::to_string(id) : std::string("a card")) +
                        ": " + (v == x ? "x " : "y ") + shown_value(v) + " is " + json_type_name(v) +
                        " (the plug-in writes 0)");
        },
        skip);

    if (bad_count) {
        std::string list;
        for (const std::string &b : bad) list += (list.empty() ? "" : "; ") + b;
        // bad stops at shown_bad_values while bad_count does not. With a limit of 3, five bad
        // values would list three and end in "and 2 more".
        if (bad_count > bad.size()) list += "; and " + std::to_string(bad_count - bad.size()) + " more";
        raise("not_numbers", "values not numbers",
              "answers from " + server_ + " hold card_id, x or y that are not JSON numbers: " + list +
                  "; make the server send them as numbers",
              now_ms, as_named);
    } else {
        clear("not_numbers");
    }

    if (skipped_count) {
        std::string list;
        for (const std::string &k : skipped) list += (list.empty() ? "" : "; ") + k;
        if (skipped_count > skipped.size())
            list += "; and " + std::to_string(skipped_count - skipped.size()) + " more";
        raise("skipped_cards", "cards without x or y",
              "answers from " + server_ + " hold mapped cards without x or y, which the plug-in skips (it " +
                  "writes none of their points): " + list + "; make the server send x and y in every card",
              now_ms, as_named);
    } else {
        clear("skipped_cards");
    }

    // The result is not needed: the loop below picks out the ids whose reading is unmapped, so
    // each id beyond 32 bits is told in just one of the two problems.
    judge_beyond_ids(beyond, now_ms);
    // Named as sent: the plug-in's reading of them is an id the server never sent.
    std::vector<std::string> beyond_unmapped;
    for (const auto &[sent, read] : beyond)
        if (!mapped_.count(read))
            beyond_unmapped.push_back(sent + " (the plug-in reads it as " + std::to_string(read) + ")");
    judge_unmapped(unmapped_ids, beyond_unmapped, now_ms);

    // Also opens the rationing in answer_delivered once missing_after_answers is reached.
    ++analysed_answers_;
    // Sorted, so that 2500 mapped cards cost a search each, not a scan.
    std::vector<int32_t> present_sorted = present;
    std::sort(present_sorted.begin(), present_sorted.end());
    std::vector<int32_t> missing;
    std::string missing_points;
    // Taken by reference because the count is stored in the map. One appearance sets it back to 0,
    // so only an unbroken run of analysed answers without the card reaches the limit.
    for (auto &[id, card] : mapped_) {
        const bool came = std::binary_search(present_sorted.begin(), present_sorted.end(), id);
        card.answers_without = came ? 0 : card.answers_without + 1;
        if (card.answers_without < missing_after_answers) continue;
        missing.push_back(id);
        // The id is already in missing, which gives the full total; only the naming of points
        // stops at shown_cards.
        if (missing.size() > shown_cards) continue;
        missing_points +=
            (missing_points.empty() ? "" : "; ") + std::to_string(id) + " (" + points_of(card.points) + ")";
    }
    if (!missing.empty()) {
        std::vector<int32_t> sent;
        // Built from present rather than the sorted copy, so the ids stay in the order the server
        // sent them. The scan for repeats runs only when a card is missing.
        for (int32_t id : present)
            if (std::find(sent.begin(), sent.end(), id) == sent.end()) sent.push_back(id);
        const std::string server_sends =
            sent.empty() ? "the server sends no cards" : "the server sends " + id_list(sent, 3);
        if (missing.size() > shown_cards)
            missing_points += "; and " + std::to_string(missing.size() - shown_cards) + " more";
        raise("missing_cards", "mapped cards missing",
              std::to_string(missing.size()) +
                  (missing.size() == 1 ? " mapped card is" : " mapped cards are") + " in none of the last " +
                  std::to_string(missing_after_answers) + " answers from " + server_ + ": " + missing_points +
                  "; " + server_sends +
                  ": check the points' card ids, or whether those cards are switched on",
              now_ms, as_named);
    } else {
        clear("missing_cards");
    }
}

void diagnosis::judge_unmapped(const std::vector<int32_t> &unmapped, const std::vector<std::string> &beyond,
                               int64_t now_ms) {
    if (unmapped.empty() && beyond.empty()) {
        clear("unmapped_cards");
        return;
    }
    // Cards of another channel on the same server are that channel's to
    // write: points for them here would write them twice.
    std::map<std::vector<int32_t>, std::vector<int32_t>> by_channels;
    // Cards that neither this channel nor another one maps: the only ones for which adding a point
    // may be the answer.
    std::vector<int32_t> nowhere;
    for (int32_t id : unmapped) {
        const auto other = mapped_elsewhere_.find(id);
        if (other == mapped_elsewhere_.end())
            nowhere.push_back(id);
        else
            by_channels[other->second].push_back(id);
    }
    std::string advice;
    for (const auto &[channels, ids] : by_channels) {
        std::vector<std::string> numbers;
        for (int32_t n : channels) numbers.push_back(std::to_string(n));
        std::string names;
        // For channels 1, 2 and 3 the separators are nothing, then ", ", then " and ", giving "1,
        // 2 and 3"; two channels give "2 and 3".
        for (std::size_t i = 0; i < numbers.size(); ++i)
            names += (i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ") + numbers[i];
        advice += "; " + std::string(ids.size() == 1 ? "card " : "cards ") + id_runs(ids, shown_cards) +
                  (ids.size() == 1 ? " is" : " are") + " mapped in " +
                  (channels.size() == 1 ? "channel " : "channels ") + names + ": nothing to add";
    }
    const std::string beyond_fix =
        "no point can map a card id beyond 32 bits: make the server send card ids from -2147483648 to "
        "2147483647";
    // With no card mapped elsewhere, one piece of advice covers them all. Otherwise each group
    // needs its own, as adding points is right for some cards and wrong for others.
    if (by_channels.empty()) {
        advice += "; their positions are not written";
        if (!nowhere.empty()) advice += ": add points with these card ids if they belong here";
        // The colon opens the advice when nothing came before it; after the hint to add points a
        // semicolon joins the two.
        if (!beyond.empty()) advice += (nowhere.empty() ? ": " : "; ") + beyond_fix;
    } else {
        if (!nowhere.empty())
            advice += "; " + std::string(nowhere.size() == 1 ? "card " : "cards ") +
                      id_runs(nowhere, shown_cards) + (nowhere.size() == 1 ? " is" : " are") +
                      " mapped in no channel: add points with " +
                      (nowhere.size() == 1 ? "its card id" : "these card ids") + " if they belong here";
        if (!beyond.empty()) advice += "; " + beyond_fix;
    }
    std::string list = unmapped.empty() ? "" : id_list(unmapped, shown_cards);
    if (!beyond.empty()) list += (list.empty() ? "" : ", ") + text_list(beyond, shown_cards);
    // Counts different ids, not appearances, since judge_cards enters each id or sent text once.
    const std::size_t count = unmapped.size() + beyond.size();
    raise("unmapped_cards", "unmapped cards",
          "answers from " + server_ + " hold " + std::to_string(count) + (count == 1 ? " card" : " cards") +
              " that no telemetry point " + (by_channels.empty() ? "" : "of this channel ") + "maps: " + list +
              advice,
          now_ms);
}

namespace {

// What an answer that brought no mapped value was, in a few words.
std::string answer_gist(const answer_record &r) {
    // The order matters: a thrown-away answer is told by its status before its contents are looked
    // at. Points without a value can only be values that were not numbers, because the caller asks
    // only when no write came from a number.
    if (!r.taken) return "status " + std::to_string(r.status()) + ", thrown away";
    if (!r.points.empty()) return "values not numbers";
    if (r.cards == 0) return "no cards";
    return std::to_string(r.cards) + (r.cards == 1 ? " card" : " cards") + ", none mapped";
}

}  // namespace

// Runs for every finished answer, without the rationing of answer_delivered, because it reads the
// writes already made and parses nothing.
void diagnosis::answer_finished(const answer_record &answer, int64_t now_ms) {
    note_time(now_ms);
    judge_repeated_cards(answer, now_ms);
    judge_frozen_positions(answer, now_ms);
    const bool brought_value = std::any_of(answer.points.begin(), answer.points.end(),
                                           [](const point_write &p) { return p.from_number; });
    // A 0 written in place of something that was not a number does not count as a value.
    // first_valueless_ms_ needs no reset, as the next answer without a value finds the count at 0
    // and stamps it anew.
    if (brought_value) {
        valueless_.clear();
        valueless_answers_ = 0;
        last_value_ms_ = now_ms;
        clear("no_values");
        return;
    }
    if (valueless_answers_++ == 0) first_valueless_ms_ = now_ms;
    // Dropping the oldest first keeps at most missing_after_answers descriptions, while
    // valueless_answers_ goes on counting the whole run.
    if (valueless_.size() == missing_after_answers) valueless_.erase(valueless_.begin());
    valueless_.push_back(answer_gist(answer));
}

void diagnosis::status_shown(bool normal, int64_t now_ms) {
    note_time(now_ms);
    // Stamped only on the change to normal. Stamping on every call would restart the wait each
    // time, and no_values_ms would never pass between calls.
    if (normal && !status_normal_) normal_since_ms_ = now_ms;
    status_normal_ = normal;
    if (!normal) {
        clear("no_values");
        return;
    }
    // The later of the two, so time before the status turned normal, or before the last value, is
    // not held against the server.
    const int64_t since = std::max(normal_since_ms_, last_value_ms_);
    // Either enough answers without a value or enough time is reason to go on. Returning here
    // clears nothing: a value in answer_finished or a status that is not normal does that.
    if (valueless_answers_ < missing_after_answers && now_ms - since < no_values_ms) return;
    // Counted once per answer that brought nothing, not once per pass.
    if (active("no_values") && valueless_answers_ == valueless_counted_) return;
    valueless_counted_ = valueless_answers_;
    std::string last;
    for (const std::string &g : valueless_) last += (last.empty() ? "" : "; ") + g;
    // With no answer at all the count stays 0, so once the problem is active the check above
    // returns and the line keeps the time it was first raised with.
    const std::string what = valueless_answers_ == 0
                                 ? "no answer was taken in " + seconds_text(now_ms - since)
                                 : "the last " + std::to_string(valueless_.size()) +
                                       (valueless_.size() == 1 ? " answer was: " : " answers were: ") + last;
    raise("no_values", "no values",
          "the status point says comm normal, yet no mapped point of the channel has got a value from " +
              server_ + " in " + std::to_string(valueless_answers_) +
              (valueless_answers_ == 1 ? " answer" : " answers") + " (" +
              seconds_text(now_ms - (valueless_answers_ ? first_valueless_ms_ : since)) + "): " + what +
              "; the gateway's operators see a channel that works",
          now_ms, as_named);
}

// Only fills gaps: each text the plug-in logs raises its problem only while neither that problem
// nor a more exact cause is active. Nothing is cleared here, since a log line never shows that
// things are well again.
void diagnosis::plugin_line(int, std::string_view text, int64_t now_ms) {
    note_time(now_ms);
    // These back up the diagnosis's own reading of the bytes; a cause named
    // already explains them.
    if (text.find(buffer_full_log_text) != std::string_view::npos) {
        // Each of these can fill the buffer by itself, so naming the size as well would point to a
        // second fault where there is one.
        if (!active("too_large") && !active("compressed") && !active("length_misread") &&
            !active("not_http"))
            raise("too_large", "receive buffer full",
                  "the plug-in's receive buffer (" + std::to_string(rx_buffer_bytes) +
                      " bytes) filled up and was cleared without a complete answer from " + server_ +
                      ": answers are too large, or never end as the plug-in frames them",
                  now_ms);
    } else if (text.find(parse_failed_utf8) != std::string_view::npos) {
        // judge_unparsed tells these cases apart from the body itself; the log line only says that
        // parsing failed, so it must not override them.
        if (!active("not_json") && !active("empty_body") && !active("json_comments") && !active("compressed"))
            raise("not_json", "answer not JSON",
                  "the plug-in could not parse an answer from " + server_ + " as JSON (\"son" +
                      parse_failed_utf8 + "\")",
                  now_ms);
    } else if (text.find(not_found_utf8 + "result") != std::string_view::npos) {
        if (!active("no_result") && !active("compressed"))
            raise("no_result", "no \"result\"",
                  "the plug-in found no \"result\" member in an answer from " + server_ + " (\"" +
                      not_found_utf8 + "result\")",
                  now_ms);
    }
}

}  // namespace zebhost
