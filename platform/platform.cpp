// The stand-in host platform's state and its control side.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/zeb_platform.hpp"

namespace zeb {
namespace {

// Head of a chain threaded through each platform's previous_: construction puts the new platform
// in front, destruction of the front one restores its predecessor. Null while no platform lives.
platform *installed = nullptr;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "zeb platform: %s\n", what);
    std::abort();
}

}  // namespace

// ---- clocks ----

zeb_timestamp manual_clock::timestamp() {
    return zeb_timestamp{sec_, sub_ms_ * 1000u};
}

// The sum is taken in 64 bits because sub_ms_ + ms can pass 2^32. With sub_ms_ at 700,
// advance(1500) gives a total of 2200: two seconds are added and 200 ms carried over. The
// remainder stays below 1000, which keeps the microseconds in timestamp() below one second.
void manual_clock::advance(uint32_t ms) {
    msec_ += ms;
    uint64_t total = static_cast<uint64_t>(sub_ms_) + ms;
    sec_ += static_cast<uint32_t>(total / 1000);
    sub_ms_ = static_cast<uint32_t>(total % 1000);
}

namespace {

// CLOCK_MONOTONIC does not follow changes to the wall clock, so the differences taken in
// real_clock::msec() cannot go backwards.
uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace

real_clock::real_clock(uint32_t start_ms) : start_ms_(start_ms), started_at_ms_(monotonic_ms()) {}

uint32_t real_clock::msec() {
    // Unsigned arithmetic wraps at 2^32, as the host's counter does.
    return start_ms_ + static_cast<uint32_t>(monotonic_ms() - started_at_ms_);
}

uint32_t real_clock::sec() {
    return static_cast<uint32_t>(std::time(nullptr));
}

zeb_timestamp real_clock::timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return zeb_timestamp{static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)};
}

// ---- scripted channel ----

void scripted_channel::open() {
    // Counted even when the script refuses to open, so a test can see attempts that had no effect.
    ++open_calls_;
    if (opens_on_request_) open_ = true;
}

// Hands out bytes of the front chunk only and never joins two chunks. A 10-byte chunk read with
// room for 4 returns 4, and the next read with enough room returns the other 6. An empty chunk
// costs one read that returns 0 even though later chunks wait.
int scripted_channel::read(char *dst, int room) {
    ++read_calls_;
    if (!open_ || inbound_.empty() || room <= 0) return 0;
    std::string &front = inbound_.front();
    std::size_t n = std::min<std::size_t>(front.size(), static_cast<std::size_t>(room));
    std::memcpy(dst, front.data(), n);
    front.erase(0, n);
    if (front.empty()) inbound_.pop_front();
    return static_cast<int>(n);
}

// sent_ runs all writes together while writes_ keeps their boundaries. A length of 0 on an open
// channel still adds an empty entry to writes_.
int scripted_channel::write(const char *bytes, int len) {
    if (!open_ || len < 0) return -1;
    sent_.append(bytes, static_cast<std::size_t>(len));
    writes_.emplace_back(bytes, static_cast<std::size_t>(len));
    return len;
}

std::size_t scripted_channel::pending() const {
    std::size_t n = 0;
    for (const auto &c : inbound_) n += c.size();
    return n;
}

void scripted_channel::clear_sent() {
    sent_.clear();
    writes_.clear();
}

// ---- channel ----

channel::channel(int32_t number, std::unique_ptr<channel_backend> backend)
    : object_{zeb_channel{number}, this}, backend_(std::move(backend)) {}

scripted_channel &channel::scripted() {
    auto *s = dynamic_cast<scripted_channel *>(backend_.get());
    if (!s) fail("channel is not scripted");
    return *s;
}

// The cast relies on the object being the first member of object_layout, with the owner stored
// behind it. Pass only a pointer that came from channel::object(); a free-standing zeb_channel has
// no owner field to read.
channel *channel::from(zeb_channel *object) {
    if (!object) return nullptr;
    return reinterpret_cast<object_layout *>(object)->owner;
}

// ---- task ----

task::task(int32_t id, std::string_view name) : object_{} {
    object_.head.id = id;
    // A longer name is cut to leave one byte; object_ was zeroed above, so that byte is the
    // terminator.
    std::size_t n = std::min(name.size(), sizeof object_.head.name - 1);
    std::memcpy(object_.head.name, name.data(), n);
    object_.owner = this;
}

task *task::from(zeb_task *object) {
    if (!object) return nullptr;
    return reinterpret_cast<object_layout *>(object)->owner;
}

