// The diagnosis of one channel: what went wrong, read from what the host
// sees (the socket's bytes as HTTP's framing found them, the connection's
// events, the answer records and the plug-in's log lines), never from the
// plug-in's state. It frames nothing itself: answer_framing does, once.
//
// Every event carries its time in milliseconds since the Unix epoch, so a
// test drives the clock. Each problem gives one warn line when it starts
// and one when it clears, however many answers show it in between.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/http_stream.hpp"
#include "tools/zebhost/text/text.hpp"

struct cJSON;

namespace zebhost {

// What confirms a problem for a run's verdict: how long it goes on, and
// how many times it is seen in that spell.
struct confirmation {
    int64_t ms = 0;
    uint64_t times = 1;
};

struct problem {
    std::string kind;   // stable key: "compressed", "status_404", "refused", ...
    std::string text;   // one line for a field engineer: the cause and the fix
    std::string brief;  // a few words for the table's channel line
    uint64_t count = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    bool active = false;
    // Since when an active problem has stayed away; -1 while it goes on.
    int64_t clearing_since_ms = -1;
    int64_t active_since_ms = 0;  // when it last became active
    uint64_t times_active = 0;    // seen since then
    confirmation confirmed_by;
};

// A point's value as an answer wrote it, for telling positions that never move.
struct diagnosis_held_position {
    int32_t point;
    int32_t card;
    uint32_t bits;  // of the float written
};

struct diagnosis_line {
    int level;  // a zeb_log_level
    std::string text;
    std::string kind;   // of the problem the line is about
    bool start = true;  // false: the line says it cleared
};

class diagnosis {
public:
    // The plug-in's response window and receive buffer.
    static constexpr int64_t response_window_ms = zebhost::response_window_ms;
    static constexpr uint64_t rx_buffer_bytes = zebhost::rx_buffer_bytes;
    // A mapped card absent from this many answers in a row is missing.
    static constexpr int missing_after_answers = 3;
    // A problem clears once it has stayed away this long: a server that fails
    // every other answer gives one start line, not one per flip.
    static constexpr int64_t settle_ms = 10000;
    // Once a channel runs well, at most one answer in this time is parsed again.
    static constexpr int64_t analysis_interval_ms = 1000;
    static constexpr int64_t no_values_ms = 30000;
    // Every card the server sends kept its x and y to the bit this long and
    // over this many answers: a positioning engine that stopped behind a
    // web front that still answers. Live tags jitter from fix to fix, so
    // five fixes that agree is no chance; fewer in a minute (a SendPeriod
    // of 15 s and more) could be one cached answer served again.
    static constexpr int64_t frozen_after_ms = 60000;
    static constexpr int frozen_after_answers = 5;
    // What confirms a problem unless it says otherwise: a response window,
    // and seen again. The plug-in asks again only once its window has run
    // out, so a server that fails once has answered the next request by
    // then.
    static constexpr confirmation one_window{response_window_ms, 2};
    // What the cards of an answer show, as the plug-in wrote them (0 for a
    // value that is no number, nothing for a card without x or y), and what
    // is named only after the answers it needs: at once.
    static constexpr confirmation as_named{0, 1};

    // `site`: every channel of the configuration, so that a card this channel
    // leaves unmapped can be told as another's of the same server.
    explicit diagnosis(const channel_entry &channel, const std::vector<channel_entry> &site = {});

    void request_sent(int64_t now_ms);
    // What HTTP's framing found in the bytes that came off the socket.
    void bytes_framed(const stream_facts &facts, int64_t now_ms);
    // An answer the plug-in took (caption 接收数据), with its body as HTTP
    // reads it, as it is framed: its head is filled in, its writes are not yet.
    void answer_delivered(const answer_record &answer, std::string_view body, int64_t now_ms);
    // An answer the plug-in threw away (caption 接收错误请求).
    void answer_discarded(const answer_record &answer, int64_t now_ms);
    // The same answer once its pass has made its writes.
    void answer_finished(const answer_record &answer, int64_t now_ms);
    // After each pass: whether the channel's status point shows comm normal.
    // While it does and no mapped value comes for missing_after_answers
    // answers or no_values_ms, that is a problem of its own.
    void status_shown(bool normal, int64_t now_ms);
    // One of the plug-in's log lines, in UTF-8.
    void plugin_line(int level, std::string_view text, int64_t now_ms);
    void connect_failed(int error, int64_t now_ms);
    // The server's host name could not be looked up; `why` says what the resolver said.
    void resolve_failed(const std::string &why, int64_t now_ms);
    void connected(int64_t now_ms);
    // The connection ended: 0 when the peer closed it, else the errno;
    // `facts` what its end did to the response in progress.
    void closed(int error, const stream_facts &facts, int64_t now_ms);
    void tick(int64_t now_ms);

