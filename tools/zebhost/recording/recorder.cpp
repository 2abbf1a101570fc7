// Lines are built in memory and leave in few large writes; the file is
// opened so that nothing already there is lost or followed.
#include "tools/zebhost/recording/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/recording/recording_lines.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

// Lines collect for a second, or up to this much, before they are written.
constexpr std::size_t flush_bytes = 1u << 20;
constexpr int64_t flush_ms = 1000;

// Whole milliseconds from a clock that does not jump when the date is set, so two readings
// subtract to the time that passed; what is below a millisecond is dropped.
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

}  // namespace

std::unique_ptr<recorder> recorder::create(const std::string &path, error_sink report, std::string *error) {
    // O_EXCL with O_CREAT fails when the name exists at all, a symlink included, so looking and
    // creating are one step. O_CLOEXEC keeps the descriptor out of any program executed later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        // Taken at once: building the message may change errno before strerror and the EEXIST test
        // use it.
        const int e = errno;
        *error = "cannot record to " + shown_text(path, shown_path_max) + ": " + std::strerror(e);
        if (e == EEXIST) *error += " (a recording is never written over: name a new file)";
        return nullptr;
    }
    return std::make_unique<recorder>(fd, path, std::move(report), clocks{monotonic_ms, realtime_now});
}

recorder::recorder(int fd, std::string path, error_sink report, clocks time)
    : file_(fd), path_(std::move(path)), report_(std::move(report)), time_(std::move(time)) {
    // The name alone decides: "run.gz" is compressed, "run.json" is not.
    if (path_.size() > 3 && path_.compare(path_.size() - 3, 3, ".gz") == 0)
        gzip_ = std::make_unique<recording::gzip_writer>();
    // The zero from which the "ms" of every line counts; the wall clock gives only "time", so
    // setting the date moves no "ms".
    started_ms_ = time_.monotonic_ms();
    flushed_ms_ = started_ms_;
    pending_.reserve(flush_bytes);
}

// Both flush() and the trailer can fail here and call report_, so what the sink refers to must
// outlive the recorder.
recorder::~recorder() {
    // A compressed stream ends with its trailer, which tells a reader that
    // nothing was cut.
    if (flush() && gzip_) {
        // flush() has just sent all of pending_, so there are no lines left to pass, only the
        // stream's end to make.
        gzip_->compress({}, packed_, true);
        if (const int error = file_.write_block(packed_)) fail(error);
    }
}

// Leaves the JSON object open: the caller appends members that each start with a comma, then calls
// end_line(), which closes it.
void recorder::begin_line(std::optional<int> channel) {
    char time[iso8601_room];
    recording::begin_line(pending_, iso8601_time(time_.realtime(), time), time_.monotonic_ms() - started_ms_,
                          channel);
}

void recorder::end_line() {
    pending_ += "}\n";
    // The size is looked at only once a line is closed, so a flush from here hands on whole lines.
    // A flush between begin_line() and end_line() would put half a line in the file.
    if (pending_.size() >= flush_bytes) flush();
}

void recorder::start(const std::string &program, const std::vector<recorded_channel> &channels) {
    if (!recording()) return;
    begin_line(std::nullopt);
    pending_ += ",\"event\":\"start\",\"format\":" + std::to_string(recording::format) +
                ",\"program\":" + json_quoted(program) + ",\"channels\":[";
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
    pending_ += ",\"direction\":\"tx\",\"bytes\":\"" + base64_encode(bytes) + "\"";
    end_line();
}