// Resetting the whole slot also drops the text of an earlier value, so nothing of the old
// attribute survives a change of type.
task::slot &task::fresh_slot(int index, std::string_view name) {
    if (index < 0 || index >= attribute_slots) fail("attribute index out of range");
    slot &s = slots_[index];
    s = slot{};  // the record's bytes, value included, start at zero
    s.present = true;
    std::memcpy(s.record.name, name.data(), std::min(name.size(), sizeof s.record.name - 1));
    return s;
}

void task::set_attr(int index, std::string_view name, int32_t value) {
    fresh_slot(index, name).record.value.integer = value;
}

void task::set_attr_text(int index, std::string_view name, std::string_view text) {
    slot &s = fresh_slot(index, name);
    s.text.assign(text);
    // The record points into the slot's own string, so the text must be assigned first. The
    // pointer holds until this slot is set again or removed.
    s.record.value.text = s.text.c_str();
}

// The slot stays present: lookup_attr returns a record whose text is null, whereas after
// remove_attr it returns no record.
void task::set_attr_null_text(int index, std::string_view name) {
    fresh_slot(index, name).record.value.text = nullptr;
}

void task::remove_attr(int index) {
    if (index < 0 || index >= attribute_slots) fail("attribute index out of range");
    slots_[index] = slot{};
}

void task::clear_attrs() {
    for (auto &s : slots_) s = slot{};
}

int task::attr_reads(int index) const {
    int n = 0;
    for (int i : attr_read_log_) n += (i == index);
    return n;
}

zeb_attr *task::lookup_attr(int index) {
    // Logged before the range check, so attr_reads also counts lookups that find nothing.
    attr_read_log_.push_back(index);
    if (index < 0 || index >= attribute_slots || !slots_[index].present) return nullptr;
    return &slots_[index].record;
}

// ---- platform ----

platform::platform() : clock_(std::make_unique<manual_clock>()), previous_(installed) {
    installed = this;
}

platform::~platform() {
    if (installed == this) installed = previous_;
}

platform *platform::current() {
    return installed;
}

manual_clock &platform::clock() {
    auto *m = dynamic_cast<manual_clock *>(clock_.get());
    if (!m) fail("the platform runs on the real clock");
    return *m;
}

void platform::use_real_clock(uint32_t start_ms) {
    // Destroys the previous clock, so a reference obtained from clock() earlier must not be used
    // afterwards.
    clock_ = std::make_unique<real_clock>(start_ms);
}

task &platform::add_task(int32_t id, std::string_view name) {
    // Held by pointer because the task's object stores the task's address and callers keep
    // references: the task must not move as the container grows.
    tasks_.push_back(std::make_unique<task>(id, name));
    return *tasks_.back();
}

device &platform::add_device(int32_t dev_no, task &owner) {
    devices_.push_back(std::make_unique<device>(dev_no, owner.id()));
    return *devices_.back();
}

channel &platform::add_channel(int32_t number, std::unique_ptr<channel_backend> backend) {
    channels_.push_back(std::make_unique<channel>(number, std::move(backend)));
    return *channels_.back();
}

channel &platform::add_scripted_channel(int32_t number) {
    return add_channel(number, std::make_unique<scripted_channel>());
}

yc_point &platform::add_yc(device &dev, int32_t number, int16_t appno, int32_t card, int32_t axis) {
    auto p = std::make_unique<yc_point>();
    p->number = number;
    p->appno = appno;
    p->ext1 = card;
    p->ext2 = axis;
    p->task_id = dev.task_id();
    yc_point &ref = *p;
    // Must run before the point is appended: the empty test lets the first point set both bounds.
    // Adding 5 and then 3 leaves a minimum of 3 and a maximum of 5.
    if (dev.yc_.empty() || number < dev.min_no_) dev.min_no_ = number;
    if (dev.yc_.empty() || number > dev.max_no_) dev.max_no_ = number;
    dev.yc_.push_back(std::move(p));
    // emplace does nothing when the key exists, so of two points with the same task and number the
    // first stays the one found.
    yc_by_number_.emplace(key(dev.task_id(), number), &ref);
    if (appno >= 0) {
        yc_point **slot = yc_slot(dev.task_id(), appno, true);
        if (!*slot) *slot = &ref;
    }
    return ref;
}

yx_point &platform::add_yx(device &dev, int16_t appno) {
    auto p = std::make_unique<yx_point>();
    p->appno = appno;
    p->task_id = dev.task_id();
    yx_point &ref = *p;
    dev.yx_.push_back(std::move(p));
    if (appno >= 0) yx_by_appno_.emplace(key(dev.task_id(), appno), &ref);
    return ref;
}