    // Every problem seen so far, active or cleared, in the order they first came.
    const std::vector<problem> &problems() const { return problems_; }
    // "ok", or the most important active problem in a few words.
    std::string current() const;
    // The same, leaving out what loses no mapped value: cards that no point
    // maps are another channel's on a shared server as often as a mistake.
    std::string current_failure() const;
    // The status point says comm normal while no mapped value arrives.
    bool values_missing() const { return active("no_values"); }
    // By the time of the latest event: the gravest failing problem that has
    // lasted what confirms it, in a few words, or empty. What a run's verdict
    // fails the channel on.
    std::string confirmed_failure() const;
    // What keeps a verdict open: a failing problem not confirmed yet, or
    // one that has stayed away but not yet long enough to clear, as
    // "HTTP 503, for 1.2 s of the 2.0 s that confirm it"; empty when none.
    std::string unsettled_failure() const;
    // Whether the latest answer was taken, not thrown away: answers still
    // come that can tell why a point stays unwritten.
    bool last_answer_taken() const { return last_answer_taken_; }
    // A response has come whose answer the plug-in has neither taken nor
    // thrown away yet (it holds a refused one a while), within a window.
    bool answer_in_hand() const {
        return unanswered_head_ms_ >= 0 && now_ms_ - unanswered_head_ms_ < response_window_ms;
    }
    // The lines to log since the last call.
    std::vector<diagnosis_line> take_lines();

private:
    struct pending_request {
        int64_t sent_ms;
        bool head_seen = false;
        bool counted_late = false;
    };
    struct mapped_card {
        std::vector<int32_t> points;  // point numbers
        int answers_without = 0;
    };

    void note_time(int64_t now_ms) { now_ms_ = now_ms; }
    void raise(const std::string &kind, std::string brief, std::string text, int64_t now_ms,
               confirmation confirmed_by = one_window);
    bool confirmed(const problem &p) const;
    // Starts the settling of an active problem; settle() ends it.
    void clear(const std::string &kind);
    void settle(int64_t now_ms);
    void clear_now(problem &p);
    void clear_where(bool (*match)(const std::string &kind));
    bool active(const std::string &kind) const;
    std::string top_problem(bool failures_only) const;
    problem *find(const std::string &kind);

    void judge_steps(const stream_facts &facts, int64_t now_ms);
    void judge_head(const response_head &head, int64_t now_ms);
    // Once the start of its body is known, so that a problem can quote it.
    // `head_ms`: when its status line came.
    void judge_status(const framing_step &step, int64_t head_ms);
    void raise_https(int64_t now_ms);
    void judge_body(std::string_view body, int64_t now_ms);
    // `text`: the body up to its first NUL, as the plug-in parses it.
    void judge_unparsed(std::string_view body, std::string_view text, int64_t now_ms);
    void judge_cards(const cJSON *result, int64_t now_ms);
    // A "result" that is no list and holds no card; true when it raised.
    bool judge_result_list(const cJSON *result, int64_t now_ms);
    // A card_id beyond 32 bits whose reading is a mapped card; true when it raised.
    bool judge_beyond_ids(const std::vector<std::pair<std::string, int32_t>> &beyond, int64_t now_ms);
    // From the writes of an answer: a card written twice, positions that never move.
    void judge_repeated_cards(const answer_record &answer, int64_t now_ms);
    void judge_frozen_positions(const answer_record &answer, int64_t now_ms);
    // Cards that came and that no point of this channel maps; `beyond` the ids
    // beyond 32 bits that no point can map, named as sent.
    void judge_unmapped(const std::vector<int32_t> &unmapped, const std::vector<std::string> &beyond,
                        int64_t now_ms);
    void answer_ended(int64_t now_ms);

    std::string server_;
    std::map<int32_t, mapped_card> mapped_;
    // Cards not mapped here that other channels of the same server map, and
    // their numbers.
    std::map<int32_t, std::vector<int32_t>> mapped_elsewhere_;
    // Oldest first; a vector keeps its room, where a deque would allocate as
    // requests come and go.
    std::vector<pending_request> pending_;
    int analysed_answers_ = 0;
    bool last_answer_taken_ = false;
    int64_t analysed_ms_ = 0;       // when an answer was last parsed
    bool close_announced_ = false;  // the last answer said the server closes after it
    std::vector<problem> problems_;
    std::vector<diagnosis_line> lines_;
    int64_t now_ms_ = 0;               // of the event in hand
    int64_t head_ms_ = 0;              // when the latest head of the stream came
    int64_t unanswered_head_ms_ = -1;  // of a head whose answer the plug-in has not ended yet
    // Since the last answer that brought a mapped value: how many came, and
    // the gist of the last few of them.
    int valueless_answers_ = 0;
    int valueless_counted_ = -1;
    std::vector<std::string> valueless_;
    int64_t last_value_ms_ = 0;
    int64_t first_valueless_ms_ = 0;  // of the first answer since the last value
    int64_t normal_since_ms_ = 0;
    bool status_normal_ = false;
    // The positions of the run of answers that moved no card, by point,
    // since when and over how many answers; the next answer's, sorted alike.
    std::vector<diagnosis_held_position> frozen_;
    std::vector<diagnosis_held_position> positions_;
    bool frozen_two_cards_ = false;
    int frozen_answers_ = 0;
    int64_t frozen_since_ms_ = 0;
    bool same_points_as_run(const answer_record &answer, bool *moved);
    bool still_as_run(const answer_record &answer);
    void start_frozen_run(int64_t now_ms);
    std::vector<std::pair<int32_t, std::size_t>> repeat_scratch_;  // point, write
    // The answer that last wrote each mapped point, by its number from the
    // lowest: a point written twice is found without sorting the writes.
    std::vector<uint32_t> written_in_;
    int32_t lowest_point_ = 0;
    uint32_t answers_stamped_ = 0;
    // Whether an answer writes a point twice; false when it cannot tell
    // (a point outside the map, or a map too sparse to stamp).
    bool stamped_once(const std::vector<point_write> &writes);
};

}  // namespace zebhost