void recorder::received(int channel, std::string_view bytes) {
    if (!recording() || bytes.empty()) return;
    // `received` counts every byte of the channel, also those the window has dropped; framed()
    // needs both to turn a place in the window into a place in the whole stream.
    channel_bytes &kept = kept_[channel];
    kept.received += bytes.size();
    kept.window.append(bytes);
    // Between one and two windows: the last window's bytes are always there.
    if (kept.window.size() > 2 * recording::payload_window)
        kept.window.erase(0, kept.window.size() - recording::payload_window);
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

void recorder::connect_failed(int channel, int error, std::string_view resolve_error) {
    if (!recording()) return;
    begin_line(channel);
    pending_ += ",\"event\":\"connect_failed\",\"error\":" + json_quoted(std::strerror(error));
    if (!resolve_error.empty()) pending_ += ",\"resolve\":" + json_quoted(resolve_error);
    end_line();
}

void recorder::closed(int channel, int reason) {
    if (!recording()) return;
    begin_line(channel);
    pending_ += ",\"event\":\"close\",\"by\":\"" + std::string(recording::close_by(reason)) + "\"";
    // For 0 and ECANCELED the "by" word says everything. For other reasons the text is kept, since
    // close_reason() finds the errno of an "error" close from it.
    if (reason != 0 && reason != ECANCELED) pending_ += ",\"error\":" + json_quoted(std::strerror(reason));
    end_line();
}

// The answer's head and where its bytes lie; `points` as well when the
// record is whole already (no framing line came before it).
void recorder::answer_line(const answer_record &answer, bool with_points) {
    begin_line(answer.channel);
    pending_ += ",\"event\":\"answer\",\"status\":" + std::to_string(answer.status()) +
                ",\"delivered\":" + (answer.taken ? "true" : "false");
    // What framed() left for this channel is used once and erased, so a later answer without a
    // framing of its own cannot name these bytes.
    const auto framed = framed_.find(answer.channel);
    if (framed != framed_.end()) {
        if (framed->second.at)
            pending_ += ",\"payload_at\":" + std::to_string(*framed->second.at) +
                        ",\"payload_length\":" + std::to_string(framed->second.length);
        else
            pending_ += ",\"payload\":\"" + recording::base64_encode(framed->second.bytes) + "\"";
        framed_.erase(framed);
    }
    // The line's ms are whole; a round trip on a LAN is a fraction of one.
    if (answer.round_trip) pending_ += ",\"round_trip_us\":" + std::to_string(answer.round_trip->count());
    if (with_points) {
        pending_ += ",\"points\":";
        append_points_json(pending_, answer.points);
    }
    end_line();
}

void recorder::answer_framed(const answer_record &answer, std::string_view) {
    if (!recording()) return;
    answer_line(answer, false);
    // Tells answer() that the head is already out, so that it adds a "written" line with the
    // points rather than a second answer line.
    framed_line_[answer.channel] = true;
}

void recorder::answer(const answer_record &answer) {
    if (!recording()) return;
    // A channel not seen before gets false here, which means one answer line with its points in
    // it.
    bool &framed = framed_line_[answer.channel];
    if (!framed) {
        answer_line(answer, true);
        return;
    }
    // Cleared before the test of `taken`: after a thrown-away answer, the channel's next one must
    // start afresh.
    framed = false;
    // A thrown-away answer writes nothing: its answer line says it all.
    if (!answer.taken) return;
    begin_line(answer.channel);
    pending_ += ",\"event\":\"written\",\"points\":";
    append_points_json(pending_, answer.points);
    end_line();
}

// Where the bytes the plug-in framed lie in what the channel received: as
// a rule they are its last bytes, so the line names them instead of
// holding them a second time.
void recorder::framed(int channel, std::string_view payload) {
    framed_payload &f = framed_[channel];
    f = {};
    const auto kept = kept_.find(channel);
    // A payload longer than the window may have lost its beginning there, so it is not looked for
    // and goes into the line itself.
    if (kept != kept_.end() && payload.size() <= recording::payload_window) {
        const std::string &w = kept->second.window;
        // The window holds more or less than payload_window bytes depending on when it was last
        // trimmed. Only a match that starts within the last payload_window bytes counts.
        const std::size_t from = w.size() - std::min(w.size(), recording::payload_window);
        std::size_t pos = std::string::npos;
        // The end of the window is tried first; failing that, the latest place where the payload
        // occurs is taken.
        if (w.size() >= payload.size() && std::string_view(w).substr(w.size() - payload.size()) == payload)
            pos = w.size() - payload.size();
        else
            pos = std::string_view(w).rfind(payload);
        if (pos != std::string::npos && pos >= from) {
            // The window starts at received - w.size() in the channel's stream. With 1000 bytes
            // received, a window of 300 and pos 250, the payload lies at 700 + 250 = 950.
            f.at = kept->second.received - w.size() + pos;
            f.length = payload.size();
            return;
        }
    }
    // A copy, as the answer line is written later; `at` stays empty, which makes answer_line()
    // write the bytes as base64.
    f.bytes.assign(payload);
}

void recorder::plugin_line(std::optional<int> channel, int level, std::string_view text) {
    static const char *const levels[] = {"debug", "info", "warn", "error"};
    begin_line(channel);
    // A level outside 0 to 3 is written as "info", the level read_event() falls back on too.
    pending_ += ",\"event\":\"log\",\"level\":\"" + std::string(levels[level < 0 || level > 3 ? 1 : level]) +
                "\",\"text\":" + json_quoted(text);
    end_line();
}

void recorder::status(int channel, int32_t appno, int32_t value) {
    begin_line(channel);
    pending_ +=
        ",\"event\":\"status\",\"appno\":" + std::to_string(appno) + ",\"value\":" + std::to_string(value);
    end_line();
}

void recorder::take(const observation &o) {
    // framed(), plugin_line(), status() and the request line below do not ask recording()
    // themselves; they rely on this test.
    if (!recording()) return;
    switch (o.what) {
        case observed::sent:
            sent(o.channel, o.bytes);
            break;
        case observed::received:
            received(o.channel, o.bytes);
            break;
        case observed::connected:
            connected(o.channel);
            break;
        case observed::connect_failed:
            connect_failed(o.channel, o.code, o.bytes);
            break;
        case observed::closed:
            closed(o.channel, o.code);
            break;
        case observed::monitor:
            if (!o.rx) {
                begin_line(o.channel);
                pending_ += ",\"event\":\"request\"";
                end_line();
            } else {
                // Writes no line yet: the place of the bytes waits in framed_ for the channel's
                // answer line.
                framed(o.channel, o.bytes);
            }
            break;
        case observed::log_line:
            plugin_line(channel_of_log_line(o.bytes), o.code, o.bytes);
            break;
        case observed::status_written:
            status(o.channel, o.appno, o.code);
            break;
        default:
            break;
    }
}

void recorder::tick() {
    if (recording() && time_.monotonic_ms() - flushed_ms_ >= flush_ms) flush();
}

bool recorder::flush() {
    if (!recording()) return false;
    // Set by every flush, also one that end_line() started for size, so tick() counts its second
    // from the latest one.
    flushed_ms_ = time_.monotonic_ms();
    // With nothing collected, no empty batch goes into the stream. The result is still true, as
    // the destructor writes the trailer only then.
    if (gzip_ && pending_.empty()) return true;
    if (gzip_) gzip_->compress(pending_, packed_);
    // Compressed bytes go out all or nothing, because a '\n' among them ends no line. Plain lines
    // use write(), which keeps the whole lines that did get out.
    if (const int error = gzip_ ? file_.write_block(packed_) : file_.write(pending_)) {
        fail(error);
        return false;
    }
    pending_.clear();
    return true;
}

// By now file_ has closed itself, so recording() is false and the public methods return early:
// that is what keeps the report to one. The buffer's memory is given back, as no line will need it
// again.
void recorder::fail(int error) {
    pending_.clear();
    pending_.shrink_to_fit();
    if (report_)
        report_("recording to " + shown_text(path_, shown_path_max) + " stopped: " + std::strerror(error) +
                "; zebhost goes on without it");
}

}  // namespace zebhost
