// A channel's server as the configuration and --server write it: host:port
// with an IPv4 address, a host name or a bracketed IPv6 address, and what
// to write instead of a URL.
#include <cctype>
#include <string>
#include <string_view>

#include "platform/tcp_channel.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {
namespace {

std::string quoted(std::string_view text) {
    return "\"" + shown_text(text) + "\"";
}

// A host name as DNS has it: labels of letters, digits and inner hyphens,
// and a last label that is not all digits (that would be a bad IPv4 address).
bool is_host_name(std::string_view host) {
    // The root dot may end the name and is no part of its 253 bytes.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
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
    return last.find_first_not_of("0123456789") != std::string_view::npos;
}

// The plug-in connects to a host and a port and asks for its one path, so a
// URL's scheme, user and path have no place; the host:port inside it is
// offered when there is one.
std::string url_server_text(std::string_view url) {
    std::string_view rest = url;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t user = rest.rfind('@'); user != std::string_view::npos)
        rest.remove_prefix(user + 1);
    const std::size_t colon = rest.rfind(':');
    const bool has_port = colon != std::string_view::npos && colon > 0 && colon + 1 < rest.size() &&
                          rest.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
    return "write host:port (without http:// and a path)" +
           (has_port ? ", as in " + quoted(rest) : std::string()) + ", got " + quoted(url);
}

}  // namespace

std::string set_server(channel_entry *out, std::string_view text) {
    if (text.find_first_of("/@?#") != std::string_view::npos) return url_server_text(text);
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
        if (c < '0' || c > '9' || port > 65535) {
            port = 0;
            break;
        }
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port < 1 || port > 65535)
        return "expected \"host:port\" with a port from 1 to 65535, got " + quoted(text);
    out->server = text;
    out->host = host;
    out->port = static_cast<uint16_t>(port);
    return {};
}

}  // namespace zebhost
