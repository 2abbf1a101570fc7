// Request builder.
#include "http/request.h"

#include "plugin/protocol.h"

extern "C" {

int32_t post(const http_settings *, const char *, int32_t, const char *, int32_t, char *, int32_t) {
    return 0;  // The request builder is not written yet.
}

int32_t tx_request_cardinfo(channel_state *, char *, int32_t) {
    return 0;  // The request builder is not written yet.
}

}  // extern "C"