// Returns the address of the table entry, so callers can fill or clear it; use it at once, since
// growth may move the entries. With grow, application number 7 extends a 5-entry table to 8, the
// new entries null. Without grow, an absent table or entry gives null.
yc_point **platform::yc_slot(int32_t task_id, int appno, bool grow) {
    if (appno < 0) return nullptr;
    const auto index = static_cast<std::size_t>(appno);
    for (appno_table &t : yc_by_appno_) {
        if (t.task_id != task_id) continue;
        if (index >= t.points.size()) {
            if (!grow) return nullptr;
            t.points.resize(index + 1);
        }
        return &t.points[index];
    }
    if (!grow) return nullptr;
    yc_by_appno_.push_back(appno_table{task_id, std::vector<yc_point *>(index + 1)});
    return &yc_by_appno_.back().points[index];
}

yc_point *platform::find_yc(int32_t task_id, int appno) {
    yc_point **slot = yc_slot(task_id, appno, false);
    return slot ? *slot : nullptr;
}

yx_point *platform::find_yx(int32_t task_id, int appno) {
    auto it = yx_by_appno_.find(key(task_id, appno));
    return it == yx_by_appno_.end() ? nullptr : it->second;
}

void platform::remove_yc(int32_t task_id, int16_t appno) {
    yc_point *point = find_yc(task_id, appno);
    if (!point) return;
    *yc_slot(task_id, appno, false) = nullptr;
    auto it = yc_by_number_.find(key(task_id, point->number));
    // The number may belong to an earlier point that shares it; that entry must survive the
    // removal of this one.
    if (it != yc_by_number_.end() && it->second == point) yc_by_number_.erase(it);
}

yc_point *platform::find_yc_by_number(int32_t task_id, int32_t number) {
    auto it = yc_by_number_.find(key(task_id, number));
    return it == yc_by_number_.end() ? nullptr : it->second;
}

void platform::note_ext_read(int32_t task_id) {
    for (auto &d : devices_)
        if (d->task_id() == task_id) ++d->ext_reads;
}

device *platform::find_device(int32_t dev_no) {
    for (auto &d : devices_)
        if (d->number() == dev_no) return d.get();
    return nullptr;
}

// Each point's own writes, counts and last value stay, and write_seq_ runs on, so later writes
// still sort after earlier ones.
void platform::clear_history() {
    logs_.clear();
    monitor_.clear();
    yc_write_log_.clear();
}

void platform::log(int level, const char *fmt, va_list args) {
    if (level < min_log_level_) return;
    // The measuring vsnprintf consumes args, so the formatting call needs its own copy, made
    // beforehand.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, fmt, args);
    log_line line{level, {}};
    if (n > 0) {
        // One byte more than the text for the terminator vsnprintf writes, cut off again below:
        // "abc" takes 4 bytes, then 3. Empty or failed formatting still yields a line, with empty
        // text.
        line.text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.text.data(), line.text.size(), fmt, again);
        line.text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    if (on_log) on_log(line);
    if (keep_history_) logs_.push_back(std::move(line));
}

void platform::put_monitor(direction dir, zeb_channel *ch, const char *caption, const char *bytes, int len) {
    const monitor_view view{
        dir, ch ? ch->number : -1, caption ? caption : "",
        bytes && len > 0 ? std::string_view(bytes, static_cast<std::size_t>(len)) : std::string_view()};
    if (on_monitor_view) on_monitor_view(view);
    // The view borrows the caller's bytes; returning here avoids copying them when nobody keeps or
    // receives an owned message.
    if (!on_monitor && !keep_history_) return;
    monitor_message m{view.dir, view.channel_no, std::string(view.caption), std::string(view.payload)};
    if (on_monitor) on_monitor(m);
    if (keep_history_) monitor_.push_back(std::move(m));
}

void platform::record_yc_write(yc_point &point, float value, int quality, const zeb_timestamp *ts) {
    // The sequence number advances even without history, starting at 1 for the first write. A null
    // ts is recorded as a zero timestamp.
    yc_write w{value, quality, ts ? *ts : zeb_timestamp{}, ++write_seq_};
    point.last = w;
    point.has_value = true;
    ++point.write_count;
    if (keep_history_) {
        point.writes.push_back(w);
        yc_write_log_.push_back(yc_write_record{point.task_id, point.appno, point.number, value, w.ts});
    }
    if (on_yc_write) on_yc_write(point);
}

void platform::record_yx_write(yx_point &point, int32_t value) {
    point.value = value;
    point.has_value = true;
    ++point.write_count;
    // A status write draws a number from the shared sequence only when it is recorded, which
    // orders it among the telemetry writes.
    if (keep_history_) point.writes.push_back(yx_write{value, ++write_seq_});
}

}  // namespace zeb
