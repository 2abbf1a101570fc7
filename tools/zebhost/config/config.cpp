// Loads zebhost's JSON configuration with cJSON. Every field is checked for
// presence, type and range, and unknown fields are refused, so that a typing
// error stops zebhost with its field's name instead of running on a default.
#include "tools/zebhost/config/config.hpp"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>

#include "host/zebsys.h"
#include "platform/tcp_channel.hpp"
#include "tools/zebhost/config/config_checks.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

// The host's inline names, less their terminators, in GBK bytes.
constexpr std::size_t task_name_max = ZEB_TASK_NAME_SIZE - 1;
constexpr std::size_t attr_name_max = ZEB_ATTR_NAME_SIZE - 1;

std::string quoted(std::string_view text) {
    return "\"" + shown_text(text) + "\"";
}

// The item as it stood in the file, cut short when long.
std::string shown(const cJSON *item) {
    // A text is quoted from its value, anything else is printed back as JSON. cJSON allocates that
    // print, so it is released with cJSON_free; a failed print gives "?".
    if (cJSON_IsString(item)) return quoted(item->valuestring);
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(item), cJSON_free);
    return printed ? shown_text(printed.get()) : "?";
}

// Carries the outcome of one parse through all the read functions. They return false on the first
// failure and leave the message here, so callers need only pass the false upwards. Warnings
// collect separately and do not stop the reading.
class reader {
public:
    explicit reader(std::string_view origin) : origin_(shown_text(origin, shown_path_max)) {}

    // Returns false in every case, so a check can end with `return r.fail(...)`. The first message
    // is kept, and later calls do not replace it. An empty path stands for the top of the file and
    // is left out of the message.
    bool fail(const std::string &path, const std::string &what) {
        if (error_.empty()) error_ = origin_ + ": " + (path.empty() ? "" : path + ": ") + what;
        return false;
    }
    const std::string &error() const { return error_; }

    void warn(const std::string &path, const std::string &what) {
        warnings_.push_back(origin_ + ": " + (path.empty() ? "" : path + ": ") + what);
    }
    // Moves the list out of the reader, so it is meant to be called once, after reading has
    // finished.
    std::vector<std::string> take_warnings() { return std::move(warnings_); }

    // An object whose members are all in `allowed`, each given once.
    bool object(const cJSON *item, const std::string &path, std::initializer_list<std::string_view> allowed) {
        if (!cJSON_IsObject(item)) return fail(path, "expected an object, got " + shown(item));
        // The set holds views into cJSON's own key strings, which stay in place while the tree
        // lives.
        std::set<std::string_view> seen;
        for (const cJSON *m = item->child; m; m = m->next) {
            std::string_view key = m->string ? m->string : "";
            bool known = false;
            for (std::string_view a : allowed) known = known || a == key;
            if (!known) return fail(member_path(path, shown_text(key)), "unknown field");
            // cJSON keeps both members when a key is repeated, and a lookup returns the first.
            // Without this test the second value would be ignored silently.
            if (!seen.insert(key).second) return fail(member_path(path, shown_text(key)), "given twice");
        }
        return true;
    }

    // Member `key`, or null; a missing required member fails with `expected`.
    const cJSON *member(const cJSON *obj, const char *key, const std::string &path, bool required,
                        const char *expected) {
        // The plain cJSON lookup ignores letter case, whereas the names in object() are matched
        // exactly. A member written as JSON null is still found here, so it fails the caller's
        // type check rather than counting as absent.
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(obj, key);
        if (!m && required) fail(member_path(path, key), std::string("missing, expected ") + expected);
        return m;
    }

    bool integer(const cJSON *item, const std::string &path, int64_t min, int64_t max, int64_t *out) {
        // The full 32-bit range is described just as "an integer", since its limits would tell the
        // user little.
        const std::string range =
            min == INT32_MIN && max == INT32_MAX
                ? std::string("an integer")
                : "an integer from " + std::to_string(min) + " to " + std::to_string(max);
        if (!is_integer(item)) return fail(path, "expected " + range + ", got " + shown(item));
        // Uses valuedouble because cJSON clamps valueint: 3000000000 would turn into 2147483647
        // and pass. The range is tested before the cast, as converting a double that int64_t
        // cannot hold is undefined.
        const double v = item->valuedouble;
        if (v < static_cast<double>(min) || v > static_cast<double>(max))
            return fail(path, "expected " + range + ", got " + shown(item));
        *out = static_cast<int64_t>(v);
        return true;
    }

