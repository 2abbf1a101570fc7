// HTTP's framing of one channel's received bytes, done once: what it finds
// goes to the diagnosis (stream facts), and each answer the plug-in frames
// takes the head that framing found for its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/zebhost/records/http_stream.hpp"

namespace zebhost {

class answer_framing {
public:
    // Heads kept for the plug-in's answers: one answer's worth, and room for
    // responses the plug-in never frames as answers (it waits for a length
    // under another spelling, or holds a refused answer for MsgWaitTimeout).
    static constexpr std::size_t kept_heads = 8;

    // The bytes as they came off the socket.
    const stream_facts &received(std::string_view bytes);
    // The connection ended.
    const stream_facts &closed();

    // The head HTTP's framing found at the start of `answer`, the bytes the
    // plug-in showed as one answer; an empty head (header_bytes 0) when they
    // start with no head it found. The heads older than the one found are
    // dropped: the plug-in framed no answer of them. The reference holds
    // until the next received().
    const response_head &head_of(std::string_view answer);

private:
    struct kept {
        std::string header;  // the head's bytes as they came
        response_head head;
    };
    void keep(const framing_step &step);

    response_stream stream_;
    // A ring, oldest at first_; its strings keep their room.
    std::array<kept, kept_heads> heads_{};
    std::size_t first_ = 0;
    std::size_t used_ = 0;
    const response_head none_{};
};

}  // namespace zebhost
