// libzebsys.so: the host's logging, clocks, channel, traffic monitor,
// strings and task services, acting on the installed platform.
#include <cstdarg>
#include <cstring>

#include "host/zebprotocol.h"
#include "platform/zeb_platform.hpp"

using zeb::platform;

namespace {

// Without an installed platform the message is dropped. The argument list can be walked only once,
// so callers must not reuse it afterwards, only end it.
void log_at(int level, const char *fmt, va_list args) {
    if (platform *p = platform::current()) p->log(level, fmt, args);
}

zeb::channel *channel_of(protocol_handle *handle) {
    return handle ? zeb::channel::from(handle->channel) : nullptr;
}

}  // namespace

extern "C" {

// A variadic call cannot hand its "..." on to another function, so each level gets its own body
// that packs the arguments into a va_list for log_at.
#define ZEB_LOG_FUNCTION(name, level) \
    void name(const char *fmt, ...) { \
        va_list args;                 \
        va_start(args, fmt);          \
        log_at(level, fmt, args);     \
        va_end(args);                 \
    }
ZEB_LOG_FUNCTION(zeb_log_debug, ZEB_LOG_DEBUG)
ZEB_LOG_FUNCTION(zeb_log_info, ZEB_LOG_INFO)
ZEB_LOG_FUNCTION(zeb_log_warn, ZEB_LOG_WARN)
ZEB_LOG_FUNCTION(zeb_log_error, ZEB_LOG_ERROR)
#undef ZEB_LOG_FUNCTION

uint32_t zeb_get_sec(void) {
    platform *p = platform::current();
    return p ? p->clock_in_use().sec() : 0;
}

uint32_t zeb_get_msec(void) {
    platform *p = platform::current();
    return p ? p->clock_in_use().msec() : 0;
}

// Reports the wait as elapsed at exactly timeout_ms; a timeout of 0 or less
// has always elapsed.
int zeb_timeout_msec(uint32_t start_ms, int32_t timeout_ms) {
    if (timeout_ms <= 0) return 1;
    // Unsigned subtraction keeps the wait right when the millisecond counter wraps: a start of
    // 4294967290 and a present time of 4 give 10 elapsed. The cast is sound because values of 0 or
    // less have already returned.
    return zeb_get_msec() - start_ms >= static_cast<uint32_t>(timeout_ms);
}

void zeb_get_timestamp(zeb_timestamp *ts) {
    if (!ts) return;
    // With no platform the caller still gets a zeroed timestamp rather than its old contents.
    platform *p = platform::current();
    *ts = p ? p->clock_in_use().timestamp() : zeb_timestamp{};
}

int zeb_channel_isopen(zeb_channel *object) {
    zeb::channel *ch = zeb::channel::from(object);
    return ch && ch->backend().is_open() ? 1 : 0;
}

int zeb_channel_open(zeb_channel *object) {
    zeb::channel *ch = zeb::channel::from(object);
    if (!ch) return -1;
    // The return value says only that there was a channel to open. Whether it opened shows in
    // zeb_channel_isopen, which the plug-in's loop asks on its next pass.
    ch->backend().open();
    return 0;
}

int zeb_protocol_getbuf(protocol_handle *handle, char *dst, int room) {
    zeb::channel *ch = channel_of(handle);
    if (!ch || !dst || room <= 0) return 0;
    int n = ch->backend().read(dst, room);
    // A backend may report more than was asked for; the cut keeps a caller that advances by the
    // result inside its buffer. Negative results pass through unchanged.
    return n > room ? room : n;
}

int zeb_protocol_putbuf(protocol_handle *handle, const char *bytes, int len) {
    zeb::channel *ch = channel_of(handle);
    // Unlike the read side, a length of 0 is accepted and reaches the backend.
    if (!ch || !bytes || len < 0) return -1;
    return ch->backend().write(bytes, len);
}

int zeb_msg_put_tx(zeb_channel *channel, const char *caption, const char *bytes, int len) {
    if (platform *p = platform::current()) p->put_monitor(zeb::direction::tx, channel, caption, bytes, len);
    return 0;
}

int zeb_msg_put_rx(zeb_channel *channel, const char *caption, const char *bytes, int len) {
    if (platform *p = platform::current()) p->put_monitor(zeb::direction::rx, channel, caption, bytes, len);
    return 0;
}

char *zeb_strncpy_safe(char *dst, const char *src, int n) {
    // With n of 0 or less there is no room even for a terminator, so dst stays untouched.
    if (!dst || n <= 0) return dst;
    if (!src) {
        dst[0] = '\0';
        return dst;
    }
    std::size_t i = 0;
    // Stops one byte short of n to leave room for the terminator: with n = 4, "abcdef" becomes
    // "abc" and dst[3] ends it. Unlike strncpy, the rest of dst is not padded.
    for (; i + 1 < static_cast<std::size_t>(n) && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
    return dst;
}

zeb_attr *zeb_task_get_attr_pro(zeb_task *object, int index) {
    zeb::task *t = zeb::task::from(object);
    return t ? t->lookup_attr(index) : nullptr;
}

int zeb_task_get_comm_state(zeb_task *object) {
    zeb::task *t = zeb::task::from(object);
    // A null task gives 0, which set_commstate handles like any state other than 1: it writes 1 to
    // the status point.
    return t ? t->comm_state() : 0;
}

}  // extern "C"
