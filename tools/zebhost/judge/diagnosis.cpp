// The diagnosis of one channel. It takes the responses as HTTP framed them,
// then says where the plug-in's narrower reading of them parts from that:
// HTTP/1.1 only, Content-Length in one spelling, no decoding, a 2000 ms
// window, a 102400-byte buffer, card_id, x and y as JSON numbers.
#include "tools/zebhost/judge/diagnosis.hpp"

#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "host/zebsys.h"
#include "tools/zebhost/records/answer_cards.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

// The plug-in's GBK log texts as its lines reach the diagnosis, in UTF-8.
const std::string parse_failed_utf8 = gbk_to_utf8(parse_failed_text);
const std::string not_found_utf8 = gbk_to_utf8(not_found_text);

constexpr const char *position_path = request_path;
constexpr std::size_t shown_body_bytes = 40;
constexpr std::size_t shown_value_bytes = 20;
constexpr std::size_t shown_cards = 5;
constexpr std::size_t shown_bad_values = 3;
constexpr std::size_t max_pending_requests = 64;
// nginx's answer to plain HTTP on a port that listens with ssl.
constexpr std::string_view https_page_text = "The plain HTTP request was sent to HTTPS port";

// A TLS record's header: content type 20 to 23, then version 3.x.
bool is_tls_record(std::string_view bytes) {
    if (bytes.size() < 3) return false;
    const auto type = static_cast<unsigned char>(bytes[0]), major = static_cast<unsigned char>(bytes[1]),
               minor = static_cast<unsigned char>(bytes[2]);
    return type >= 20 && type <= 23 && major == 3 && minor <= 4;
}

// A JSON value as a short escaped text, for naming it in a line.
std::string shown_value(const cJSON *value) {
    char *printed = cJSON_PrintUnformatted(value);
    std::string text = printed ? printed : "?";
    cJSON_free(printed);
    if (text.size() > shown_value_bytes) text = text.substr(0, shown_value_bytes) + "...";
    return escape_bytes(text);
}

const char *json_type_name(const cJSON *value) {
    if (cJSON_IsNumber(value)) return "a number";  // a body that is one number
    if (cJSON_IsString(value)) return "a string";
    if (cJSON_IsBool(value)) return "a boolean";
    if (cJSON_IsNull(value)) return "null";
    if (cJSON_IsArray(value)) return "a list";
    if (cJSON_IsObject(value)) return "an object";
    return "not a number";
}