    // An integer member; a missing optional one leaves `out` unchanged.
    template <class T>
    bool integer_member(const cJSON *obj, const char *key, const std::string &path, bool required,
                        int64_t min, int64_t max, T *out) {
        const cJSON *m = member(obj, key, path, required, "an integer");
        // member() has already recorded the error if the field was required, so a missing optional
        // field is the one case that succeeds here.
        if (!m) return !required;
        int64_t v = 0;
        // The cast to T that follows checks nothing, so min and max must lie within T. Callers
        // with a 16-bit target pass 0 to INT16_MAX for that reason.
        if (!integer(m, member_path(path, key), min, max, &v)) return false;
        *out = static_cast<T>(v);
        return true;
    }

    // A text the host holds inline: 1 to max_len bytes once in GBK. `out`
    // keeps the text as written, `gbk` the host's form.
    bool name_member(const cJSON *obj, const char *key, const std::string &path, std::size_t max_len,
                     std::string *out, std::string *gbk) {
        const cJSON *m = member(obj, key, path, true, "a text");
        if (!m) return false;
        const std::string where = member_path(path, key);
        if (!cJSON_IsString(m)) return fail(where, "expected a text, got " + shown(m));
        // The conversion comes before the length test because the limit counts GBK bytes. A common
        // Chinese character takes two bytes there but three in UTF-8, so measuring the text as
        // written would refuse names that fit.
        if (!gbk_text(m, where, gbk)) return false;
        const std::string range =
            "expected a text of 1 to " + std::to_string(max_len) + " bytes in GBK, got ";
        if (gbk->empty()) return fail(where, range + shown(m));
        if (gbk->size() > max_len)
            return fail(where, range + shown(m) + " (" + std::to_string(gbk->size()) + " bytes)");
        *out = m->valuestring;
        return true;
    }

    // The GBK form of a text item; the gateway's texts are GBK.
    bool gbk_text(const cJSON *item, const std::string &where, std::string *gbk) {
        // Reads valuestring directly, so the caller must have checked that the item is a string.
        if (utf8_to_gbk(item->valuestring, gbk)) return true;
        return fail(where, "expected UTF-8 text that GBK can hold, got " + shown(item));
    }

    // An array member, or null when absent and optional.
    const cJSON *array_member(const cJSON *obj, const char *key, const std::string &path, bool required) {
        const cJSON *m = member(obj, key, path, required, "an array");
        // Null therefore has two meanings, absent or of the wrong type. Callers with an optional
        // array tell them apart by looking at error().
        if (m && !cJSON_IsArray(m)) {
            fail(member_path(path, key), "expected an array, got " + shown(m));
            return nullptr;
        }
        return m;
    }

    // Whole numbers count however they are written, so 3.0 and 1e3 pass and 1.5 does not. The
    // isfinite test is needed because infinity equals its own floor; cJSON can produce it from a
    // number such as 1e999.
    static bool is_integer(const cJSON *item) {
        return cJSON_IsNumber(item) && std::isfinite(item->valuedouble) &&
               std::floor(item->valuedouble) == item->valuedouble;
    }

private:
    std::string origin_;
    // Empty means that nothing has failed yet; read_task, read_telemetry and read_status rely on
    // this.
    std::string error_;
    std::vector<std::string> warnings_;
};

bool read_server(reader &r, const cJSON *obj, const std::string &path, channel_entry *out) {
    const cJSON *m = r.member(obj, "server", path, true, "\"host:port\"");
    if (!m) return false;
    const std::string where = member_path(path, "server");
    if (!cJSON_IsString(m)) return r.fail(where, "expected \"host:port\", got " + shown(m));
    // set_server fills the channel and answers with the reason for a refusal, empty when it
    // accepted the text.
    const std::string why = set_server(out, m->valuestring);
    return why.empty() || r.fail(where, why);
}

