// Loads zebhost's JSON configuration with cJSON. Every field is checked for
// presence, type and range, and unknown fields are refused, so that a typing
// error stops zebhost with its field's name instead of running on a default.
#include "tools/zebhost/config.hpp"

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
#include "tools/zebhost/plugin_knowledge.hpp"
#include "tools/zebhost/text.hpp"

namespace zebhost {
namespace {

// The host's inline names, less their terminators, in GBK bytes.
constexpr std::size_t task_name_max = ZEB_TASK_NAME_SIZE - 1;
constexpr std::size_t attr_name_max = ZEB_ATTR_NAME_SIZE - 1;

std::string member_path(const std::string &path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string index_path(const std::string &path, int i) {
    return path + "[" + std::to_string(i) + "]";
}

std::string quoted(std::string_view text) {
    return "\"" + shown_text(text) + "\"";
}

// The item as it stood in the file, cut short when long.
std::string shown(const cJSON *item) {
    // A string is quoted from its decoded value, without JSON escapes. Other items are printed
    // back by cJSON into a buffer the caller owns, hence the cJSON_free deleter; if printing fails
    // the text is "?".
    if (cJSON_IsString(item)) return quoted(item->valuestring);
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(item), cJSON_free);
    return printed ? shown_text(printed.get()) : "?";
}

// Carries one parse's outcome through all the read functions: the first error and the warnings
// gathered so far. Its checks return false or null once they have recorded an error, so callers
// just pass the failure up.
class reader {
public:
    explicit reader(std::string_view origin) : origin_(shown_text(origin, shown_path_max)) {}

    bool fail(const std::string &path, const std::string &what) {
        // The first error wins, so a caller that fails again on the way out cannot cover the
        // precise message. With origin cfg.json and path floor.image the text starts "cfg.json:
        // floor.image: ". The constant false lets callers write `return r.fail(...)`.
        if (error_.empty()) error_ = origin_ + ": " + (path.empty() ? "" : path + ": ") + what;
        return false;
    }
    const std::string &error() const { return error_; }

    void warn(const std::string &path, const std::string &what) {
        warnings_.push_back(origin_ + ": " + (path.empty() ? "" : path + ": ") + what);
    }
    // Moves the list out, so call it once, after the last check that may warn.
    std::vector<std::string> take_warnings() { return std::move(warnings_); }

    // An object whose members are all in `allowed`, each given once.
    bool object(const cJSON *item, const std::string &path, std::initializer_list<std::string_view> allowed) {
        if (!cJSON_IsObject(item)) return fail(path, "expected an object, got " + shown(item));
        // cJSON keeps both members when a key is repeated, and a lookup finds the first, so
        // without this set the second value would be dropped silently. The views point into the
        // cJSON tree, which outlives this call.
        std::set<std::string_view> seen;
        for (const cJSON *m = item->child; m; m = m->next) {
            std::string_view key = m->string ? m->string : "";
            bool known = false;
            for (std::string_view a : allowed) known = known || a == key;
            if (!known) return fail(member_path(path, shown_text(key)), "unknown field");
            if (!seen.insert(key).second) return fail(member_path(path, shown_text(key)), "given twice");
        }
        return true;
    }

    // Member `key`, or null; a missing required member fails with `expected`.
    const cJSON *member(const cJSON *obj, const char *key, const std::string &path, bool required,
                        const char *expected) {
        // The plain cJSON lookup ignores case; this one matches exactly, in step with object(),
        // which has already refused a key in another spelling.
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(obj, key);
        // The result is null here as well as for an absent optional member; the recorded error is
        // what tells the two apart.
        if (!m && required) fail(member_path(path, key), std::string("missing, expected ") + expected);
        return m;
    }