std::string id_list(const std::vector<int32_t> &ids, std::size_t shown) {
    std::string out;
    for (std::size_t i = 0; i < ids.size() && i < shown; ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    if (ids.size() > shown) out += " and " + std::to_string(ids.size() - shown) + " more";
    return out;
}

std::string seconds_text(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// Problems in the order the table names them first: what stops every
// answer, then what loses some, then what is wrong inside the answers.
int rank_of(const std::string &kind) {
    static const char *const order[] = {
        "unresolved",       "refused",       "unreachable",      "connect_timeout",
        "connect_failed",   "https",         "not_http",         "http_1_0",
        "http_version",     "compressed",    "length_spelling",  "status_",
        "too_large",        "reset",         "connection_error", "closed_mid_answer",
        "closed_no_answer", "no_answer",     "not_json",         "no_result",
        "not_numbers",      "skipped_cards", "missing_cards",    "no_values",
        "unmapped_cards"};
    for (std::size_t i = 0; i < std::size(order); ++i)
        if (kind.rfind(order[i], 0) == 0) return static_cast<int>(i);
    return static_cast<int>(std::size(order));
}

bool is_status_kind(const std::string &kind) {
    return kind.rfind("status_", 0) == 0;
}
bool is_connect_kind(const std::string &kind) {
    return kind == "unresolved" || kind == "refused" || kind == "unreachable" || kind == "connect_timeout" ||
           kind == "connect_failed";
}
// Ended by a good answer: the losses of single answers and what a single
// answer got wrong.
bool is_cleared_by_good_answer(const std::string &kind) {
    return kind == "reset" || kind == "connection_error" || kind == "closed_mid_answer" ||
           kind == "closed_no_answer" || kind == "too_large" || kind == "not_json" || kind == "no_result";
}

}  // namespace

// ---- the diagnosis --------------------------------------------------------------------------

diagnosis::diagnosis(const channel_entry &channel) : server_(shown_text(channel.server)) {
    for (const map_point &p : plugin_map(channel)) mapped_[p.card].points.push_back(p.no);
}

void diagnosis::raise(const std::string &kind, std::string brief, std::string text, int64_t now_ms) {
    problem *p = find(kind);
    if (!p) {
        p = &problems_.emplace_back();
        p->kind = kind;
        p->first_ms = now_ms;
    }
    p->brief = std::move(brief);
    p->text = std::move(text);
    ++p->count;
    p->last_ms = now_ms;
    if (p->active) {
        p->clearing_since_ms = -1;  // back before it settled: the same spell goes on
        return;
    }
    p->active = true;
    lines_.push_back({ZEB_LOG_WARN, p->text, p->kind, true});
}

void diagnosis::clear(const std::string &kind) {
    problem *p = find(kind);
    if (!p || !p->active || p->clearing_since_ms >= 0) return;
    p->clearing_since_ms = now_ms_;
}

void diagnosis::clear_now(problem &p) {
    p.active = false;
    p.clearing_since_ms = -1;
    lines_.push_back(
        {ZEB_LOG_WARN,
         "cleared: " + p.brief + " (seen " + std::to_string(p.count) + (p.count == 1 ? " time)" : " times)"),
         p.kind, false});
}

void diagnosis::settle(int64_t now_ms) {
    for (problem &p : problems_) {
        if (p.active && p.clearing_since_ms >= 0 && now_ms - p.clearing_since_ms >= settle_ms) clear_now(p);
    }
}

void diagnosis::clear_where(bool (*match)(const std::string &kind)) {
    for (problem &p : problems_)
        if (match(p.kind)) clear(p.kind);
}

bool diagnosis::active(const std::string &kind) const {
    for (const problem &p : problems_)
        if (p.kind == kind) return p.active;
    return false;
}

problem *diagnosis::find(const std::string &kind) {
    for (problem &p : problems_)
        if (p.kind == kind) return &p;
    return nullptr;
}

std::string diagnosis::current() const {
    return top_problem(false);
}

std::string diagnosis::current_failure() const {
    return top_problem(true);
}

std::string diagnosis::top_problem(bool failures_only) const {
    const problem *top = nullptr;
    int others = 0;
    for (const problem &p : problems_) {
        if (!p.active || (failures_only && p.kind == "unmapped_cards")) continue;
        if (top) ++others;
        if (!top || rank_of(p.kind) < rank_of(top->kind)) top = &p;
    }
    if (!top) return "ok";
    return others ? top->brief + " (+" + std::to_string(others) + " more)" : top->brief;
}

std::vector<diagnosis_line> diagnosis::take_lines() {
    std::vector<diagnosis_line> out;
    out.swap(lines_);
    return out;
}

void diagnosis::request_sent(int64_t now_ms) {
    note_time(now_ms);
    if (pending_.size() >= max_pending_requests) pending_.erase(pending_.begin());
    pending_.push_back({now_ms});
}

void diagnosis::bytes_framed(const stream_facts &facts, int64_t now_ms) {
    note_time(now_ms);
    judge_steps(facts, now_ms);
    if (is_tls_record(facts.not_http))
        raise_https(now_ms);
    else if (!facts.not_http.empty())
        raise("not_http", "not HTTP",
              "the server at " + server_ + " answers with bytes that are no HTTP response (they begin \"" +
                  escape_bytes(std::string(facts.not_http)) +
                  "\"): check that \"server\" names the positioning server's HTTP port",
              now_ms);
    // A body without a length known up front shows its size only as it comes.
    if (facts.biggest_response > rx_buffer_bytes && !active("too_large"))
        raise("too_large", "answer too large",
              "an answer from " + server_ + " is over " + std::to_string(rx_buffer_bytes) +
                  " bytes, more than the plug-in's receive buffer holds: it clears the buffer and the "
                  "answer is lost; make the server send fewer cards per answer",
              now_ms);
}

void diagnosis::judge_steps(const stream_facts &facts, int64_t now_ms) {
    for (const framing_step &step : facts.steps) {
        if (step.body_known) {
            // The status problem dates from its status line, not from its body.
            judge_status(step, head_ms_);
        } else {
            head_ms_ = now_ms;
            judge_head(step.head, now_ms);
        }
    }
}

void diagnosis::raise_https(int64_t now_ms) {
    raise("https", "HTTPS port",
          "the server at " + server_ +
              " speaks HTTPS on this port; the plug-in speaks plain HTTP: use the server's HTTP port",
          now_ms);
}

void diagnosis::judge_head(const response_head &head, int64_t now_ms) {
    for (pending_request &r : pending_) {
        if (r.head_seen) continue;
        r.head_seen = true;
        const int64_t took = now_ms - r.sent_ms;
        if (took <= response_window_ms) {
            clear("no_answer");
        } else {
            std::string text = "an answer from " + server_ + " came " + seconds_text(took) +
                               " after its request, later than the plug-in's " +
                               std::to_string(response_window_ms) +
                               " ms response window: the "
                               "plug-in takes the link as down meanwhile and asks again; make the server "
                               "answer faster";
            problem *late = find("no_answer");
            if (!r.counted_late)
                raise("no_answer", "answers too slow", std::move(text), now_ms);
            else if (late && late->active)
                late->text = std::move(text);  // counted when the window ran out; now the delay is known
            r.counted_late = true;
        }
        break;
    }

    close_announced_ = head.connection_close;
    static constexpr const char *http_version_fix =
        "the plug-in speaks HTTP/1.1 only and takes every other answer as status 400 "
        "(\"parse_request error =400\"): serve the path with HTTP/1.1";
    if (equal_folded(head.version, "HTTP/1.1")) {
        clear("http_1_0");
        clear("http_version");
    } else if (equal_folded(head.version, "HTTP/1.0")) {
        raise("http_1_0", "HTTP/1.0 server",
              "the server at " + server_ + " answers HTTP/1.0; " + http_version_fix, now_ms);
    } else {
        raise("http_version", "not HTTP/1.1",
              "the server at " + server_ + " answers with version \"" + escape_bytes(head.version) + "\"; " +
                  http_version_fix,
              now_ms);
    }

    if (head.compressed()) {
        const char *how = head.chunked()
                              ? " and chunked: the plug-in never even finds the end of such an answer, so it "
                                "logs nothing and writes nothing"
                              : ": the plug-in reads the compressed bytes as JSON and fails";
        raise("compressed", "compressed answers",
              "answers from " + server_ +
                  " are compressed (Content-Encoding: " + escape_bytes(head.content_encoding) + ")" + how +
                  "; the plug-in does not decode compressed bodies: turn compression off for " +
                  position_path + " (nginx: gzip off; in its location)",
              now_ms);
    } else {
        clear("compressed");
    }

    if (head.content_length && !head.length_spelled_as_plugin_reads && !head.chunked()) {
        raise("length_spelling", "Content-Length spelling",
              "answers from " + server_ +
                  " carry their length in a header not spelled \"Content-Length:\", the only spelling the "
                  "plug-in finds; it then waits for a chunked end that never comes: make the server (or a "
                  "proxy in front of it) send \"Content-Length:\" or a chunked body",
              now_ms);
    } else {
        clear("length_spelling");
    }

    if (head.content_length && head.header_bytes + *head.content_length > rx_buffer_bytes)
        raise("too_large", "answer too large",
              "an answer from " + server_ + " is " +
                  std::to_string(head.header_bytes + *head.content_length) +
                  " bytes, more than the plug-in's receive buffer of " + std::to_string(rx_buffer_bytes) +
                  " holds: it clears the buffer and the answer is lost; make the server send fewer cards per "
                  "answer",
              now_ms);
}

void diagnosis::judge_status(const framing_step &step, int64_t head_ms) {
    const response_head &head = step.head;
    const std::string_view body_start = step.body_start;
    if (head.status == 200) {
        clear_where(is_status_kind);
        clear("https");
    } else if (head.status == 400 && body_start.find(https_page_text) != std::string_view::npos) {
        raise_https(head_ms);
    } else {
        std::string meaning;
        if (head.status == 404)
            meaning =
                "the server has no " + std::string(position_path) +
                ", the fixed path the plug-in asks for: check that this is the positioning server's port "
                "and that its position service is enabled";
        else if (head.status == 401 || head.status == 403)
            meaning =
                "the server wants a login or forbids the path, and the plug-in can send no credentials: "
                "allow " +
                std::string(position_path) + " without a login for the gateway's address";
        else if (head.status >= 500 && head.status < 600)
            meaning = "the server reports a fault of its own: look at the positioning server's log";
        else
            meaning = "the plug-in takes only status 200";
        const std::string body = !body_start.empty()
                                     ? "; its body begins \"" +
                                           escape_bytes(std::string(body_start.substr(0, shown_body_bytes))) +
                                           (body_start.size() > shown_body_bytes ? "...\"" : "\"")
                                 : step.cut ? "; the connection closed before its body came"
                                            : "; its body is empty";
        raise("status_" + std::to_string(head.status), "HTTP " + std::to_string(head.status),
              "the server at " + server_ + " answers status " + std::to_string(head.status) +
                  " (\"parse_request error =" + std::to_string(head.status) + "\"): " + meaning + body,
              head_ms);
    }
}

void diagnosis::answer_ended(int64_t) {
    if (!pending_.empty()) pending_.erase(pending_.begin());
}

void diagnosis::answer_delivered(const answer_record &answer, std::string_view body, int64_t now_ms) {
    note_time(now_ms);
    answer_ended(now_ms);
    // Parsing every answer again would double zebhost's work at SendPeriod 0;
    // one a second tells as much, and every answer is read while its content
    // is in question.
    const bool in_question = std::any_of(problems_.begin(), problems_.end(), [](const problem &p) {
        return p.active && (p.kind == "not_json" || p.kind == "no_result");
    });
    if (!in_question && analysed_answers_ >= missing_after_answers &&
        now_ms - analysed_ms_ < analysis_interval_ms)
        return;
    analysed_ms_ = now_ms;
    if (answer.head.header_bytes == 0) return;
    if (answer.head.compressed()) return;  // named from the header already
    judge_body(body, now_ms);
}

void diagnosis::answer_discarded(const answer_record &, int64_t now_ms) {
    note_time(now_ms);
    answer_ended(now_ms);
}

void diagnosis::judge_body(std::string_view body, int64_t now_ms) {
    // As the plug-in parses it: the text up to its first NUL.
    const std::string_view text = body.substr(0, body.find('\0'));
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (!root) {
        raise("not_json", "answer not JSON",
              "an answer from " + server_ + " is not JSON (it begins \"" +
                  escape_bytes(std::string(text.substr(0, shown_body_bytes))) +
                  "\"): is something other than the positioning server (a web page, a proxy's error or login "
                  "page) answering " +
                  position_path + "?",
              now_ms);
        return;
    }
    clear("not_json");
    const cJSON *result = cJSON_GetObjectItem(root, "result");
    if (!result) {
        std::string members;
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
    clear_where(is_cleared_by_good_answer);
    judge_cards(result, now_ms);
    cJSON_Delete(root);
}

void diagnosis::judge_cards(const cJSON *result, int64_t now_ms) {
    std::vector<int32_t> unmapped;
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
            const int32_t id = card_id->valueint;
            present.push_back(id);
            if (!mapped_.count(id) && std::find(unmapped.begin(), unmapped.end(), id) == unmapped.end())
                unmapped.push_back(id);
            if (!cJSON_IsNumber(card_id) && ++bad_count <= shown_bad_values)
                bad.push_back("card_id " + shown_value(card_id) + " is " + json_type_name(card_id) +
                              " (the plug-in takes card " + std::to_string(id) + ")");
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
        if (bad_count > bad.size()) list += "; and " + std::to_string(bad_count - bad.size()) + " more";
        raise("not_numbers", "values not numbers",
              "answers from " + server_ + " hold card_id, x or y that are not JSON numbers: " + list +
                  "; make the server send them as numbers",
              now_ms);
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
              now_ms);
    } else {
        clear("skipped_cards");
    }

    if (!unmapped.empty()) {
        raise("unmapped_cards", "unmapped cards",
              "answers from " + server_ + " hold " + std::to_string(unmapped.size()) +
                  (unmapped.size() == 1 ? " card" : " cards") +
                  " that no telemetry point maps: " + id_list(unmapped, shown_cards) +
                  "; their positions are not written: add points with these card ids if they belong here",
              now_ms);
    } else {
        clear("unmapped_cards");
    }

    ++analysed_answers_;
    // Sorted, so that 2500 mapped cards cost a search each, not a scan.
    std::vector<int32_t> present_sorted = present;
    std::sort(present_sorted.begin(), present_sorted.end());
    std::vector<int32_t> missing;
    std::string missing_points;
    for (auto &[id, card] : mapped_) {
        const bool came = std::binary_search(present_sorted.begin(), present_sorted.end(), id);
        card.answers_without = came ? 0 : card.answers_without + 1;
        if (card.answers_without < missing_after_answers) continue;
        missing.push_back(id);
        if (missing.size() > shown_cards) continue;
        std::string points;
        for (int32_t no : card.points) points += (points.empty() ? "" : ", ") + std::to_string(no);
        missing_points +=
            (missing_points.empty() ? "" : "; ") + std::to_string(id) + " (points " + points + ")";
    }
    if (!missing.empty()) {
        std::vector<int32_t> sent;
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
              now_ms);
    } else {
        clear("missing_cards");
    }
}

