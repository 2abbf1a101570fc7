/* The UWB position channel plug-in: the handle the host keeps, the channel
 * instance, and the entry points the host calls. */
#ifndef UWB_PROTOCOL_H
#define UWB_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include "config/channel_config.h"
#include "config/point_map.h"
#include "host/zebmdi.h"
#include "host/zebsys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UWB_RX_BUF_SIZE 102400
#define UWB_MONITOR_LABEL_SIZE 256
#define UWB_VERSION_SIZE 16

struct channel_state;

/* Shared with the host: the offsets below bind on the 32-bit target. Bytes
 * marked as the host's are never touched by the plug-in. */
typedef struct protocol_handle {
    zeb_task *task;                 /* 0 */
    int32_t *device;                /* 4: address of the device number */
    zeb_channel *channel;           /* 8 */
    uint8_t host_a[12];             /* 12: the host's */
    char version[UWB_VERSION_SIZE]; /* 24 */
    struct channel_state *state;    /* 40 */
    int32_t link_up;                /* 44: 1 once a pass holds a response's first bytes */
    uint8_t host_b[16];             /* 48: the host's */
    uint32_t last_rx_sec;           /* 64: seconds clock of the last activity */
    uint8_t host_c[4];              /* 68: the host's */
} protocol_handle;

typedef struct channel_state {
    protocol_handle *handle;
    channel_config config;
    int32_t rx_len;                   /* bytes held in rx_buf, 0..UWB_RX_BUF_SIZE */
    uint8_t awaiting_reply;           /* a request is outstanding */
    uint32_t tx_msec;                 /* ms clock when the last request was sent */
    uint32_t rx_start_msec;           /* ms clock when the held bytes began to arrive */
    char rx_buf[UWB_RX_BUF_SIZE + 1]; /* + terminator */
    char monitor_label[UWB_MONITOR_LABEL_SIZE];
    int32_t task_id;
    int32_t chan_no;
    int32_t dev_no;
    zeb_yx *comm_state_yx; /* status point mirroring the comm state, or null */
    int32_t map_count;
    point_map_entry *map; /* owned, or null */
    http_settings http;
    /* Bytes of rx_buf from the front that may be non-zero since the last
     * clear, terminator included: emptying clears only these. */
    int32_t rx_dirty;
} channel_state;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(protocol_handle, task) == 0, "handle: task at 0");
static_assert(offsetof(protocol_handle, device) == 4, "handle: device at 4");
static_assert(offsetof(protocol_handle, channel) == 8, "handle: channel at 8");
static_assert(offsetof(protocol_handle, version) == 24, "handle: version at 24");
static_assert(offsetof(protocol_handle, state) == 40, "handle: state at 40");
static_assert(offsetof(protocol_handle, link_up) == 44, "handle: link_up at 44");
static_assert(offsetof(protocol_handle, last_rx_sec) == 64, "handle: last_rx_sec at 64");
static_assert(sizeof(protocol_handle) == 72, "handle is 72 bytes");
#endif

/* Entry points the host calls. */
protocol_handle *zeb_protocol_create(zeb_task *task, int32_t *device, zeb_channel *channel);
/* 0 after a full pass; 1 when the channel was closed or there is no state. */
int32_t zeb_protocol_loop(protocol_handle *handle);
/* reason 0: channel closed; 2: re-read the attributes; other: timeout. */
void zeb_protocol_reset(protocol_handle *handle, int32_t reason);
void zeb_protocol_free(protocol_handle *handle);

/* Writes the task's communication state into the bound status point. */
void set_commstate(channel_state *state);
/* Releases the map, the state and the handle. */
void protocol_free(protocol_handle *handle);

/* The two halves of a pass. */
void protocol_tx(protocol_handle *handle);
void protocol_rx(protocol_handle *handle);
/* Drops the first n bytes of the receive buffer. */
void moveCode(channel_state *state, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
