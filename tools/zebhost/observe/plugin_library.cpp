// Loading the plug-in with dlopen, as the gateway host does: it is never
// linked into zebhost, so only its exported entry points are reachable.
#include "tools/zebhost/observe/plugin_library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <optional>

#include "tools/zebhost/text/text.hpp"
#include "uwb_version.h"

namespace zebhost {
namespace {

// "PATH: why" for a message, both bounded: dlerror names the file itself,
// and a path of any length must not push the reason out of the line.
std::string load_error(const std::string &path, std::string_view why) {
    const std::string prefix = path + ": ";
    if (why.substr(0, prefix.size()) == prefix) why.remove_prefix(prefix.size());
    return shown_text(path, shown_path_max) + ": " + shown_text(why, shown_error_max);
}

template <class F>
bool resolve(void *lib, const char *name, F *out, std::string *error) {
    dlerror();
    void *sym = dlsym(lib, name);
    if (const char *why = dlerror()) {
        *error = why;
        return false;
    }
    if (!sym) {
        *error = std::string(name) + " is null";
        return false;
    }
    *out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

std::unique_ptr<plugin_library> plugin_library::open(const std::string &path, std::string *error) {
    // The plug-in's own undefined symbols must come from the host libraries
    // already in the process, never from another copy: RTLD_LOCAL keeps its
    // symbols to itself and the loader reuses the loaded libzebsys.so.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        *error = load_error(path, why ? why : "cannot be loaded");
        return nullptr;
    }
    std::unique_ptr<plugin_library> p(new plugin_library(lib, path));
    std::string why;
    if (!resolve(lib, "zeb_protocol_create", &p->api_.create, &why) ||
        !resolve(lib, "zeb_protocol_loop", &p->api_.loop, &why) ||
        !resolve(lib, "zeb_protocol_reset", &p->api_.reset, &why) ||
        !resolve(lib, "zeb_protocol_free", &p->api_.free, &why)) {
        *error = load_error(path, why);
        return nullptr;
    }
    return p;
}

plugin_library::~plugin_library() {
    if (lib_) dlclose(lib_);
}

namespace {

struct plugin_places {
    std::filesystem::path beside, installed;
};

std::optional<plugin_places> places() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Installed from the packages, the plug-in lives where the gateway keeps
    // its protocols; the build tree's layout is tried first.
    return plugin_places{
        (exe.parent_path() / ".." / "lib" / "libhttpclient_uwb.so").lexically_normal(),
        (exe.parent_path() / ".." / "lib" / "zeb" / "protocols" / "libhttpclient_uwb.so").lexically_normal()};
}

}  // namespace

std::string default_plugin_path() {
    const std::optional<plugin_places> p = places();
    if (!p) return "../lib/libhttpclient_uwb.so";
    std::error_code ec;
    if (!std::filesystem::exists(p->beside, ec) && std::filesystem::exists(p->installed, ec))
        return p->installed.string();
    return p->beside.string();
}

std::string default_plugin_hint() {
    const std::optional<plugin_places> p = places();
    const std::string where = p ? shown_text(p->beside.string(), shown_path_max) + " and " +
                                      shown_text(p->installed.string(), shown_path_max)
                                : std::string("../lib and ../lib/zeb/protocols beside zebhost");
    return "; looked in " + where +
           ": install the package httpclient-uwb-plugin " UWB_VERSION
           ", or name the plug-in's path in the configuration's \"plugin\"";
}

}  // namespace zebhost
