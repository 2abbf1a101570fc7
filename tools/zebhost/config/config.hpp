// zebhost's configuration: which plug-in to load, how often to drive it, and
// for each channel its server, task, attributes and points. A configuration
// either loads whole or not at all, with one message naming the bad field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zebhost {

// A task protocol attribute; its index is its position in the list. Texts
// are kept as written (UTF-8) and in GBK, the form the host hands over.
struct attr_entry {
    std::string name;
    std::string name_gbk;
    bool is_text = false;
    int32_t integer = 0;
    std::string text;
    std::string text_gbk;
};

struct task_entry {
    int32_t id = 0;
    std::string name;
    std::string name_gbk;
    std::vector<attr_entry> attributes;  // at most 11: indices 0 to 10
};

struct yc_entry {
    int32_t no = 0;
    int16_t appno = -1;  // -1: the point has none
    int32_t card = 0;    // card and axis may be left out (0) where appno is
    int32_t axis = 0;
};

struct yx_entry {
    int16_t appno = -1;
};

struct channel_entry {
    int32_t number = 0;
    std::string server;  // "host:port" as written
    std::string host;    // an IPv4 address, localhost, an IPv6 address (without brackets) or a name
    uint16_t port = 0;
    int32_t device = 0;
    task_entry task;
    std::vector<yc_entry> telemetry;
    std::vector<yx_entry> status;
};

// The floor the web view draws, in metres: origin at the bottom-left
// corner, x to the right, y up.
struct floor_entry {
    double width = 0;
    double height = 0;
    // A plan drawn behind the cards, checked when the configuration loads;
    // relative paths start at the configuration's folder. Empty: none.
    std::string image;
    std::string image_type;  // "image/png" or "image/svg+xml"
};

// The largest plan image a configuration may name.
constexpr std::size_t plan_size_max = 8 * 1024 * 1024;

struct host_config {
    // The plug-in's path, relative ones taken from the configuration's
    // folder; empty when the configuration names none.
    std::string plugin;
    int loop_ms = 10;
    std::vector<channel_entry> channels;
    std::optional<floor_entry> floor;  // empty: the web view sizes the floor itself
    // What the checks found that lets zebhost run but not as the user may
    // think: "ORIGIN: FIELD: what", one line each, texts shown by shown_text().
    std::vector<std::string> warnings;
};

// Points the channel at "host:port" (an IPv4 address, a host name or an
// IPv6 address in brackets), as its "server" field does. Empty when taken;
// otherwise what is wrong, with the text shown by shown_text(), and the
// channel unchanged.
std::string set_server(channel_entry *channel, std::string_view text);

// Parses configuration text. `origin` names it in messages (the file as the
// user gave it) and is where a relative plug-in path starts. On failure the
// result is empty and `error` holds "ORIGIN: FIELD: what is wrong", one line
// with every text from the file or the user shown by shown_text().
std::optional<host_config> parse_config(std::string_view text, const std::string &origin, std::string *error);

// Reads and parses the file at `path`.
std::optional<host_config> load_config(const std::string &path, std::string *error);

}  // namespace zebhost
