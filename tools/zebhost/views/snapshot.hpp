// What the views show of a running zebhost, as plain values: built from the
// runner after a round of passes, handed to the web view (and whoever else
// shows it) and never pointing back into the runner or the plug-in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zebhost {

// The floor the cards stand on, in metres; origin at the bottom-left corner,
// x to the right, y up.
struct floor_view {
    double width = 60;
    double height = 40;
    bool configured = false;  // false: grown from the values seen
    bool has_image = false;   // a plan is served at /plan
};

struct status_view {
    int appno = -1;  // -1: the point has none
    std::optional<int> value;
    // The channel has the problem that no mapped value arrives.
    bool values_missing = false;
    bool operator==(const status_view &) const = default;
};

// 0 is "comm normal", or "comm normal, yet no values arrive" while no
// mapped value does; 1 "comm abnormal"; nothing for other values.
const char *status_label(const status_view &status);

// One problem of a channel's diagnosis.
struct problem_view {
    std::string kind;
    std::string text;
    uint64_t count = 0;
    std::string last;      // ISO 8601 time of the latest occurrence
    bool active = true;    // false once it has cleared
    int64_t last_ms = 0;   // the same time, in milliseconds since the Unix epoch, to order by
    int64_t first_ms = 0;  // when it was first seen, in milliseconds since the Unix epoch
    bool operator==(const problem_view &) const = default;
};

// What a channel shows besides its cards. (A member added here is also
// one for take_head in snapshot.cpp.)
struct channel_facts {
    int32_t number = 0;
    std::string server;
    std::string link;
    uint64_t answers = 0;  // every response the plug-in framed
    uint64_t taken = 0;    // of them, those it took (status 200)
    std::vector<status_view> status;
    std::vector<problem_view> diagnosis;
    // When the plug-in's SendPeriod lets the next request out, in wall-clock
    // milliseconds since the Unix epoch, while that is far off; else 0.
    int64_t next_request_ms = 0;
    bool operator==(const channel_facts &) const = default;
};

// A telemetry point as it stands, in the configuration's order.
struct point_reading {
    std::optional<int> appno;    // empty: the point has none, and nothing writes it
    int32_t card = 0;            // as configured (ext1)
    int32_t axis = 0;            // as configured (ext2)
    std::optional<float> value;  // the last value written; empty: never written
    uint64_t writes = 0;
    bool operator==(const point_reading &) const = default;
};

// What a round of passes left on one channel, read from the runner.
struct channel_reading : channel_facts {
    struct card {
        int32_t id = 0;
        std::optional<float> x, y;
        uint64_t writes = 0;  // writes of its x and y points together
        // Wall-clock seconds since the Unix epoch of the later write; -1: none.
        double written_s = -1;
        bool operator==(const card &) const = default;
    };
    std::vector<card> cards;
    // "ok", or the most important active problem in a few words.
    std::string current = "ok";
    // Every telemetry point, for the dump and the summary at exit; filled
    // only when asked for, as a round's views need the cards alone.
    std::vector<point_reading> points;
    bool operator==(const channel_reading &) const = default;
};

struct card_view {
    struct position {
        float x = 0, y = 0;
    };
    int32_t id = 0;
    std::optional<float> x, y;  // empty while never written
    uint64_t written_at = 0;    // the channel's answer count at the last write; 0: never
    // Up to trail_length places, oldest first, the current position last;
    // places are 1 % of the floor's larger side apart.
    std::vector<position> trail;
};

struct channel_view : channel_facts {
    std::vector<card_view> cards;
};

struct snapshot {
    uint64_t sequence = 0;  // grows by one with every snapshot that differs
    std::string time;       // ISO 8601 with the UTC offset
    floor_view floor;
    std::vector<channel_view> channels;

    // The JSON of GET /api/state and of each Server-Sent Event.
    std::string to_json() const;
};

// A card of the readings last taken, read again after a round's writes:
// the card at `index` of the channel at `channel`, in their order.
struct card_change {
    std::size_t channel = 0;
    std::size_t index = 0;
    channel_reading::card now;
};

// Keeps what one reading does not hold: each card's trail and the answer
// that last wrote it, and a floor grown from the values seen when the
// configuration sets none. Taking a round and building a snapshot both cost
// time in proportion to the cards, not to their square.
class snapshot_builder {
public:
    static constexpr std::size_t trail_length = 10;

    explicit snapshot_builder(floor_view floor) : floor_(floor) {}

    // Takes the readings of a round; true when they differ from the last
    // ones, so that a new snapshot is worth building.
    bool take(const std::vector<channel_reading> &readings);
    // The same as take() of the whole readings, told as what changed since
    // the last ones: every channel's own facts (`heads`, their cards left
    // out) and the cards that may have changed, in any order and any number
    // of times. The channels and their cards must be those last taken, in
    // the same order; true when the round differs from the last one.
    bool take_changes(const std::vector<channel_reading> &heads, std::span<card_change> changes);
    snapshot build(std::string time) const;
    // Grows by one with every round that differs, as the snapshots' sequence.
    uint64_t sequence() const { return sequence_; }

private:
    struct card_memory {
        uint64_t writes = 0;
        uint64_t written_at = 0;
        card_view::position at;                  // the latest position
        std::vector<card_view::position> trail;  // earlier places, 1 % of the floor apart
    };
    static uint64_t key_of(int32_t channel, int32_t id) {
        return static_cast<uint64_t>(static_cast<uint32_t>(channel)) << 32 | static_cast<uint32_t>(id);
    }
    void take_card(int32_t channel, uint64_t answers, const channel_reading::card &c);
    void grow_floor(float x, float y);
    double trail_spacing() const;

    floor_view floor_;
    uint64_t sequence_ = 0;
    bool taken_ = false;
    bool placed_ = false;        // some card has a place on its trail
    std::size_t nan_cards_ = 0;  // cards of last_ that hold a NaN
    std::vector<channel_reading> last_;
    std::unordered_map<uint64_t, card_memory> cards_;
};

}  // namespace zebhost
