// The recorder: every exchange of every channel as NDJSON, one line per
// event, so that uwb-sim --replay serves a site's traffic again in the lab.
//
// Lines (each one JSON object; "ms" counts from the start of the recording
// on the monotonic clock and paces a replay, "time" is the wall clock):
//   {"time":T,"ms":0,"event":"start","program":"zebhost V","channels":[{"channel":1,"server":"h:p"}]}
//   {"time":T,"ms":M,"channel":1,"event":"connect"}
//   {"time":T,"ms":M,"channel":1,"event":"connect_failed","error":"Connection refused"}
//   {"time":T,"ms":M,"channel":1,"direction":"tx","bytes":BASE64}   request bytes as sent
//   {"time":T,"ms":M,"channel":1,"direction":"rx","bytes":BASE64}   one read off the socket
//   {"time":T,"ms":M,"channel":1,"event":"close","by":"server"}     also "reset", "error", "zebhost"
//   {"time":T,"ms":M,"channel":1,"event":"answer","status":200,"delivered":true,
//    "points":[{"appno":10,"card":101,"axis":1,"value":37.64,"number":true}]}
//   ("delivered" false: the plug-in threw the answer away; "number" false:
//   the member written was no JSON number and the plug-in wrote 0, and
//   "member" says what it was: "string", "boolean", "null", "list" or
//   "object"; recordings made before it was kept lack it)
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/zebhost/line_file.hpp"

#include "tools/zebhost/answer_record.hpp"

namespace zebhost {

// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

struct recorded_channel {
    int number = 0;
    std::string server;
};

class recorder {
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
    ~recorder();
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    void start(const std::string &program, const std::vector<recorded_channel> &channels);
    void sent(int channel, std::string_view bytes);
    void received(int channel, std::string_view bytes);
    void connected(int channel);
    void connect_failed(int channel, int error);
    // `reason` as tcp_channel gives it: 0 the server closed, ECANCELED
    // zebhost closed, else the errno of the loss.
    void closed(int channel, int reason);
    void answer(const answer_record &answer);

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

    line_file file_;
    std::string path_;
    error_sink report_;
    clocks time_;
    int64_t started_ms_ = 0;
    int64_t flushed_ms_ = 0;
    std::string pending_;
};

}  // namespace zebhost
