// A recording of zebhost --record, read into the answers that uwb-sim
// --replay serves: one recorded answer per request it receives, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zebhost/recording/recording_lines.hpp"

namespace uwb_sim {

using zebhost::recording::base64_decode;

// One read of the recorded client, `after_ms` after its request went out.
struct replay_piece {
    std::int64_t after_ms = 0;
    std::string bytes;
};

// How the recorded server left the connection after an answer.
enum class replay_end {
    keep,   // open for the next request (also when the client closed it)
    close,  // closed
    reset,  // reset, or lost on an error
};

struct replay_answer {
    // Bytes that came on a connection before its first request: sent as it
    // is accepted, not in answer to a request.
    bool on_accept = false;
    std::vector<replay_piece> pieces;
    replay_end end = replay_end::keep;
    std::int64_t end_after_ms = 0;
    // The recorded status line's code, 0 when the bytes have none.
    int status = 0;
    std::size_t bytes() const;
};

struct replay_script {
    int channel = 0;
    std::vector<replay_answer> answers;
    // What the reader passed over and the user should hear of: a last line
    // cut short (a recording stopped mid-write). Empty when nothing was.
    std::string note;
};

// A longer line is refused as it is read, before it fills memory.
constexpr std::size_t replay_line_max = zebhost::recording::line_max;

// Reads a recording's text. With no `channel`, the recording must hold one
// channel only. False with `why` (naming the line where it is a line's fault).
// A last line without its newline that is no whole JSON object is cut short:
// the lines before it are taken, and `note` says so.
bool read_recording(std::string_view text, std::optional<int> channel, replay_script &out, std::string &why);

// Reads the file at `path` line by line; `why` and `note` name the file too.
bool read_recording_file(const std::string &path, std::optional<int> channel, replay_script &out,
                         std::string &why);

}  // namespace uwb_sim