bool read_attribute(reader &r, const cJSON *item, const std::string &path, attr_entry *out) {
    if (!r.object(item, path, {"name", "value"})) return false;
    if (!r.name_member(item, "name", path, attr_name_max, &out->name, &out->name_gbk)) return false;
    const cJSON *v = r.member(item, "value", path, true, "an integer or a text");
    if (!v) return false;
    // The plug-in takes the value as the type it expects, whatever was
    // given: a text's address as a number, or a number as a text's address.
    const known_attribute *known = known_attribute_named(out->name);
    // For an attribute the plug-in is known to read, the expected type decides, and these two
    // tests come first. An attribute that is not known may be either an integer or a text.
    if (known && known->is_text && !cJSON_IsString(v))
        return r.fail(
            member_path(path, "value"),
            "expected a text: the plug-in reads " + std::string(known->name) + " as a text, got " + shown(v));
    if (known && !known->is_text && cJSON_IsString(v))
        return r.fail(member_path(path, "value"), "expected an integer: the plug-in reads " +
                                                      std::string(known->name) +
                                                      " as a number, got the text " + shown(v));
    if (cJSON_IsString(v)) {
        out->is_text = true;
        out->text = v->valuestring;
        return r.gbk_text(v, member_path(path, "value"), &out->text_gbk);
    }
    // Tested here although integer() repeats it, so that the message can offer both accepted
    // types. After this, integer() can fail on the range alone.
    if (!reader::is_integer(v))
        return r.fail(member_path(path, "value"), "expected an integer or a text, got " + shown(v));
    int64_t n = 0;
    if (!r.integer(v, member_path(path, "value"), INT32_MIN, INT32_MAX, &n)) return false;
    out->integer = static_cast<int32_t>(n);
    return true;
}

bool read_task(reader &r, const cJSON *obj, const std::string &path, task_entry *out) {
    const cJSON *t = r.member(obj, "task", path, true, "an object");
    if (!t) return false;
    const std::string where = member_path(path, "task");
    if (!r.object(t, where, {"id", "name", "attributes"})) return false;
    if (!r.integer_member(t, "id", where, true, INT32_MIN, INT32_MAX, &out->id)) return false;
    if (!r.name_member(t, "name", where, task_name_max, &out->name, &out->name_gbk)) return false;
    const cJSON *attrs = r.array_member(t, "attributes", where, false);
    // A null list may mean absent or not an array. Nothing earlier in a successful read leaves an
    // error, so an error here must come from array_member.
    if (!r.error().empty()) return false;
    if (!attrs) return true;
    const std::string attrs_path = member_path(where, "attributes");
    const int n = cJSON_GetArraySize(attrs);
    // The index range in the message is literal text, so it has to be changed together with
    // max_attributes.
    if (n > max_attributes)
        return r.fail(attrs_path, std::to_string(n) + " attributes given, at most " +
                                      std::to_string(max_attributes) + " (indices 0 to 10)");
    int i = 0;
    for (const cJSON *a = attrs->child; a; a = a->next, ++i) {
        attr_entry e;
        if (!read_attribute(r, a, index_path(attrs_path, i), &e)) return false;
        out->attributes.push_back(std::move(e));
    }
    return true;
}