namespace {

// What an answer that brought no mapped value was, in a few words.
std::string answer_gist(const answer_record &r) {
    if (!r.taken) return "status " + std::to_string(r.status()) + ", thrown away";
    if (!r.points.empty()) return "values not numbers";
    if (r.cards == 0) return "no cards";
    return std::to_string(r.cards) + (r.cards == 1 ? " card" : " cards") + ", none mapped";
}

}  // namespace

void diagnosis::answer_finished(const answer_record &answer, int64_t now_ms) {
    note_time(now_ms);
    const bool brought_value = std::any_of(answer.points.begin(), answer.points.end(),
                                           [](const point_write &p) { return p.from_number; });
    if (brought_value) {
        valueless_.clear();
        valueless_answers_ = 0;
        last_value_ms_ = now_ms;
        clear("no_values");
        return;
    }
    if (valueless_answers_++ == 0) first_valueless_ms_ = now_ms;
    if (valueless_.size() == missing_after_answers) valueless_.erase(valueless_.begin());
    valueless_.push_back(answer_gist(answer));
}

void diagnosis::status_shown(bool normal, int64_t now_ms) {
    note_time(now_ms);
    if (normal && !status_normal_) normal_since_ms_ = now_ms;
    status_normal_ = normal;
    if (!normal) {
        clear("no_values");
        return;
    }
    const int64_t since = std::max(normal_since_ms_, last_value_ms_);
    if (valueless_answers_ < missing_after_answers && now_ms - since < no_values_ms) return;
    // Counted once per answer that brought nothing, not once per pass.
    if (active("no_values") && valueless_answers_ == valueless_counted_) return;
    valueless_counted_ = valueless_answers_;
    std::string last;
    for (const std::string &g : valueless_) last += (last.empty() ? "" : "; ") + g;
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
          now_ms);
}

