/* Host point database: telemetry (yc) and status (yx) points. Points and
 * extension records are opaque to plug-ins. */
#ifndef ZEBMDI_H
#define ZEBMDI_H

#include <stdint.h>

#include "zebsys.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zeb_yc zeb_yc;         /* telemetry point */
typedef struct zeb_yx zeb_yx;         /* status point */
typedef struct zeb_yc_ext zeb_yc_ext; /* a telemetry point's extension record */

/* Telemetry points of a device: their count, lowest and highest number. */
ZEB_API int zeb_yc_count(int dev_no);
ZEB_API int zeb_yc_min_no(int dev_no);
ZEB_API int zeb_yc_max_no(int dev_no);

/* Extension record of point `point_no` of the task's device. */
ZEB_API zeb_yc_ext *zeb_yc_ext_iter(int task_id, int point_no);
/* Application number; negative means the point has none. */
ZEB_API int16_t zeb_yc_ext_get_appno(const zeb_yc_ext *ext);
/* Integer extension field 1 or 2. */
ZEB_API int32_t zeb_yc_ext_get_int(const zeb_yc_ext *ext, int field);

/* Points by the task's id and their application number, or null. */
ZEB_API zeb_yc *zeb_yc_by_task_appno(int task_id, int appno);
ZEB_API zeb_yx *zeb_yx_by_task_appno(int task_id, int appno);

/* Stores a telemetry value with its quality flags and time. */
ZEB_API int zeb_yc_set_float(zeb_yc *point, float value, int quality, const zeb_timestamp *ts);
/* Stores a status value with its quality flags and time (0: now). */
ZEB_API int zeb_yx_set_int32(zeb_yx *point, int32_t value, int quality, int when);

#ifdef __cplusplus
}
#endif

#endif