bool read_telemetry(reader &r, const cJSON *obj, const std::string &path, std::vector<yc_entry> *out) {
    const cJSON *list = r.array_member(obj, "telemetry", path, false);
    // An absent list is valid and leaves the output empty; a list of the wrong type has set the
    // error and returns false.
    if (!list) return r.error().empty();
    std::set<int32_t> numbers;
    std::set<int16_t> appnos;
    int i = 0;
    for (const cJSON *p = list->child; p; p = p->next, ++i) {
        const std::string where = index_path(member_path(path, "telemetry"), i);
        yc_entry e;
        // appno has to be read before card and axis, because its presence decides whether those
        // two are required.
        if (!r.object(p, where, {"no", "appno", "card", "axis"}) ||
            !r.integer_member(p, "no", where, true, INT32_MIN, INT32_MAX, &e.no) ||
            !r.integer_member(p, "appno", where, false, 0, INT16_MAX, &e.appno))
            return false;
        // A point without appno takes no part in the map: card and axis are
        // only read back for show.
        const bool mapped = e.appno >= 0;
        // With an appno, both fields must be there. Without one they may be missing, but a value
        // that is given must still be a 32-bit integer.
        if (!r.integer_member(p, "card", where, mapped, INT32_MIN, INT32_MAX, &e.card) ||
            !r.integer_member(p, "axis", where, mapped, INT32_MIN, INT32_MAX, &e.axis))
            return false;
        // insert() reports false in `second` when the value was already there. Point numbers must
        // be unique among all points of the channel, mapped or not.
        if (!numbers.insert(e.no).second)
            return r.fail(member_path(where, "no"), "point " + std::to_string(e.no) + " is given twice");
        // Points without appno are left out of this set, since several of them share the same
        // negative value and would look like duplicates.
        if (e.appno >= 0 && !appnos.insert(e.appno).second)
            return r.fail(member_path(where, "appno"),
                          "application number " + std::to_string(e.appno) + " is given twice");
        out->push_back(e);
    }
    return true;
}

bool read_status(reader &r, const cJSON *obj, const std::string &path, std::vector<yx_entry> *out) {
    const cJSON *list = r.array_member(obj, "status", path, false);
    // Same rule as for telemetry: absent is fine, the wrong type is not.
    if (!list) return r.error().empty();
    std::set<int16_t> appnos;
    int i = 0;
    for (const cJSON *p = list->child; p; p = p->next, ++i) {
        const std::string where = index_path(member_path(path, "status"), i);
        yx_entry e;
        if (!r.object(p, where, {"appno"}) ||
            !r.integer_member(p, "appno", where, false, 0, INT16_MAX, &e.appno))
            return false;
        // This set is separate from the telemetry one, so a status point and a telemetry point may
        // have the same application number.
        if (e.appno >= 0 && !appnos.insert(e.appno).second)
            return r.fail(member_path(where, "appno"),
                          "application number " + std::to_string(e.appno) + " is given twice");
        out->push_back(e);
    }
    return true;
}

bool read_channel(reader &r, const cJSON *item, const std::string &path, channel_entry *out) {
    // The chain stops at the first failure. object() comes first, so the later steps work on a
    // proven object without unknown or repeated fields.
    if (!(r.object(item, path, {"number", "server", "device", "task", "telemetry", "status"}) &&
          r.integer_member(item, "number", path, true, INT32_MIN, INT32_MAX, &out->number) &&
          read_server(r, item, path, out) &&
          r.integer_member(item, "device", path, true, INT32_MIN, INT32_MAX, &out->device) &&
          read_task(r, item, path, &out->task) && read_telemetry(r, item, path, &out->telemetry) &&
          read_status(r, item, path, &out->status)))
        return false;
    // Runs once the whole channel has been read. Its findings become warnings, so the channel is
    // accepted whatever it reports.
    check_channel(*out, path,
                  [&r](const std::string &where, const std::string &what) { r.warn(where, what); });
    return true;
}

// Channels share the one stand-in host: its devices are found by number and
// its points by task id, so neither may serve two channels.
bool check_unique(reader &r, const std::vector<channel_entry> &channels) {
    // Each pair is compared once, with j below i, so the error lands on the later channel and
    // names the earlier one. If the first and third channels share a device, it is reported at i =
    // 2 with j = 0.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::string where = index_path("channels", static_cast<int>(i));
        for (std::size_t j = 0; j < i; ++j) {
            const std::string other = index_path("channels", static_cast<int>(j));
            const channel_entry &a = channels[i], &b = channels[j];
            if (a.number == b.number)
                return r.fail(member_path(where, "number"),
                              "channel " + std::to_string(a.number) + " is already configured at " + other);
            if (a.device == b.device)
                return r.fail(member_path(where, "device"),
                              "device " + std::to_string(a.device) + " is already used by " + other);
            if (a.task.id == b.task.id)
                return r.fail(member_path(where, "task.id"),
                              "task " + std::to_string(a.task.id) + " is already used by " + other);
        }
    }
    return true;
}