    bool integer(const cJSON *item, const std::string &path, int64_t min, int64_t max, int64_t *out) {
        const std::string range =
            min == INT32_MIN && max == INT32_MAX
                ? std::string("an integer")
                : "an integer from " + std::to_string(min) + " to " + std::to_string(max);
        // The test is on the value, not the spelling: 5.0 and 1e3 pass as integers, 2.5 does not.
        if (!is_integer(item)) return fail(path, "expected " + range + ", got " + shown(item));
        const double v = item->valuedouble;
        // The range is tested on the double before the cast, because converting a double that
        // int64_t cannot hold is undefined. The bounds used here are small enough for a double to
        // hold exactly.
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
        // A null for a required member already has its error from member(). For an optional one
        // this is success, and the value `out` held before stands as the default.
        if (!m) return !required;
        int64_t v = 0;
        // The later cast to T is unchecked, so min and max must fit T: the int16_t application
        // numbers are read with a top of INT16_MAX.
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
        // The conversion comes before the length test because the limit counts GBK bytes: two
        // common Chinese characters take 6 bytes in UTF-8 but 4 in GBK. On a length error `gbk` is
        // already filled while `out` is untouched.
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
        // The item must be known to be a string by now; for other types valuestring is null.
        if (utf8_to_gbk(item->valuestring, gbk)) return true;
        return fail(where, "expected UTF-8 text that GBK can hold, got " + shown(item));
    }

    // An array member, or null when absent and optional.
    const cJSON *array_member(const cJSON *obj, const char *key, const std::string &path, bool required) {
        const cJSON *m = member(obj, key, path, required, "an array");
        // A wrong type also comes back as null, so a caller for which the array is optional has to
        // look at error() before it treats null as absent.
        if (m && !cJSON_IsArray(m)) {
            fail(member_path(path, key), "expected an array, got " + shown(m));
            return nullptr;
        }
        return m;
    }

    static bool is_integer(const cJSON *item) {
        // Works on valuedouble because cJSON's valueint drops the fraction and is clamped at the
        // int limits, which would hide 2.5 or a number too large.
        return cJSON_IsNumber(item) && std::isfinite(item->valuedouble) &&
               std::floor(item->valuedouble) == item->valuedouble;
    }

private:
    std::string origin_;
    std::string error_;
    std::vector<std::string> warnings_;
};

// A host name as DNS has it: labels of letters, digits and inner hyphens,
// and a last label that is not all digits (that would be a bad IPv4 address).
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // One closing dot, the mark of a fully qualified name, is dropped so that the last label is a
    // real one. A lone "." becomes empty, leaves `last` empty and is refused at the end.
    if (host.back() == '.') host.remove_suffix(1);
    std::string_view last;
    while (!host.empty()) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        last = label;
        host = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
    }
    // An address with a number out of range, which the IPv4 parser turns down, would otherwise
    // pass as a name, since digits are allowed in labels. A label such as "300" at the end stops
    // it; "srv-1.lan" passes.
    return last.find_first_not_of("0123456789") != std::string_view::npos;
}

// The plug-in connects to a host and a port and asks for its one path, so a
// URL's scheme, user and path have no place; the host:port inside it is
// offered when there is one.
std::string url_server_text(std::string_view url) {
    std::string_view rest = url;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    // The path goes before the user is looked for, so an @ inside the path is not taken for the
    // user's. If me@srv:8080/a follows the scheme, this leaves me@srv:8080 and the next step
    // srv:8080.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t user = rest.rfind('@'); user != std::string_view::npos)
        rest.remove_prefix(user + 1);
    const std::size_t colon = rest.rfind(':');
    // The hint is given when something stands before the colon and nothing but digits after it.
    // The port's range is not looked at here; set_server does that when the text is entered again.
    const bool has_port = colon != std::string_view::npos && colon > 0 && colon + 1 < rest.size() &&
                          rest.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
    return "write host:port (without http:// and a path)" +
           (has_port ? ", as in " + quoted(rest) : std::string()) + ", got " + quoted(url);
}

}  // namespace

// Returns an empty text on success and the reason otherwise. The entry is written after the last
// check, so a refused text leaves it as it was.
std::string set_server(channel_entry *out, std::string_view text) {
    // Comes first because a URL also contains colons; split at one of them, it would get a message
    // about its host or port instead of the advice to drop the scheme and path.
    if (text.find_first_of("/@?#") != std::string_view::npos) return url_server_text(text);
    // The last colon is the one before the port, since an IPv6 address has colons of its own. An
    // address without brackets is still split here and then caught by the colon left in its host.
    // Refusing colon == 0 also keeps `host` non-empty for front() and back().
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return "expected \"host:port\", got " + quoted(text);
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!zeb::parse_ipv6_host(host, nullptr))
            return "expected \"[IPv6 address]:port\", got " + quoted(text);
    } else if (host.find(':') != std::string_view::npos) {
        return "an IPv6 address goes in brackets, as in \"[::1]:8080\", got " + quoted(text);
    } else if (!zeb::parse_ipv4_host(host, nullptr) && !is_host_name(host)) {
        return "expected \"host:port\" with an IPv4 address, a host name or an IPv6 address in "
               "brackets, got " +
               quoted(text);
    }
    const std::string_view port_text = text.substr(colon + 1);
    unsigned long port = 0;
    for (char c : port_text) {
        // Stopping once the value has passed 65535 keeps a long run of digits from wrapping round
        // to a valid port. 80801234 reaches 80801 and the next digit turns it to 0; 70000 has no
        // further digit and falls to the range test below.
        if (c < '0' || c > '9' || port > 65535) {
            port = 0;
            break;
        }
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port < 1 || port > 65535)
        return "expected \"host:port\" with a port from 1 to 65535, got " + quoted(text);
    out->server = text;
    // The host is kept without its brackets, while `server` keeps the text as given.
    out->host = host;
    out->port = static_cast<uint16_t>(port);
    return {};
}

