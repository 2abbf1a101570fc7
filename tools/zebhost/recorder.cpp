// Lines are built in memory and leave in few large writes; the file is
// opened so that nothing already there is lost or followed.
#include "tools/zebhost/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/zebhost/text.hpp"

namespace zebhost {

namespace {

// Lines collect for a second, or up to this much, before they are written.
constexpr std::size_t flush_bytes = 1u << 20;
constexpr int64_t flush_ms = 1000;

// Setting the system's clock does not move this one, so the paces taken from "ms" and the
// one-second flush keep their measure.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

timespec realtime_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Any errno other than these two, such as ETIMEDOUT, comes out as "error"; closed() then adds its
// text.
const char *close_by(int reason) {
    if (reason == 0) return "server";
    if (reason == ECANCELED) return "zebhost";
    if (reason == ECONNRESET) return "reset";
    return "error";
}

}  // namespace

// Each three bytes become four digits of six bits, and a rest of one or two bytes is padded: "Man"
// gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". The casts to unsigned char matter where
// char is signed: a byte from 0x80 up would otherwise spread its sign over the higher bits and
// index past the digits.
std::string base64_encode(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return out;
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += left == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
    return out;
}

std::unique_ptr<recorder> recorder::create(const std::string &path, error_sink report, std::string *error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        // Taken at once, since building the message below may change errno.
        const int e = errno;
        *error = "cannot record to " + shown_text(path, shown_path_max) + ": " + std::strerror(e);
        if (e == EEXIST) *error += " (a recording is never written over: name a new file)";
        return nullptr;
    }
    return std::make_unique<recorder>(fd, path, std::move(report), clocks{monotonic_ms, realtime_now});
}

// Both clocks must be callable, as the first is read right here; the error sink may be empty,
// which fail() checks.
recorder::recorder(int fd, std::string path, error_sink report, clocks time)
    : file_(fd), path_(std::move(path)), report_(std::move(report)), time_(std::move(time)) {
    started_ms_ = time_.monotonic_ms();
    flushed_ms_ = started_ms_;
    pending_.reserve(flush_bytes);
}

// Writes what the last tick left in memory. A failing write still calls the error sink here, so
// whatever the sink refers to must outlive the recorder.
recorder::~recorder() {
    flush();
}

void recorder::begin_line(std::optional<int> channel) {
    pending_ += "{\"time\":\"" + iso8601_time(time_.realtime()) +
                "\",\"ms\":" + std::to_string(time_.monotonic_ms() - started_ms_);
    if (channel) pending_ += ",\"channel\":" + std::to_string(*channel);
}

void recorder::end_line() {
    pending_ += "}\n";
    // Checked only after the closing brace, so a flush from here hands over whole lines. A single
    // long line may take the buffer beyond the limit first.
    if (pending_.size() >= flush_bytes) flush();
}

void recorder::start(const std::string &program, const std::vector<recorded_channel> &channels) {
    if (!recording()) return;
    begin_line(std::nullopt);
    pending_ += ",\"event\":\"start\",\"program\":" + json_quoted(program) + ",\"channels\":[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i) pending_ += ',';
        pending_ += "{\"channel\":" + std::to_string(channels[i].number) +
                    ",\"server\":" + json_quoted(channels[i].server) + "}";
    }
    pending_ += ']';
    end_line();
    // On the disk before anything else, so that a recording stopped at once
    // (kill -9, a power cut) still says what it is.
    if (flush())
        if (const int error = file_.sync()) fail(error);
}

void recorder::sent(int channel, std::string_view bytes) {
    if (!recording() || bytes.empty()) return;
    begin_line(channel);
    // Base64 carries any byte, also a character cut in two by a read, and its digits need no JSON
    // escaping, so json_quoted is not used.
    pending_ += ",\"direction\":\"tx\",\"bytes\":\"" + base64_encode(bytes) + "\"";
    end_line();
}

void recorder::received(int channel, std::string_view bytes) {
    if (!recording() || bytes.empty()) return;
    begin_line(channel);
    pending_ += ",\"direction\":\"rx\",\"bytes\":\"" + base64_encode(bytes) + "\"";
    end_line();
}

void recorder::connected(int channel) {
    if (!recording()) return;
    begin_line(channel);
    pending_ += ",\"event\":\"connect\"";
    end_line();
}

void recorder::connect_failed(int channel, int error) {
    if (!recording()) return;
    begin_line(channel);
    pending_ += ",\"event\":\"connect_failed\",\"error\":" + json_quoted(std::strerror(error));
    end_line();
}

void recorder::closed(int channel, int reason) {
    if (!recording()) return;
    begin_line(channel);
    pending_ += ",\"event\":\"close\",\"by\":\"" + std::string(close_by(reason)) + "\"";
    // Only a loss has an error text: ECONNRESET gives "by":"reset" together with its message,
    // while a close by either side gives none.
    if (reason != 0 && reason != ECANCELED) pending_ += ",\"error\":" + json_quoted(std::strerror(reason));
    end_line();
}

void recorder::answer(const answer_record &answer) {
    if (!recording()) return;
    begin_line(answer.channel);
    pending_ += ",\"event\":\"answer\",\"status\":" + std::to_string(answer.status()) +
                ",\"delivered\":" + (answer.taken ? "true" : "false") + ",\"points\":[";
    for (std::size_t i = 0; i < answer.points.size(); ++i) {
        const point_write &p = answer.points[i];
        if (i) pending_ += ',';
        pending_ += "{\"appno\":" + std::to_string(p.appno) + ",\"card\":" + std::to_string(p.card) +
                    ",\"axis\":" + std::to_string(p.axis) + ",\"value\":" + float_text(p.value) +
                    (p.from_number ? ",\"number\":true" : ",\"number\":false");
        // Only beside a false "number", and only when the record could tell.
        if (!p.from_number && p.member != member_kind::number)
            pending_ += std::string(",\"member\":\"") + member_kind_word(p.member) + '"';
        pending_ += '}';
    }
    pending_ += ']';
    end_line();
}

// The second counts from the last flush of any cause, also one brought on by a full buffer. Lines
// of a quiet channel reach the file through this call, so it has to come regularly.
void recorder::tick() {
    if (recording() && time_.monotonic_ms() - flushed_ms_ >= flush_ms) flush();
}

bool recorder::flush() {
    if (!recording()) return false;
    // Set before the write, so the time a slow disk takes counts towards the next second.
    flushed_ms_ = time_.monotonic_ms();
    if (const int error = file_.write(pending_)) {
        fail(error);
        return false;
    }
    // Only a successful write gets here; after a failed one fail() has emptied the buffer already.
    pending_.clear();
    return true;
}

// Reached from a failed write or from the failed sync in start(). It gives the buffer's memory
// back, as nothing more will be collected, and leaves file_ alone: recording() asks only that file
// whether it is still open.
void recorder::fail(int error) {
    pending_.clear();
    pending_.shrink_to_fit();
    if (report_)
        report_("recording to " + shown_text(path_, shown_path_max) + " stopped: " + std::strerror(error) +
                "; zebhost goes on without it");
}

}  // namespace zebhost
