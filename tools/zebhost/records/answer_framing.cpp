// Heads are matched to the plug-in's answers by their bytes: equal header
// bytes read as equal heads, so a head left over from a response the
// plug-in skipped gives the right facts when it matches a later one.
#include "tools/zebhost/records/answer_framing.hpp"

namespace zebhost {

const stream_facts &answer_framing::received(std::string_view bytes) {
    const stream_facts &facts = stream_.take(bytes);
    for (const framing_step &step : facts.steps)
        if (!step.body_known) keep(step);
    return facts;
}

// The heads stay: the plug-in shows the bytes it holds when it resets on
// the close, and they began with one of them.
const stream_facts &answer_framing::closed() {
    return stream_.close();
}

void answer_framing::keep(const framing_step &step) {
    if (used_ == kept_heads) {
        first_ = (first_ + 1) % kept_heads;
        --used_;
    }
    kept &k = heads_[(first_ + used_) % kept_heads];
    k.header.assign(step.header);
    k.head = step.head;
    ++used_;
}

const response_head &answer_framing::head_of(std::string_view answer) {
    for (std::size_t i = 0; i < used_; ++i) {
        const kept &k = heads_[(first_ + i) % kept_heads];
        if (answer.substr(0, k.header.size()) != k.header) continue;
        first_ = (first_ + i + 1) % kept_heads;
        used_ -= i + 1;
        return k.head;  // its slot is the next to be written, after the caller has copied it
    }
    return none_;
}

}  // namespace zebhost