namespace {

bool read_server(reader &r, const cJSON *obj, const std::string &path, channel_entry *out) {
    const cJSON *m = r.member(obj, "server", path, true, "\"host:port\"");
    if (!m) return false;
    const std::string where = member_path(path, "server");
    if (!cJSON_IsString(m)) return r.fail(where, "expected \"host:port\", got " + shown(m));
    // The reason comes without a place; fail() adds the file and field to it.
    const std::string why = set_server(out, m->valuestring);
    return why.empty() || r.fail(where, why);
}

bool read_attribute(reader &r, const cJSON *item, const std::string &path, attr_entry *out) {
    if (!r.object(item, path, {"name", "value"})) return false;
    // The name is read first because the type the value may have depends on it.
    if (!r.name_member(item, "name", path, attr_name_max, &out->name, &out->name_gbk)) return false;
    const cJSON *v = r.member(item, "value", path, true, "an integer or a text");
    if (!v) return false;
    // The plug-in takes the value as the type it expects, whatever was
    // given: a text's address as a number, or a number as a text's address.
    const known_attribute *known = known_attribute_named(out->name);
    // A name that known_attribute_named does not find may hold either type, so neither of these
    // two checks applies to it.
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
    // Tested apart from integer() so that the message for a boolean, list or fraction also offers
    // a text. What is left for integer() is the 32-bit range.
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
    // Earlier failures have returned by now, so an error here means that "attributes" is no array.
    // Without this test a wrong type would pass as a task without attributes.
    if (!r.error().empty()) return false;
    if (!attrs) return true;
    const std::string attrs_path = member_path(where, "attributes");
    const int n = cJSON_GetArraySize(attrs);
    // The count is checked before the elements, so too many attributes are reported as such even
    // when one of them is faulty too.
    if (n > max_attributes)
        return r.fail(attrs_path, std::to_string(n) + " attributes given, at most " +
                                      std::to_string(max_attributes) + " (indices 0 to 10)");
    int i = 0;
    for (const cJSON *a = attrs->child; a; a = a->next, ++i) {
        attr_entry e;
        if (!read_attribute(r, a, index_path(attrs_path, i), &e)) return false;
        // Elements are appended in file order, so an attribute's place in the list is its index in
        // the file.
        out->attributes.push_back(std::move(e));
    }
    return true;
}

bool read_telemetry(reader &r, const cJSON *obj, const std::string &path, std::vector<yc_entry> *out) {
    const cJSON *list = r.array_member(obj, "telemetry", path, false);
    // An absent list is success with no points; a list of the wrong type has left an error and
    // fails.
    if (!list) return r.error().empty();
    std::set<int32_t> numbers;
    std::set<int16_t> appnos;
    int i = 0;
    for (const cJSON *p = list->child; p; p = p->next, ++i) {
        const std::string where = index_path(member_path(path, "telemetry"), i);
        // The lowest appno accepted from the file is 0, so a negative one can only be the entry's
        // initial value, left by a missing field. The tests on >= 0 rely on that, and appno must
        // be read before card and axis because it decides whether they are required.
        yc_entry e;
        if (!r.object(p, where, {"no", "appno", "card", "axis"}) ||
            !r.integer_member(p, "no", where, true, INT32_MIN, INT32_MAX, &e.no) ||
            !r.integer_member(p, "appno", where, false, 0, INT16_MAX, &e.appno))
            return false;
        // A point without appno takes no part in the map: card and axis are
        // only read back for show.
        const bool mapped = e.appno >= 0;
        if (!r.integer_member(p, "card", where, mapped, INT32_MIN, INT32_MAX, &e.card) ||
            !r.integer_member(p, "axis", where, mapped, INT32_MIN, INT32_MAX, &e.axis))
            return false;
        // Point numbers must differ among all telemetry points, mapped or not, while application
        // numbers are compared just among the points that have one.
        if (!numbers.insert(e.no).second)
            return r.fail(member_path(where, "no"), "point " + std::to_string(e.no) + " is given twice");
        if (e.appno >= 0 && !appnos.insert(e.appno).second)
            return r.fail(member_path(where, "appno"),
                          "application number " + std::to_string(e.appno) + " is given twice");
        out->push_back(e);
    }
    return true;
}

bool read_status(reader &r, const cJSON *obj, const std::string &path, std::vector<yx_entry> *out) {
    const cJSON *list = r.array_member(obj, "status", path, false);
    if (!list) return r.error().empty();
    // This set is separate from the telemetry's, so a status point may carry the same application
    // number as a telemetry point.
    std::set<int16_t> appnos;
    int i = 0;
    for (const cJSON *p = list->child; p; p = p->next, ++i) {
        const std::string where = index_path(member_path(path, "status"), i);
        yx_entry e;
        if (!r.object(p, where, {"appno"}) ||
            !r.integer_member(p, "appno", where, false, 0, INT16_MAX, &e.appno))
            return false;
        // Points without an appno skip the insert; several of them may stand in the list.
        if (e.appno >= 0 && !appnos.insert(e.appno).second)
            return r.fail(member_path(where, "appno"),
                          "application number " + std::to_string(e.appno) + " is given twice");
        out->push_back(e);
    }
    return true;
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Edits between two names, letter case aside.
std::size_t edits_between(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = same_letters(a.substr(i - 1, 1), b.substr(j - 1, 1));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known name that `name` most likely meant: the same letters in another
// case, or one or two typing slips away; empty when none is that close.
std::string_view meant_attribute(std::string_view name) {
    for (const known_attribute &k : known_attributes)
        if (same_letters(k.name, name)) return k.name;
    for (const known_attribute &k : known_attributes)
        if (edits_between(k.name, name) <= 2) return k.name;
    return {};
}

// "1", "1 and 2", "1, 2 and 3".
std::string and_list(const std::vector<std::string> &items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

std::string points_text(const std::vector<std::string> &numbers) {
    return (numbers.size() == 1 ? "point " : "points ") + and_list(numbers);
}

std::string status_appnos_text(const channel_entry &c) {
    std::vector<std::string> appnos;
    for (const yx_entry &p : c.status)
        if (p.appno >= 0) appnos.push_back(std::to_string(p.appno));
    if (appnos.empty()) return "the channel has no status point with an appno";
    return "its status points have appno " + and_list(appnos);
}

bool names_status_point(const channel_entry &c, int16_t appno) {
    for (const yx_entry &p : c.status)
        if (p.appno == appno) return true;
    return false;
}

// A wait as a user reads it: seconds to a tenth below a minute, then
// minutes, hours or days.
std::string duration_text(uint32_t ms) {
    char text[32];
    if (ms < 60000)
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    else if (ms < 2 * 3600000u)
        std::snprintf(text, sizeof text, "%u min", static_cast<unsigned>(ms / 60000));
    else if (ms < 2 * 86400000u)
        std::snprintf(text, sizeof text, "%.1f h", ms / 3600000.0);
    else
        std::snprintf(text, sizeof text, "%.1f days", ms / 86400000.0);
    return text;
}

// The attribute of `name` that the plug-in takes (the last), or -1.
int taken_attribute(const std::vector<attr_entry> &list, std::string_view name) {
    int taken = -1;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) taken = static_cast<int>(i);
    return taken;
}

// Periods that run but not as meant: a period outside 0 to a day, whose
// wait the plug-in counts in wrapping milliseconds, and an answer wait
// beyond the window after which the plug-in asks again.
void check_timing(reader &r, const std::vector<attr_entry> &list, const std::string &attrs) {
    constexpr int32_t day_s = 86400;
    if (const int i = taken_attribute(list, "SendPeriod"); i >= 0) {
        const int32_t period = list[static_cast<std::size_t>(i)].integer;
        const std::string waits =
            "the plug-in waits " + duration_text(request_period_ms(period)) + " between requests; ";
        if (period < 0)
            r.warn(member_path(index_path(attrs, i), "value"),
                   "SendPeriod " + std::to_string(period) + " is below 0: " + waits +
                       "use 0 to ask again as soon as an answer came, or the seconds from 1 to 86400");
        else if (period > day_s)
            r.warn(member_path(index_path(attrs, i), "value"), "SendPeriod " + std::to_string(period) +
                                                                   " s is more than a day: " + waits +
                                                                   "use the seconds from 1 to 86400");
    }
    if (const int i = taken_attribute(list, "MsgWaitTimeout"); i >= 0) {
        const int32_t wait = list[static_cast<std::size_t>(i)].integer;
        if (wait > response_window_ms)
            r.warn(member_path(index_path(attrs, i), "value"),
                   "MsgWaitTimeout " + std::to_string(wait) + " ms is beyond the plug-in's " +
                       std::to_string(response_window_ms) +
                       " ms response window: it asks again while it still holds an answer it does not "
                       "take, and the answers behind that one are thrown away with it; use " +
                       std::to_string(response_window_ms) + " or less");
    }
}

void check_attributes(reader &r, const channel_entry &c, const std::string &path) {
    const std::string attrs = member_path(member_path(path, "task"), "attributes");
    const std::vector<attr_entry> &list = c.task.attributes;
    int comm_state = -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const attr_entry &a = list[i];
        const std::string where = index_path(attrs, static_cast<int>(i));
        const std::string label = "attribute " + std::to_string(i) + " " + zebhost::quoted(a.name);
        if (!known_attribute_named(a.name)) {
            const std::string_view meant = meant_attribute(a.name);
            r.warn(member_path(where, "name"),
                   label + " is not known to the plug-in (letter case counts): " +
                       (meant.empty()
                            ? "it knows SendPeriod, MsgWaitTimeout, SendInterval, CommStateYxNo and host"
                            : "did you mean " + quoted(meant) + "?"));
            continue;
        }
        for (std::size_t j = 0; j < i; ++j)
            if (list[j].name == a.name) {
                r.warn(member_path(where, "name"), label + " sets " + a.name + " again after attribute " +
                                                       std::to_string(j) +
                                                       ": the plug-in takes the last one");
                break;
            }
        if (a.name == "CommStateYxNo") comm_state = static_cast<int>(i);
    }
    check_timing(r, list, attrs);
    if (comm_state < 0) return;
    const std::string where = member_path(index_path(attrs, comm_state), "value");
    const int32_t given = list[static_cast<std::size_t>(comm_state)].integer;
    const int16_t taken = settings_of(c.task).comm_state_yx_no;
    if (given != taken)
        r.warn(where, "CommStateYxNo " + std::to_string(given) + " is taken as " + std::to_string(taken) +
                          ": the plug-in keeps its low 16 bits");
    if (taken >= 0 && !names_status_point(c, taken))
        r.warn(where, "CommStateYxNo " + std::to_string(taken) + " names no status point of this channel (" +
                          status_appnos_text(c) + "): the communication state is shown nowhere");
}

std::string axis_name(int32_t axis) {
    return "axis " + std::to_string(axis) + (axis == 1 ? " (x)" : " (y)");
}

void check_map(reader &r, const channel_entry &c, const std::string &path) {
    const std::string tele = member_path(path, "telemetry");
    for (std::size_t i = 0; i < c.telemetry.size(); ++i) {
        const yc_entry &p = c.telemetry[i];
        if (p.appno < 0 || p.axis == 1 || p.axis == 2) continue;
        r.warn(member_path(index_path(tele, static_cast<int>(i)), "axis"),
               "point " + std::to_string(p.no) + " (card " + std::to_string(p.card) + ") has axis " +
                   std::to_string(p.axis) +
                   ", which takes y: the plug-in writes x into axis 1 and y into any other; use 1 for x or 2 "
                   "for y");
    }
    const std::vector<map_point> map = plugin_map(c);
    for (std::size_t begin = 0, end = 0; begin < map.size(); begin = end) {
        const int32_t card = map[begin].card;
        while (end < map.size() && map[end].card == card) ++end;
        // The map holds a card's entries by axis, so entries of one axis stand together.
        for (std::size_t a = begin, b = begin; a < end; a = b) {
            const int32_t axis = c.telemetry[map[a].index].axis;
            std::vector<std::string> same;
            for (b = a; b < end && c.telemetry[map[b].index].axis == axis; ++b)
                same.push_back(std::to_string(map[b].no));
            if (same.size() > 1)
                r.warn(member_path(index_path(tele, static_cast<int>(map[b - 1].index)), "axis"),
                       points_text(same) + (same.size() == 2 ? " both" : " all") + " take card " +
                           std::to_string(card) + " with " + axis_name(axis));
        }
        if (end - begin <= 2) continue;
        std::vector<std::string> all, never;
        for (std::size_t k = begin; k < end; ++k) {
            all.push_back(std::to_string(map[k].no));
            if (!map[k].written) never.push_back(std::to_string(map[k].no));
        }
        r.warn(tele, "card " + std::to_string(card) + " has " + std::to_string(all.size()) + " points (" +
                         and_list(all) +
                         "): the plug-in writes only its first two, in the order axis, appno; " +
                         points_text(never) + (never.size() == 1 ? " is" : " are") + " never written");
    }
}

bool read_channel(reader &r, const cJSON *item, const std::string &path, channel_entry *out) {
    if (!(r.object(item, path, {"number", "server", "device", "task", "telemetry", "status"}) &&
          r.integer_member(item, "number", path, true, INT32_MIN, INT32_MAX, &out->number) &&
          read_server(r, item, path, out) &&
          r.integer_member(item, "device", path, true, INT32_MIN, INT32_MAX, &out->device) &&
          read_task(r, item, path, &out->task) && read_telemetry(r, item, path, &out->telemetry) &&
          read_status(r, item, path, &out->status)))
        return false;
    check_attributes(r, *out, path);
    check_map(r, *out, path);
    return true;
}

// Channels share the one stand-in host: its devices are found by number and
// its points by task id, so neither may serve two channels.
bool check_unique(reader &r, const std::vector<channel_entry> &channels) {
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::string where = index_path("channels", static_cast<int>(i));
        // Each channel is compared with those before it, so the error is placed at the later entry
        // and names the earlier one: if the first and third share a device, the third is reported.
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
    // The origin is the configuration file's path, so plan.svg named in conf/z.json becomes
    // conf/plan.svg, wherever zebhost was started.
    std::filesystem::path base = std::filesystem::path(origin).parent_path();
    // A bare file name would send dlopen searching the library path.
    if (base.empty()) base = ".";
    return (base / p).string();
}

bool positive_metres(reader &r, const cJSON *obj, const char *key, double *out) {
    const cJSON *m = r.member(obj, key, "floor", true, "a number of metres");
    if (!m) return false;
    // Fractions are welcome, so this does not go through integer(): 12.5 passes, 0 and negative
    // sizes do not.
    if (!cJSON_IsNumber(m) || !std::isfinite(m->valuedouble) || m->valuedouble <= 0 ||
        m->valuedouble > 100000)
        return r.fail(member_path("floor", key),
                      "expected a number of metres above 0 and up to 100000, got " + shown(m));
    *out = m->valuedouble;
    return true;
}

// Plan.PNG gives ".png", and a name without an extension gives an empty text, which read_floor
// refuses. The cast matters because tolower is undefined for the negative chars that non-ASCII
// bytes may give.
std::string lower_extension(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The image must be there and be what its name says, so that a wrong path
// stops zebhost at start rather than leaving the floor view without a plan.
bool check_plan(reader &r, const std::string &path, const std::string &ext) {
    // The messages below write zebhost::quoted in full because a std::string argument also brings
    // std::quoted into the lookup, and that one fits a std::string better than ours, which takes a
    // view.
    const std::string where = "floor.image";
    std::error_code ec;
    // The error_code form reports a failure through `ec` instead of throwing.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return r.fail(where, zebhost::quoted(path) + " does not exist");
    if (!std::filesystem::is_regular_file(status))
        return r.fail(where, zebhost::quoted(path) + " is not a file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > plan_size_max)
        return r.fail(
            where, zebhost::quoted(path) + " is larger than " + std::to_string(plan_size_max >> 20) + " MB");
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return r.fail(where, zebhost::quoted(path) + ": cannot read: " + std::strerror(errno));
    char head[1024];
    // The view covers just the bytes fread delivered, so a short or empty file is compared without
    // touching the unread rest of the buffer.
    const std::string_view start(head, std::fread(head, 1, sizeof head, file.get()));
    // A PNG has its signature at the very first byte, while an SVG may open with an XML
    // declaration or comments, so its tag is searched for anywhere in the first 1024 bytes. `ext`
    // must be in lower case.
    if (ext == ".png" && !start.starts_with("\x89PNG\r\n\x1a\n"))
        return r.fail(where, zebhost::quoted(path) + " is not a PNG image");
    if (ext == ".svg" && start.find("<svg") == std::string_view::npos)
        return r.fail(where, zebhost::quoted(path) + " is not an SVG image (no <svg near its start)");
    return true;
}

bool read_floor(reader &r, const cJSON *root, const std::string &origin, host_config *out) {
    const cJSON *f = cJSON_GetObjectItemCaseSensitive(root, "floor");
    if (!f) return true;
    if (!r.object(f, "floor", {"width", "height", "image"})) return false;
    // Filled apart and moved over at the end, so a floor that fails a check never reaches the
    // configuration half set.
    floor_entry e;
    if (!positive_metres(r, f, "width", &e.width) || !positive_metres(r, f, "height", &e.height))
        return false;
    if (const cJSON *img = cJSON_GetObjectItemCaseSensitive(f, "image")) {
        if (!cJSON_IsString(img) || img->valuestring[0] == '\0')
            return r.fail("floor.image", "expected the path of a .png or .svg plan, got " + shown(img));
        const std::string ext = lower_extension(img->valuestring);
        if (ext != ".png" && ext != ".svg")
            return r.fail("floor.image", "expected a .png or .svg file, got " + shown(img));
        // check_plan gets the resolved path, the same one that is stored, so what was checked is
        // what will be used later.
        e.image = config_relative_path(origin, img->valuestring);
        e.image_type = ext == ".png" ? "image/png" : "image/svg+xml";
        if (!check_plan(r, e.image, ext)) return false;
    }
    out->floor = std::move(e);
    return true;
}

bool read_top(reader &r, const cJSON *root, const std::string &origin, host_config *out) {
    // object() would refuse this too, but with an empty path its message would not say that the
    // top level is meant.
    if (!cJSON_IsObject(root)) return r.fail("", "expected an object at the top, got " + shown(root));
    if (!r.object(root, "", {"plugin", "loop_ms", "channels", "floor"})) return false;
    if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(root, "plugin")) {
        if (!cJSON_IsString(p) || p->valuestring[0] == '\0')
            return r.fail("plugin", "expected the path of the plug-in, got " + shown(p));
        // The path is only resolved here; unlike the floor image, the file is not looked at.
        out->plugin = config_relative_path(origin, p->valuestring);
    }
    if (!read_floor(r, root, origin, out)) return false;
    // When missing, loop_ms keeps the value host_config starts with.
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
    // Has to wait for the whole list, since it compares channels with one another.
    return check_unique(r, out->channels);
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

namespace {

std::string setting_text(const char *name, int32_t value, const char *unit, int32_t fallback, bool given) {
    return std::string(name) + " " + std::to_string(value) + unit +
           (given || value != fallback ? "" : " (default)");
}

bool given(const task_entry &task, std::string_view name) {
    for (const attr_entry &a : task.attributes)
        if (a.name == name) return true;
    return false;
}

// Items after `head`, as many to a line as fit in about 100 columns.
void wrapped(std::vector<std::string> *lines, const std::string &head,
             const std::vector<std::string> &items) {
    std::string line = head;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string item = items[i] + (i + 1 < items.size() ? ";" : "");
        if (line.size() + 1 + item.size() > 100 && line.size() > 4) {
            lines->push_back(line);
            line = "   ";
        }
        line += " " + item;
    }
    lines->push_back(line);
}

}  // namespace

std::vector<std::string> channel_summary(const channel_entry &c) {
    std::vector<std::string> lines;
    lines.push_back("chan " + std::to_string(c.number) + ": server " + shown_text(c.server) + ", device " +
                    std::to_string(c.device) + ", task " + std::to_string(c.task.id) + " " +
                    zebhost::quoted(c.task.name));
    const plugin_settings s = settings_of(c.task);
    const task_entry &t = c.task;
    lines.push_back("  settings: " +
                    setting_text("SendPeriod", s.send_period, " s", plugin_defaults::send_period,
                                 given(t, "SendPeriod")) +
                    ", " +
                    setting_text("MsgWaitTimeout", s.msg_wait_timeout, " ms",
                                 plugin_defaults::msg_wait_timeout, given(t, "MsgWaitTimeout")) +
                    ", " +
                    setting_text("SendInterval", s.send_interval, " ms", plugin_defaults::send_interval,
                                 given(t, "SendInterval")) +
                    ", Host line " + zebhost::quoted(s.host_line) + (s.host_given ? "" : " (default)"));

    const std::vector<map_point> map = plugin_map(c);
    std::vector<std::string> cards, never;
    std::size_t card_count = 0, written = 0;
    for (std::size_t begin = 0, end = 0; begin < map.size(); begin = end) {
        ++card_count;
        std::string item = std::to_string(map[begin].card) + ":";
        bool x = false, y = false;
        for (end = begin; end < map.size() && map[end].card == map[begin].card; ++end) {
            const map_point &p = map[end];
            if (!p.written) {
                never.push_back("point " + std::to_string(p.no) + " (card " + std::to_string(p.card) + ")");
                continue;
            }
            ++written;
            item += std::string(x || y ? ", " : " ") + p.coordinate + " point " + std::to_string(p.no);
            (p.coordinate == 'x' ? x : y) = true;
        }
        if (!x) item += ", no x";
        if (!y) item += ", no y";
        cards.push_back(item);
    }
    if (map.empty())
        lines.push_back("  cards: none (no telemetry point has an appno): nothing will be written");
    else
        wrapped(
            &lines,
            "  cards: " + std::to_string(card_count) + " on " + std::to_string(written) + " points:", cards);
    if (!never.empty()) wrapped(&lines, "  never written:", never);
    std::vector<std::string> unmapped;
    for (const yc_entry &p : c.telemetry)
        if (p.appno < 0) unmapped.push_back(std::to_string(p.no));
    if (!unmapped.empty()) wrapped(&lines, "  without appno, not mapped: points", unmapped);

    if (s.comm_state_yx_no < 0)
        lines.push_back("  status: no CommStateYxNo, no status point mirrors the communication state");
    else if (names_status_point(c, s.comm_state_yx_no))
        lines.push_back("  status: point appno " + std::to_string(s.comm_state_yx_no) +
                        " mirrors the communication state (0 comm normal, 1 comm abnormal)");
    else
        lines.push_back("  status: CommStateYxNo " + std::to_string(s.comm_state_yx_no) +
                        " names no status point of this channel");
    return lines;
}

std::optional<host_config> parse_config(std::string_view text, const std::string &origin,
                                        std::string *error) {
    reader r(origin);
    // Reads the error when called, not when defined, so each early exit returns what was recorded
    // just before it.
    auto failed = [&]() -> std::optional<host_config> {
        if (error) *error = r.error();
        return std::nullopt;
    };
    // The parser below works on a C string and would stop at a NUL, leaving the rest of the file
    // unread without a word.
    if (text.find('\0') != std::string_view::npos) {
        r.fail("", "not valid JSON: the file holds a NUL byte");
        return failed();
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        r.fail("", "the file is empty");
        return failed();
    }
    // A string_view need not end in a NUL, which the parser needs. The copy must also live until
    // json_error_place has used `end`, which points into it; its bytes match `text`, so the offset
    // holds for both.
    const std::string owned(text);
    const char *end = nullptr;
    // The last argument demands that nothing but white space follows the value, so text left over
    // after the closing brace is an error rather than ignored.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithOpts(owned.c_str(), &end, 1),
                                                         cJSON_Delete);
    if (!root) {
        r.fail("", "not valid JSON at " + json_error_place(text, end, owned.c_str()));
        return failed();
    }
    host_config config;
    if (!read_top(r, root.get(), origin, &config)) return failed();
    // Warnings travel with a configuration that was accepted; on a failure just the error is
    // returned.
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
    // fread returns 0 both at the end of the file and on an error, and ferror tells which. This
    // also catches a directory on Linux, which fopen opens for reading but which cannot be read.
    if (!file || std::ferror(file.get())) {
        if (error) *error = shown_text(path, shown_path_max) + ": cannot read: " + std::strerror(errno);
        return std::nullopt;
    }
    // The path serves as the origin too: it heads the messages, and its folder is the base for
    // relative paths in the file.
    return parse_config(text, path, error);
}

}  // namespace zebhost
