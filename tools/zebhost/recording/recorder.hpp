// The recorder: what zebhost observes of every channel, as the lines of a
// recording (recording_lines.hpp says them), so that `zebhost report`
// judges the run again and `uwb-sim --replay` serves its traffic in the lab.
//
// A pass never waits on the disk for long: lines collect in memory and are
// written once a second (or when much has collected) and at the end; the
// start line goes to the disk at once. The first write error is reported
// once; recording stops, the file ending at its last whole line, and
// zebhost goes on.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/zebhost/recording/line_file.hpp"
#include "tools/zebhost/recording/recording_lines.hpp"

#include "tools/zebhost/observe/observation.hpp"
#include "tools/zebhost/records/answer_record.hpp"
#include "tools/zebhost/records/record_maker.hpp"

namespace zebhost {

using recording::base64_encode;

struct recorded_channel {
    int number = 0;
    std::string server;
};

class recorder final : public record_listener {
public:
    struct clocks {
        std::function<int64_t()> monotonic_ms;
        std::function<timespec()> realtime;
    };
    using error_sink = std::function<void(const std::string &text)>;

    // Creates `path` for writing, readable by owner and group only. An
    // existing file (a recording of earlier, or a symlink) is never written
    // over or through: null with `error` then.
    static std::unique_ptr<recorder> create(const std::string &path, error_sink report, std::string *error);

    // Writes to `fd` (and closes it), named `path` in messages.
    recorder(int fd, std::string path, error_sink report, clocks time);
    ~recorder() override;
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    void start(const std::string &program, const std::vector<recorded_channel> &channels);
    void sent(int channel, std::string_view bytes);
    void received(int channel, std::string_view bytes);
    void connected(int channel);
    // `resolve_error` what the resolver said when the name did not resolve.
    void connect_failed(int channel, int error, std::string_view resolve_error = {});
    // `reason` as tcp_channel gives it: 0 the server closed, ECANCELED
    // zebhost closed, else the errno of the loss.
    void closed(int channel, int reason);
    // An answer as the plug-in framed it, and once its pass has written its
    // points: as the record maker hands them on (add it as a listener).
    void answer_framed(const answer_record &answer, std::string_view body) override;
    void answer(const answer_record &answer) override;
    // The runner's observations, which a recording keeps as they come: bytes
    // each way, connects, failures and closes, requests, the plug-in's lines
    // and status points; an answer's line (answer()) names the bytes the
    // plug-in framed, so this must see each observation before the record
    // maker makes its record.
    void take(const observation &o);

    // Writes what has collected once a second has passed since the last write.
    void tick();
    // Writes everything now; false once recording has stopped on an error.
    bool flush();
    bool recording() const { return file_.is_open(); }

private:
    // The line's opening members: time, ms and, for a channel's line, the channel
    // (any number the configuration takes: 0 and negative ones too).
    void begin_line(std::optional<int> channel);
    void end_line();
    void fail(int error);
    void framed(int channel, std::string_view payload);
    void answer_line(const answer_record &answer, bool with_points);
    void plugin_line(std::optional<int> channel, int level, std::string_view text);
    void status(int channel, int32_t appno, int32_t value);

    struct channel_bytes {
        uint64_t received = 0;  // since the recording started
        std::string window;     // the last of them
    };
    struct framed_payload {
        std::optional<uint64_t> at;  // into the received bytes; empty: not among them
        uint64_t length = 0;
        std::string bytes;  // when not among them
    };
    std::map<int, channel_bytes> kept_;
    std::map<int, framed_payload> framed_;
    std::map<int, bool> framed_line_;  // the channel's answer line is out; its written line is due

    line_file file_;
    std::string path_;
    error_sink report_;
    clocks time_;
    int64_t started_ms_ = 0;
    int64_t flushed_ms_ = 0;
    std::string pending_;
};

}  // namespace zebhost
