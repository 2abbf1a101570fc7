/* What the host shares with a protocol plug-in: the handle it keeps for each
 * channel, and the four entry points it looks up by name and calls. */
#ifndef ZEBPROTOCOL_H
#define ZEBPROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include "zebsys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UWB_VERSION_SIZE 16

/* The plug-in's own state: the host keeps its address and never reads it. */
struct channel_state;

/* The offsets below bind on the 32-bit target. Bytes marked as the host's are
 * never touched by the plug-in. */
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

/* Null when any argument is missing or memory runs out. */
protocol_handle *zeb_protocol_create(zeb_task *task, int32_t *device, zeb_channel *channel);
/* 0 after a full pass; 1 when the channel was closed or there is no state. */
int32_t zeb_protocol_loop(protocol_handle *handle);
/* reason 0: channel closed; 2: re-read the attributes; other: timeout. */
void zeb_protocol_reset(protocol_handle *handle, int32_t reason);
void zeb_protocol_free(protocol_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
