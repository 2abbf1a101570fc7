// Control side of the stand-in host platform: what tests and zebhost use to
// set the host up and to observe what a plug-in did with it.
//
// One `zeb::platform` object is the host while it lives: the C services of
// libzebsys.so and libzebmdi.so act on the platform installed last, and a
// platform uninstalls itself when it is destroyed, so nothing carries over
// from one test to the next.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/zebmdi.h"
#include "host/zebsys.h"

namespace zeb {

// ---- clocks ----------------------------------------------------------------

class clock_source {
public:
    virtual ~clock_source() = default;
    virtual uint32_t msec() = 0;
    virtual uint32_t sec() = 0;
    virtual zeb_timestamp timestamp() = 0;
};

// A clock that only moves when told. The millisecond counter and the seconds
// clock are set independently; advance() moves both.
class manual_clock final : public clock_source {
public:
    uint32_t msec() override { return msec_; }
    uint32_t sec() override { return sec_; }
    zeb_timestamp timestamp() override;

    void set_msec(uint32_t ms) { msec_ = ms; }
    void set_sec(uint32_t s) { sec_ = s; }
    // Moves the millisecond counter (wrapping at 2^32) and the seconds clock.
    void advance(uint32_t ms);

private:
    uint32_t msec_ = 0;
    uint32_t sec_ = 1'700'000'000;
    uint32_t sub_ms_ = 0;  // milliseconds into the current second
};

// Monotonic milliseconds (truncated to 32 bits) and wall-clock seconds. The
// millisecond counter starts at `start_ms`, not at the machine's uptime: a
// gateway's host has usually been up for long, so by default the counter
// starts a week in, where a first request goes out at once and the 32-bit wrap
// is six weeks away, whenever this machine was booted.
class real_clock final : public clock_source {
public:
    static constexpr uint32_t up_for_a_week_ms = 7u * 24 * 3600 * 1000;

    explicit real_clock(uint32_t start_ms = up_for_a_week_ms);
    uint32_t msec() override;
    uint32_t sec() override;
    zeb_timestamp timestamp() override;

private:
    uint32_t start_ms_;
    uint64_t started_at_ms_;  // CLOCK_MONOTONIC at construction
};

// ---- channels ----------------------------------------------------------------

// What stands behind a channel object.
class channel_backend {
public:
    virtual ~channel_backend() = default;
    virtual bool is_open() = 0;
    virtual void open() = 0;
    // Bytes received so far, at most `room`; 0 when there are none.
    virtual int read(char *dst, int room) = 0;
    // Takes the bytes for sending; the count taken, or -1 when closed.
    virtual int write(const char *bytes, int len) = 0;
};

// A channel played from a script: the test decides whether it is open, what
// arrives and when, and reads back what was sent.
class scripted_channel final : public channel_backend {
public:
    bool is_open() override { return open_; }
    void open() override;
    int read(char *dst, int room) override;
    int write(const char *bytes, int len) override;

    void set_open(bool open) { open_ = open; }
    // Whether a call of zeb_channel_open opens the channel (default yes).
    void set_opens_on_request(bool opens) { opens_on_request_ = opens; }
    // Queues bytes that arrive; each read hands out at most one chunk.
    void push(std::string_view chunk) { inbound_.emplace_back(chunk); }
    std::size_t pending() const;

    int open_calls() const { return open_calls_; }
    int read_calls() const { return read_calls_; }
    const std::string &sent() const { return sent_; }
    const std::vector<std::string> &writes() const { return writes_; }
    void clear_sent();

private:
    bool open_ = false;
    bool opens_on_request_ = true;
    int open_calls_ = 0;
    int read_calls_ = 0;
    std::deque<std::string> inbound_;
    std::string sent_;
    std::vector<std::string> writes_;
};

class channel {
public:
    channel(int32_t number, std::unique_ptr<channel_backend> backend);
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    // The object handed to the plug-in.
    zeb_channel *object() { return &object_.head; }
    int32_t number() const { return object_.head.number; }
    channel_backend &backend() { return *backend_; }
    // The backend when it is a scripted one, else aborts.
    scripted_channel &scripted();

    static channel *from(zeb_channel *object);

private:
    struct object_layout {
        zeb_channel head;
        channel *owner;
    };
    object_layout object_;
    std::unique_ptr<channel_backend> backend_;
};

// ---- tasks ----------------------------------------------------------------

class task {
public:
    static constexpr int attribute_slots = 11;  // indices 0..10

