// Reason phrases for the status codes the simulator sends.
#pragma once

namespace uwb_sim {

const char *status_reason(int status);

}  // namespace uwb_sim