// A path from the configuration, relative ones taken from its folder.
std::string config_relative_path(const std::string &origin, const std::string &given) {
    std::filesystem::path p(given);
    if (p.is_absolute()) return given;
    std::filesystem::path base = std::filesystem::path(origin).parent_path();
    // A bare file name would send dlopen searching the library path.
    if (base.empty()) base = ".";
    return (base / p).string();
}

bool positive_metres(reader &r, const cJSON *obj, const char *key, double *out) {
    const cJSON *m = r.member(obj, key, "floor", true, "a number of metres");
    if (!m) return false;
    // Fractions are allowed, so integer() is not used. Zero is refused and 100000 itself is
    // accepted.
    if (!cJSON_IsNumber(m) || !std::isfinite(m->valuedouble) || m->valuedouble <= 0 ||
        m->valuedouble > 100000)
        return r.fail(member_path("floor", key),
                      "expected a number of metres above 0 and up to 100000, got " + shown(m));
    *out = m->valuedouble;
    return true;
}

std::string lower_extension(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be in a plain char. The result is used for comparing; the path keeps its
    // own case.
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The image must be there and be what its name says, so that a wrong path
// stops zebhost at start rather than leaving the floor view without a plan.
bool check_plan(reader &r, const std::string &path, const std::string &ext) {
    const std::string where = "floor.image";
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // status() follows symbolic links, so a link to an image is accepted. The call is written
    // zebhost::quoted because a std::string argument also brings in std::quoted, where <iomanip>
    // is included, and that one would match better.
    if (ec || !std::filesystem::exists(status))
        return r.fail(where, zebhost::quoted(path) + " does not exist");
    if (!std::filesystem::is_regular_file(status))
        return r.fail(where, zebhost::quoted(path) + " is not a file");
    // The size is checked before the file is opened. A file of exactly plan_size_max bytes passes;
    // the shift by 20 turns bytes into MB for the message.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > plan_size_max)
        return r.fail(
            where, zebhost::quoted(path) + " is larger than " + std::to_string(plan_size_max >> 20) + " MB");
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return r.fail(where, zebhost::quoted(path) + ": cannot read: " + std::strerror(errno));
    char head[1024];
    // The view is as long as the count fread returned, so a file shorter than 1024 bytes is not
    // compared against unfilled buffer.
    const std::string_view start(head, std::fread(head, 1, sizeof head, file.get()));
    // These eight bytes are the fixed PNG signature. A shorter file cannot match and is refused
    // too.
    if (ext == ".png" && !start.starts_with("\x89PNG\r\n\x1a\n"))
        return r.fail(where, zebhost::quoted(path) + " is not a PNG image");
    // An SVG may open with an XML declaration or comments, so the tag is searched for instead of
    // being expected at the first byte. It must begin early enough to lie whole within the first
    // 1024 bytes.
    if (ext == ".svg" && start.find("<svg") == std::string_view::npos)
        return r.fail(where, zebhost::quoted(path) + " is not an SVG image (no <svg near its start)");
    return true;
}

bool read_floor(reader &r, const cJSON *root, const std::string &origin, host_config *out) {
    const cJSON *f = cJSON_GetObjectItemCaseSensitive(root, "floor");
    // The floor is optional, and out->floor stays as it was when the member is absent.
    if (!f) return true;
    if (!r.object(f, "floor", {"width", "height", "image"})) return false;
    floor_entry e;
    if (!positive_metres(r, f, "width", &e.width) || !positive_metres(r, f, "height", &e.height))
        return false;
    if (const cJSON *img = cJSON_GetObjectItemCaseSensitive(f, "image")) {
        if (!cJSON_IsString(img) || img->valuestring[0] == '\0')
            return r.fail("floor.image", "expected the path of a .png or .svg plan, got " + shown(img));
        const std::string ext = lower_extension(img->valuestring);
        if (ext != ".png" && ext != ".svg")
            return r.fail("floor.image", "expected a .png or .svg file, got " + shown(img));
        // The stored path is the resolved one, the same that check_plan opens, so the check and
        // later use do not depend on different folders.
        e.image = config_relative_path(origin, img->valuestring);
        e.image_type = ext == ".png" ? "image/png" : "image/svg+xml";
        if (!check_plan(r, e.image, ext)) return false;
    }
    // Assigned last, so a floor that fails part-way never reaches the configuration.
    out->floor = std::move(e);
    return true;
}

bool read_top(reader &r, const cJSON *root, const std::string &origin, host_config *out) {
    // object() would refuse this as well, but with no path its message would not say where the
    // object was expected.
    if (!cJSON_IsObject(root)) return r.fail("", "expected an object at the top, got " + shown(root));
    if (!r.object(root, "", {"plugin", "loop_ms", "channels", "floor"})) return false;
    if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(root, "plugin")) {
        if (!cJSON_IsString(p) || p->valuestring[0] == '\0')
            return r.fail("plugin", "expected the path of the plug-in, got " + shown(p));
        out->plugin = config_relative_path(origin, p->valuestring);
    }
    // Errors follow the order of these calls, not the order in the file: a bad floor is reported
    // before a bad channel even if it is written after it.
    if (!read_floor(r, root, origin, out)) return false;
    if (!r.integer_member(root, "loop_ms", "", false, 1, 60000, &out->loop_ms)) return false;
    const cJSON *channels = r.array_member(root, "channels", "", true);
    if (!channels) return false;
    if (cJSON_GetArraySize(channels) == 0) return r.fail("channels", "expected at least one channel, got []");
    int i = 0;
    for (const cJSON *c = channels->child; c; c = c->next, ++i) {
        channel_entry e;
        if (!read_channel(r, c, index_path("channels", i), &e)) return false;
        out->channels.push_back(std::move(e));
    }
    // Needs the complete list, so it runs after the loop.
    if (!check_unique(r, out->channels)) return false;
    // Starts at the second channel, as the first has none before it. Findings go to warn() and do
    // not make the read fail.
    for (std::size_t k = 1; k < out->channels.size(); ++k)
        check_shared_cards(out->channels, k, index_path("channels", static_cast<int>(k)),
                           [&r](const std::string &where, const std::string &what) { r.warn(where, what); });
    return true;
}

