// libzebmdi.so: the host's point database, acting on the installed platform.
#include "platform/zeb_platform.hpp"

using zeb::platform;

// The opaque handles the plug-in holds are the stand-in's point objects.
namespace {
zeb::yc_point *yc_of(zeb_yc *p) {
    return reinterpret_cast<zeb::yc_point *>(p);
}
zeb::yx_point *yx_of(zeb_yx *p) {
    return reinterpret_cast<zeb::yx_point *>(p);
}
const zeb::yc_point *ext_of(const zeb_yc_ext *p) {
    return reinterpret_cast<const zeb::yc_point *>(p);
}
}  // namespace

namespace {

// Null means either that no platform is installed or that the platform has no such device; callers
// treat both alike.
zeb::device *device_of(int dev_no) {
    platform *p = platform::current();
    return p ? p->find_device(dev_no) : nullptr;
}

// Point numbers without a point still yield a record: it has no application
// number, so a map build leaves it out.
const zeb::yc_point no_point{};

}  // namespace

extern "C" {

int zeb_yc_count(int dev_no) {
    zeb::device *d = device_of(dev_no);
    if (!d) return 0;
    // An override replaces the reported count alone. The minimum and maximum below still come from
    // the device's points, so the three answers can disagree.
    return d->has_count_override_ ? d->count_override_ : static_cast<int>(d->yc_points().size());
}

int zeb_yc_min_no(int dev_no) {
    zeb::device *d = device_of(dev_no);
    // With no points this gives 0 while zeb_yc_max_no gives -1, so a walk from minimum to maximum
    // covers nothing.
    return d && !d->yc_points().empty() ? d->min_no_ : 0;
}

int zeb_yc_max_no(int dev_no) {
    zeb::device *d = device_of(dev_no);
    if (!d) return -1;
    // Runs before the counter moves and before the points are examined: the first call passes 0,
    // and a hook that changes the device's points affects the maximum returned by this same call.
    if (d->on_max_no) d->on_max_no(d->max_no_calls);
    ++d->max_no_calls;
    return d->yc_points().empty() ? -1 : d->max_no_;
}

zeb_yc_ext *zeb_yc_ext_iter(int task_id, int point_no) {
    platform *p = platform::current();
    if (!p) return nullptr;
    zeb::yc_point *point = p->find_yc_by_number(task_id, point_no);
    // Noted whether or not the number has a point, so reads of gaps in the numbering count too.
    p->note_ext_read(task_id);
    const zeb::yc_point *record = point ? point : &no_point;
    // The cast only fits the host's non-const handle type. The record may be the shared constant
    // no_point, so it must never be written through; the accessors below take it as const.
    return reinterpret_cast<zeb_yc_ext *>(const_cast<zeb::yc_point *>(record));
}

int16_t zeb_yc_ext_get_appno(const zeb_yc_ext *ext) {
    return ext ? ext_of(ext)->appno : -1;
}

int32_t zeb_yc_ext_get_int(const zeb_yc_ext *ext, int field) {
    if (!ext) return 0;
    if (field == 1) return ext_of(ext)->ext1;
    if (field == 2) return ext_of(ext)->ext2;
    // An unknown field reads as 0, the same as a null record or a stored 0.
    return 0;
}

zeb_yc *zeb_yc_by_task_appno(int task_id, int appno) {
    platform *p = platform::current();
    if (!p) return nullptr;
    zeb::yc_point *point = p->find_yc(task_id, appno);
    // Told of failed lookups as well, with a null point.
    if (p->on_yc_lookup) p->on_yc_lookup(task_id, appno, point);
    return reinterpret_cast<zeb_yc *>(point);
}

zeb_yx *zeb_yx_by_task_appno(int task_id, int appno) {
    platform *p = platform::current();
    return p ? reinterpret_cast<zeb_yx *>(p->find_yx(task_id, appno)) : nullptr;
}

int zeb_yc_set_float(zeb_yc *point, float value, int quality, const zeb_timestamp *ts) {
    platform *p = platform::current();
    if (!p || !point) return -1;
    // The timestamp is passed on unchecked, so a null one reaches the platform as null.
    p->record_yc_write(*yc_of(point), value, quality, ts);
    return 0;
}

// Only the value is recorded; quality and time are accepted to fit the host's signature and
// dropped.
int zeb_yx_set_int32(zeb_yx *point, int32_t value, int quality, int when) {
    (void)quality;
    (void)when;
    platform *p = platform::current();
    if (!p || !point) return -1;
    p->record_yx_write(*yx_of(point), value);
    return 0;
}

}  // extern "C"