    task(int32_t id, std::string_view name);
    task(const task &) = delete;
    task &operator=(const task &) = delete;

    zeb_task *object() { return &object_.head; }
    int32_t id() const { return object_.head.id; }
    const char *name() const { return object_.head.name; }

    void set_attr(int index, std::string_view name, int32_t value);
    void set_attr_text(int index, std::string_view name, std::string_view text);
    // A text-valued attribute whose value addresses no text.
    void set_attr_null_text(int index, std::string_view name);
    void remove_attr(int index);
    void clear_attrs();
    // Lookups of an index, in range or not, as the plug-in asked them.
    int attr_reads(int index) const;
    const std::vector<int> &attr_read_log() const { return attr_read_log_; }

    void set_comm_state(int state) { comm_state_ = state; }
    int comm_state() const { return comm_state_; }

    zeb_attr *lookup_attr(int index);  // the service behind zeb_task_get_attr_pro
    static task *from(zeb_task *object);

private:
    struct object_layout {
        zeb_task head;
        task *owner;
    };
    struct slot {
        bool present = false;
        zeb_attr record{};
        std::string text;
    };
    // The slot at `index`, emptied and named; aborts on an index out of range.
    slot &fresh_slot(int index, std::string_view name);

    object_layout object_;
    slot slots_[attribute_slots];
    std::vector<int> attr_read_log_;
    int comm_state_ = 1;
};

// ---- points ----------------------------------------------------------------

struct yc_write {
    float value;
    int quality;
    zeb_timestamp ts;
    uint64_t seq;  // platform-wide write order
};

class yc_point {
public:
    int32_t number = 0;
    int16_t appno = -1;  // negative: none
    int32_t ext1 = 0;    // card id
    int32_t ext2 = 0;    // axis
    int32_t task_id = 0;
    std::vector<yc_write> writes;  // every write while history is kept
    uint64_t write_count = 0;
    bool has_value = false;
    yc_write last{};
};

struct yx_write {
    int32_t value;
    uint64_t seq;
};

class yx_point {
public:
    int16_t appno = 0;
    int32_t task_id = 0;
    std::vector<yx_write> writes;
    uint64_t write_count = 0;
    bool has_value = false;
    int32_t value = 0;
};

// One entry of the platform-wide log of telemetry writes, in write order.
struct yc_write_record {
    int32_t task_id;
    int16_t appno;
    int32_t number;
    float value;
    zeb_timestamp ts;
};

class device {
public:
    device(int32_t dev_no, int32_t task_id) : dev_no_(dev_no), task_id_(task_id) {}
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    int32_t number() const { return dev_no_; }
    int32_t task_id() const { return task_id_; }
    // The address handed to zeb_protocol_create.
    int32_t *number_address() { return &dev_no_; }

    // When set, zeb_yc_count reports this instead of the real count.
    void override_count(int count) {
        count_override_ = count;
        has_count_override_ = true;
    }
    // Called before zeb_yc_max_no answers, with the call's index from 0; a
    // test may add points here to grow the device during a walk.
    std::function<void(int call)> on_max_no;
    int max_no_calls = 0;
    int ext_reads = 0;  // zeb_yc_ext_iter calls for this device's task

    const std::deque<std::unique_ptr<yc_point>> &yc_points() const { return yc_; }
    const std::deque<std::unique_ptr<yx_point>> &yx_points() const { return yx_; }

private:
    friend class platform;
    friend int ::zeb_yc_count(int);
    friend int ::zeb_yc_min_no(int);
    friend int ::zeb_yc_max_no(int);
    int32_t dev_no_;
    int32_t task_id_;
    int32_t min_no_ = 0;
    int32_t max_no_ = 0;
    int count_override_ = 0;
    bool has_count_override_ = false;
    std::deque<std::unique_ptr<yc_point>> yc_;
    std::deque<std::unique_ptr<yx_point>> yx_;
};

// ---- observation ----------------------------------------------------------------

struct log_line {
    int level;         // zeb_log_level
    std::string text;  // the formatted bytes, GBK as the plug-in wrote them
};

enum class direction { tx, rx };

struct monitor_message {
    direction dir;
    int32_t channel_no;
    std::string caption;  // GBK bytes
    std::string payload;
};

// A monitor message as the plug-in hands it over: the bytes are the
// plug-in's and live only during the call.
struct monitor_view {
    direction dir;
    int32_t channel_no;
    std::string_view caption;  // GBK bytes
    std::string_view payload;
};

// ---- the platform ----------------------------------------------------------------

class platform {
public:
    // Installs this platform as the host, with a manual clock.
    platform();
    ~platform();
    platform(const platform &) = delete;
    platform &operator=(const platform &) = delete;