std::string json_error_place(std::string_view text, const char *end, const char *begin) {
    std::size_t offset = end && end >= begin ? static_cast<std::size_t>(end - begin) : 0;
    offset = std::min(offset, text.size());
    int line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::optional<host_config> parse_config(std::string_view text, const std::string &origin,
                                        std::string *error) {
    reader r(origin);
    // Hands over the reader's first error; the caller may pass null if the message is not wanted.
    auto failed = [&]() -> std::optional<host_config> {
        if (error) *error = r.error();
        return std::nullopt;
    };
    // The parser takes a C string and would stop at the NUL, silently ignoring whatever follows
    // it.
    if (text.find('\0') != std::string_view::npos) {
        r.fail("", "not valid JSON: the file holds a NUL byte");
        return failed();
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        r.fail("", "the file is empty");
        return failed();
    }
    // A string_view need not end in a NUL, which cJSON requires. `end` will point into this copy,
    // so offsets are taken from owned.c_str(); they fit `text` too, as the bytes are the same.
    const std::string owned(text);
    const char *end = nullptr;
    // The final 1 demands that nothing but white space follows the JSON value. Otherwise text
    // after the closing brace would be accepted unnoticed.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithOpts(owned.c_str(), &end, 1),
                                                         cJSON_Delete);
    if (!root) {
        r.fail("", "not valid JSON at " + json_error_place(text, end, owned.c_str()));
        return failed();
    }
    host_config config;
    // The configuration is filled in a local, so a failure returns nullopt and no half-read
    // settings.
    if (!read_top(r, root.get(), origin, &config)) return failed();
    config.warnings = r.take_warnings();
    return config;
}

std::optional<host_config> load_config(const std::string &path, std::string *error) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    std::string text;
    if (file) {
        char buf[8192];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
    }
    // fread returns 0 both at the end and on an error, so ferror decides whether the text is
    // complete. On Linux a folder can be opened this way and fails only when read.
    if (!file || std::ferror(file.get())) {
        if (error) *error = shown_text(path, shown_path_max) + ": cannot read: " + std::strerror(errno);
        return std::nullopt;
    }
    // The path serves twice: as the prefix of messages and as the base for relative paths inside
    // the file.
    return parse_config(text, path, error);
}

}  // namespace zebhost
