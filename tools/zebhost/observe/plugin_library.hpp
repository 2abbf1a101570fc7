// The plug-in as the gateway host sees it: a shared object opened with
// dlopen and its four entry points looked up by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/zebprotocol.h"

namespace zebhost {

struct plugin_api {
    protocol_handle *(*create)(zeb_task *, int32_t *, zeb_channel *) = nullptr;
    int32_t (*loop)(protocol_handle *) = nullptr;
    void (*reset)(protocol_handle *, int32_t) = nullptr;
    void (*free)(protocol_handle *) = nullptr;
};

class plugin_library {
public:
    // Opens the library and resolves the entry points; null with `error`
    // set ("PATH: what dlopen or dlsym said") when either fails.
    static std::unique_ptr<plugin_library> open(const std::string &path, std::string *error);
    ~plugin_library();
    plugin_library(const plugin_library &) = delete;
    plugin_library &operator=(const plugin_library &) = delete;

    const plugin_api &api() const { return api_; }
    const std::string &path() const { return path_; }

private:
    plugin_library(void *lib, std::string path) : lib_(lib), path_(std::move(path)) {}
    void *lib_;
    std::string path_;
    plugin_api api_;
};

// The plug-in that ships beside zebhost: ../lib/libhttpclient_uwb.so from
// the folder of the running binary, else the packages' place for it,
// ../lib/zeb/protocols/libhttpclient_uwb.so.
std::string default_plugin_path();

// For a plug-in that the default path did not load: where zebhost looked
// and what to install, "; looked in A and B: install ...".
std::string default_plugin_hint();

}  // namespace zebhost
