// Position update: a JSON answer's cards into telemetry points.
#pragma once

struct channel_state;

namespace uwb {

// Parses `text`, the body of one answer, and writes the mapped points. A
// null text is logged as an answer that does not parse.
void update_positions(channel_state *state, const char *text);

}  // namespace uwb