    // The installed platform, or null.
    static platform *current();

    // The manual clock; aborts after use_real_clock().
    manual_clock &clock();
    void use_real_clock(uint32_t start_ms = real_clock::up_for_a_week_ms);
    clock_source &clock_in_use() { return *clock_; }

    task &add_task(int32_t id, std::string_view name);
    device &add_device(int32_t dev_no, task &owner);
    channel &add_channel(int32_t number, std::unique_ptr<channel_backend> backend);
    channel &add_scripted_channel(int32_t number);

    // Telemetry point `number` of the device; appno negative: none.
    yc_point &add_yc(device &dev, int32_t number, int16_t appno, int32_t card, int32_t axis);
    yx_point &add_yx(device &dev, int16_t appno);

    yc_point *find_yc(int32_t task_id, int appno);
    // The host drops the point with this application number: the lookups by
    // application number and by point number no longer find it, as after a
    // change to the database once an instance has built its map. The object
    // stays, so references a test holds remain valid.
    void remove_yc(int32_t task_id, int16_t appno);
    yx_point *find_yx(int32_t task_id, int appno);

    // Observation. History (every log line, monitor message and write) is
    // kept unless switched off; callbacks see each event as it happens.
    // A monitor message is copied only for the history or on_monitor;
    // on_monitor_view sees it in place.
    void keep_history(bool keep) { keep_history_ = keep; }
    // Log lines below this zeb_log_level are dropped before they are
    // formatted: neither kept nor passed to on_log. Everything by default.
    void set_min_log_level(int level) { min_log_level_ = level; }
    const std::vector<log_line> &logs() const { return logs_; }
    const std::vector<monitor_message> &monitor() const { return monitor_; }
    const std::vector<yc_write_record> &yc_writes() const { return yc_write_log_; }
    void clear_history();
    std::function<void(const log_line &)> on_log;
    std::function<void(const monitor_message &)> on_monitor;
    std::function<void(const monitor_view &)> on_monitor_view;
    // Every lookup of a telemetry point by application number, found or not,
    // and every telemetry write, after the point took it: with on_log they
    // give the order of a plug-in's host calls.
    std::function<void(int32_t task_id, int appno, const yc_point *found)> on_yc_lookup;
    std::function<void(const yc_point &)> on_yc_write;

    // Services behind the C functions.
    void log(int level, const char *fmt, va_list args);
    void put_monitor(direction dir, zeb_channel *ch, const char *caption, const char *bytes, int len);
    device *find_device(int32_t dev_no);
    yc_point *find_yc_by_number(int32_t task_id, int32_t number);
    void note_ext_read(int32_t task_id);
    void record_yc_write(yc_point &point, float value, int quality, const zeb_timestamp *ts);
    void record_yx_write(yx_point &point, int32_t value);

private:
    static uint64_t key(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }

    std::unique_ptr<clock_source> clock_;
    std::deque<std::unique_ptr<task>> tasks_;
    std::deque<std::unique_ptr<device>> devices_;
    std::deque<std::unique_ptr<channel>> channels_;
    // Telemetry points by application number, a table per task: the
    // plug-in looks one up for every coordinate it writes.
    struct appno_table {
        int32_t task_id;
        std::vector<yc_point *> points;  // index appno, null where none
    };
    yc_point **yc_slot(int32_t task_id, int appno, bool grow);
    std::vector<appno_table> yc_by_appno_;
    std::unordered_map<uint64_t, yc_point *> yc_by_number_;
    std::unordered_map<uint64_t, yx_point *> yx_by_appno_;
    bool keep_history_ = true;
    int min_log_level_ = ZEB_LOG_DEBUG;
    uint64_t write_seq_ = 0;
    std::vector<log_line> logs_;
    std::vector<monitor_message> monitor_;
    std::vector<yc_write_record> yc_write_log_;
    platform *previous_ = nullptr;
};

}  // namespace zeb
