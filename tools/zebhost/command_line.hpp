// zebhost's command line: its options, their checks and texts, read into
// plain values that the run loop and the wiring in main take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/console/console.hpp"
#include "tools/zebhost/web/web.hpp"

namespace zebhost {

struct command_line {
    std::string config;
    std::optional<uint64_t> exchanges;
    std::optional<double> seconds;
    bool check = false;
    bool once = false;
    bool dump = false;
    std::optional<output_mode> output;  // empty: by what stdout is
    bool monitor = false;
    int min_level = ZEB_LOG_INFO;
    std::optional<web_address> web;
    std::optional<web_address> metrics;
    std::string record;
    std::string server;                      // every channel's server instead of its own; empty: none
    std::optional<uint32_t> clock_start_ms;  // empty: the host's counter as after a week up
};

// The parsed command line, or the exit status when there is nothing to run
// (--help, --version, or a refusal already printed on stderr).
std::optional<command_line> parse_command_line(int argc, char **argv, int *status);

// The configuration the command line names, with --server in place of
// every channel's own.
std::optional<host_config> load_config(const command_line &o, std::string *error);

}  // namespace zebhost
