// Host names the tests may resolve: only what /etc/hosts holds, so that no
// test asks a DNS server.
#pragma once

#include <cstdio>
#include <string>

namespace uwb_test {

// A name that /etc/hosts gives 127.0.0.1, other than localhost (which the
// TCP channel takes without a lookup); empty when there is none.
inline std::string loopback_name_in_etc_hosts() {
    FILE *f = std::fopen("/etc/hosts", "r");
    if (!f) return {};
    char line[512];
    std::string found;
    while (found.empty() && std::fgets(line, sizeof line, f)) {
        char address[128], name[256];
        if (std::sscanf(line, "%127s %255s", address, name) != 2 || address[0] == '#') continue;
        if (std::string(address) == "127.0.0.1" && std::string(name) != "localhost") found = name;
    }
    std::fclose(f);
    return found;
}

}  // namespace uwb_test
