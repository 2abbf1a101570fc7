// One answer as zebhost observed it, made once by the record maker from the
// observations of the pass that brought it and handed, finished, to every consumer (the console's
// lines and ndjson, the recorder, the diagnosis, metrics, reports) by const
// reference. Consumers keep what they need from it and never reach back
// into the record maker, the runner or the plug-in for the same facts.
//
// What is an answer: a response the plug-in framed and showed on the
// traffic monitor, either taken (caption 接收数据: it went on to parse it
// and write points) or thrown away (caption 接收错误请求: a status other than
// 200, or what the plug-in reads as one; nothing is written).
//
// When it is handed on: after the pass in which the plug-in framed it,
// once that pass has made the writes that belong to it, or as soon as the
// next answer of the same pass starts. Every field is filled then and stays
// as it is: a consumer that wants to keep the record copies it.
//
// The fields and their meaning are kept stable; new facts are added as new
// fields.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/records/http_stream.hpp"

struct cJSON;

namespace zebhost {

// What JSON held the member a value was read from; missing: the card has no
// such member.
enum class member_kind : uint8_t { number, string, boolean, null, list, object, missing };

// "a number", "a string", "a boolean", "null", "a list", "an object", "missing".
const char *member_kind_name(member_kind kind);
// One word for a recording: "number", "string", "boolean", "null", "list",
// "object", "missing"; and back, false for a word that is none of them.
const char *member_kind_word(member_kind kind);
bool member_kind_of_word(std::string_view word, member_kind *kind);

// A card of the body, and what its x and y members are.
struct card_kinds {
    int32_t id = 0;
    member_kind x = member_kind::number;
    member_kind y = member_kind::number;
    // The members' numbers, where they are numbers.
    double x_sent = 0;
    double y_sent = 0;
};

// One telemetry write that the answer made, in the order the plug-in made it.
struct point_write {
    int32_t point = 0;  // the point's number ("no") in the configuration
    int32_t appno = 0;
    int32_t card = 0;  // the card id the point maps
    int32_t axis = 0;  // 1: the point holds the card's x; any other axis: its y
    float value = 0;   // as written
    // The answer's member for this value (x or y of the card) was a JSON
    // number. The plug-in writes 0 for a string, a boolean, null or a list
    // in its place, so false means that the 0 written stands for no value.
    bool from_number = true;
    // What the member was; number whenever from_number is true.
    member_kind member = member_kind::number;
    // The member's number where the point cannot hold it (a value beyond a
    // 32-bit float, written as inf); 0 where that is not known.
    double sent = 0;

    bool holds_number() const { return from_number && std::isfinite(value); }
};

struct answer_record {
    int32_t channel = 0;
    // The channel's count of taken answers, this one included; a thrown-away
    // answer carries the count of those before it.
    uint64_t answer = 0;
    // Wall clock in milliseconds since the Unix epoch when the plug-in framed it.
    int64_t time_ms = 0;
    // true: taken (接收数据); false: thrown away (接收错误请求), and `points` is empty.
    bool taken = true;
    // The status line and header fields of the head that HTTP's framing of
    // the channel's bytes found at this answer's first byte (answer_framing:
    // the head is not parsed again). All empty, and header_bytes 0, when the
    // answer starts with no head that framing found: the plug-in cleared its
    // buffer or dropped bytes it held and framed from the middle of a
    // response; HTTP reads them as the body of an earlier response (one
    // without a length runs to the close); they are no HTTP, or the head
    // was cut or over 16 KiB. HTTP reads no head there, so none is made up
    // from the plug-in's reading; `taken` says what the plug-in made of it.
    response_head head;
    // The whole response as framed, head included, and the bytes after the
    // head as they came (chunk framing included): all of them without a head.
    uint64_t bytes = 0;
    uint64_t body_bytes = 0;
    // The "card_id" members in the body (in any letter case, as the plug-in
    // reads names): the cards the server sent, mapped or not.
    uint32_t cards = 0;
    std::vector<point_write> points;
    // The body's elements with a card_id but without x or y (missing there):
    // the plug-in skips them, so their points are not written. Filled only
    // when the answer is read for its members (see members_in_question).
    std::vector<card_kinds> skipped;
    // From the request sent to this answer framed, on the monotonic clock;
    // empty when no request of this connection was waiting for it.
    std::optional<std::chrono::microseconds> round_trip;

    int status() const { return head.status; }
    // The cards that had points written, a card counted once per run of its
    // writes (the plug-in writes a card's points one after the other).
    uint32_t cards_written() const;
    // Every write came from a JSON number.
    bool all_from_numbers() const;
    // And every point holds it: none was written inf for a number beyond a float.
    bool all_hold_numbers() const;
};

// The writes as a JSON list, for ndjson and recordings alike: appno, card,
// axis, value (null beside value_text for a value JSON cannot hold, with
// the member's number as "sent"), "number", and what the member was
// instead ("member") where the record can tell.
void append_points_json(std::string &out, const std::vector<point_write> &points);

// ---- for the record maker, which makes the records ---------------------------------------

// The "card_id" members in an answer's bytes, without parsing it.
uint32_t count_cards(std::string_view answer);

// Whether the answer's body must be read for mark_members: a 0 written may
// stand for a member that is no number, an inf for a number beyond a
// float, and a card of the body without
// writes, while fewer cards were written than the channel maps
// (`mapped_cards`), may be one the plug-in skipped.
bool members_in_question(const answer_record &record, uint32_t mapped_cards);

// A card the plug-in visits: its id as cJSON's valueint reads it, what its
// x and y members are, and where their values begin in the text, so that a
// number is read only when it is asked for.
struct scanned_card {
    int32_t id = 0;
    member_kind x = member_kind::number;
    member_kind y = member_kind::number;
    uint32_t x_at = 0;
    uint32_t y_at = 0;
};

// What mark_members keeps from one answer to the next, so that it allocates
// nothing once it has seen the largest answer.
struct member_scratch {
    std::vector<scanned_card> cards;
    std::vector<card_kinds> parsed;
};

// The writes follow the cards' order: each run of writes for a card belongs
// to that card's next element. A card sent twice in a row writes the same
// points again: its first point starts the next element's run. Whether
// write `i` starts a run, the one before it having begun at `run`.
inline bool starts_card_run(const std::vector<point_write> &points, std::size_t i, std::size_t run) {
    const point_write &p = points[i], &first = points[run];
    return i == 0 || points[i - 1].card != p.card || (p.point == first.point && p.axis == first.axis);
}

// Sets from_number and member of the record's writes from the answer's
// body, from_number false where the member the plug-in read was no JSON
// number, sent where the point cannot hold the number, and fills `skipped`.
// Not `whole`: the skipped cards are not wanted, and the body is read only
// to the last card whose writes are in question.
void mark_members(answer_record &record, std::string_view body, member_scratch &scratch, bool whole = true);

// Whether the cards the plug-in skipped are in question: fewer cards were
// written than the channel maps, and the body held more.
bool skipped_in_question(const answer_record &record, uint32_t mapped_cards);

// The same from cJSON's tree of `text`: what mark_members does where its
// walk over the bytes cannot vouch for the text.
void mark_members_parsed(answer_record &record, std::string_view text, std::vector<card_kinds> &scratch);

// What a member is, missing for none.
member_kind kind_of_member(const cJSON *member);

}  // namespace zebhost