void diagnosis::plugin_line(int, std::string_view text, int64_t now_ms) {
    note_time(now_ms);
    // These back up the diagnosis's own reading of the bytes; a cause named
    // already explains them.
    if (text.find(buffer_full_log_text) != std::string_view::npos) {
        if (!active("too_large") && !active("compressed") && !active("length_spelling") &&
            !active("not_http"))
            raise("too_large", "receive buffer full",
                  "the plug-in's receive buffer (" + std::to_string(rx_buffer_bytes) +
                      " bytes) filled up and was cleared without a complete answer from " + server_ +
                      ": answers are too large, or never end as the plug-in frames them",
                  now_ms);
    } else if (text.find(parse_failed_utf8) != std::string_view::npos) {
        if (!active("not_json") && !active("compressed"))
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

void diagnosis::connect_failed(int error, int64_t now_ms) {
    note_time(now_ms);
    const std::string where = "cannot connect to " + server_ + ": " + std::strerror(error);
    if (error == ECONNREFUSED)
        raise("refused", "connection refused",
              where +
                  "; nothing listens there: start the positioning server, or correct \"server\" (host:port)",
              now_ms);
    else if (error == EHOSTUNREACH || error == ENETUNREACH)
        raise("unreachable", "host unreachable",
              where + "; check the address, the cable or network, and the gateway's own IP settings", now_ms);
    else if (error == ETIMEDOUT)
        raise("connect_timeout", "connect timed out",
              where +
                  "; the host is down or a firewall drops the connection: check the address and that the "
                  "port is open",
              now_ms);
    else
        raise("connect_failed", "cannot connect", where, now_ms);
}

void diagnosis::resolve_failed(const std::string &why, int64_t now_ms) {
    note_time(now_ms);
    raise("unresolved", "host name not found",
          "cannot resolve the host name of " + server_ + ": " + shown_text(why) +
              "; check the name in \"server\", the gateway's DNS servers (/etc/resolv.conf) and /etc/hosts",
          now_ms);
}

void diagnosis::connected(int64_t now_ms) {
    note_time(now_ms);
    close_announced_ = false;
    // A connect that works is the end of a connect problem at once.
    for (problem &p : problems_)
        if (p.active && is_connect_kind(p.kind)) clear_now(p);
}

void diagnosis::closed(int error, const stream_facts &facts, int64_t now_ms) {
    note_time(now_ms);
    // The close may be what makes a refused answer's body start known.
    judge_steps(facts, now_ms);
    const uint64_t got = facts.cut_bytes;
    const bool mid = facts.cut;
    const bool unanswered = !pending_.empty() && !pending_.front().head_seen;
    pending_.clear();
    const std::string lost =
        "this answer is lost, and so is the next, since the plug-in must connect again first";
    if (error == ECONNRESET || error == EPIPE) {
        raise(
            "reset", "connection reset",
            server_ + " reset the connection" +
                (mid ? " in the middle of an answer (" + std::to_string(got) + " bytes came): " + lost : "") +
                "; look at the server's log, or for a proxy or firewall that cuts connections",
            now_ms);
    } else if (error != 0) {
        raise("connection_error", "connection broken",
              "the connection to " + server_ + " broke: " + std::strerror(error) + (mid ? "; " + lost : ""),
              now_ms);
    } else if (mid) {
        raise("closed_mid_answer", "closed mid-answer",
              server_ + " closed the connection in the middle of an answer (" + std::to_string(got) +
                  " bytes came): " + lost + "; look at the server's (or a proxy's) time and size limits",
              now_ms);
    } else if (unanswered && !close_announced_ && !active("https")) {
        // A server that said "Connection: close" (a keep-alive limit, say)
        // and closed is within its rights, though the request sent meanwhile
        // goes unanswered.
        raise("closed_no_answer", "closed, no answer",
              server_ + " closed the connection without answering the request: check that it serves GET " +
                  position_path +
                  " over plain HTTP/1.1 (a server that speaks HTTPS on this port closes so too)",
              now_ms);
    }
}

void diagnosis::tick(int64_t now_ms) {
    note_time(now_ms);
    settle(now_ms);
    // The plug-in asks again when its window runs out, so several requests may wait.
    for (pending_request &r : pending_) {
        if (r.head_seen || r.counted_late || now_ms - r.sent_ms <= response_window_ms) continue;
        r.counted_late = true;
        raise("no_answer", "no answer in " + wait_text(response_window_ms),
              "no answer from " + server_ + " within the plug-in's " + std::to_string(response_window_ms) +
                  " ms response window: the plug-in takes the "
                  "link as down and asks again; make the server answer " +
                  position_path + " faster",
              now_ms);
    }
}

}  // namespace zebhost
