/* Host platform services used by protocol plug-ins: logging, clocks, the
 * channel, the traffic monitor, strings and the task object.
 *
 * Layouts here are shared with the host; the offsets that bind on the 32-bit
 * target are pinned by static assertions. On a 64-bit host the same fields
 * keep the same order (the attribute record keeps its name at 16 and its
 * value at 168 there too). */
#ifndef ZEBSYS_H
#define ZEBSYS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEB_API __attribute__((visibility("default")))

/* Log levels as the stand-in host records them. */
enum zeb_log_level { ZEB_LOG_DEBUG = 0, ZEB_LOG_INFO = 1, ZEB_LOG_WARN = 2, ZEB_LOG_ERROR = 3 };

/* Length of the inline task name, terminator included. */
#define ZEB_TASK_NAME_SIZE 64

/* The task object. Only `id` and `name` are read by plug-ins. */
typedef struct zeb_task {
    uint32_t host_word;            /* the host's */
    int32_t id;                    /* byte 4 */
    char name[ZEB_TASK_NAME_SIZE]; /* byte 8, NUL-terminated */
} zeb_task;

/* Value of a protocol attribute: a 32-bit integer, or the address of the text
 * of a text-valued attribute. Pointer-sized, so that the text's address fits
 * on any host. */
typedef union zeb_attr_value {
    int32_t integer;
    const char *text;
} zeb_attr_value;

#define ZEB_ATTR_NAME_SIZE 152

/* A task's protocol attribute record. */
typedef struct zeb_attr {
    uint8_t host_bytes[16];        /* the host's */
    char name[ZEB_ATTR_NAME_SIZE]; /* byte 16, NUL-terminated */
    zeb_attr_value value;          /* byte 168 */
} zeb_attr;

/* The channel object: its first 32 bits are the channel number, the rest is
 * the host's. Plug-ins pass it back unchanged. */
typedef struct zeb_channel {
    int32_t number;
} zeb_channel;

/* A point in time as the point database stores it. */
typedef struct zeb_timestamp {
    uint32_t sec;  /* seconds since the epoch */
    uint32_t usec; /* microseconds within that second */
} zeb_timestamp;

#ifdef __cplusplus
static_assert(offsetof(zeb_task, id) == 4, "task id at byte 4");
static_assert(offsetof(zeb_task, name) == 8, "task name at byte 8");
static_assert(offsetof(zeb_attr, name) == 16, "attribute name at byte 16");
static_assert(offsetof(zeb_attr, value) == 168, "attribute value at byte 168");
static_assert(sizeof(zeb_attr_value) == sizeof(void *), "attribute value is pointer-sized");
static_assert(sizeof(zeb_timestamp) == 8, "timestamp is 8 bytes");
#endif

struct protocol_handle;

/* Logging: one line at the given level per call, printf-style. */
ZEB_API void zeb_log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZEB_API void zeb_log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZEB_API void zeb_log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
ZEB_API void zeb_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Clocks. The millisecond clock is a free-running 32-bit counter: take
 * differences of two readings as unsigned 32-bit numbers. */
ZEB_API uint32_t zeb_get_sec(void);
ZEB_API uint32_t zeb_get_msec(void);
/* Non-zero once `timeout_ms` have elapsed since `start_ms`. */
ZEB_API int zeb_timeout_msec(uint32_t start_ms, int32_t timeout_ms);
ZEB_API void zeb_get_timestamp(zeb_timestamp *ts);

/* The channel. Opening only starts; isopen tells when it has succeeded. */
ZEB_API int zeb_channel_isopen(zeb_channel *channel);
ZEB_API int zeb_channel_open(zeb_channel *channel);
/* Copies at most `room` received bytes; 0 or less when there are none. */
ZEB_API int zeb_protocol_getbuf(struct protocol_handle *handle, char *dst, int room);
/* Hands `len` bytes to the channel. */
ZEB_API int zeb_protocol_putbuf(struct protocol_handle *handle, const char *bytes, int len);

/* Traffic monitor: shows one message sent (tx) or received (rx). */
ZEB_API int zeb_msg_put_tx(zeb_channel *channel, const char *caption, const char *bytes, int len);
ZEB_API int zeb_msg_put_rx(zeb_channel *channel, const char *caption, const char *bytes, int len);

/* Copies at most n - 1 bytes of src and always terminates dst (n > 0). */
ZEB_API char *zeb_strncpy_safe(char *dst, const char *src, int n);

/* The task's protocol attribute at `index` (0 to 10), or null. */
ZEB_API zeb_attr *zeb_task_get_attr_pro(zeb_task *task, int index);
/* The task's communication state; 1 is normal. */
ZEB_API int zeb_task_get_comm_state(zeb_task *task);

#ifdef __cplusplus
}
#endif

#endif
