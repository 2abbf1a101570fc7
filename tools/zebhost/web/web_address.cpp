/*
 * Reads listen addresses and host names as plain text, without resolving any name. A listen option
 * is split into host and port, the host is defaulted to loopback or checked as numeric, and the
 * port goes through the same strict parser that checks the port of a bracketed or plain host.
 * Failures come back as values: nullopt, an empty name, or a sentence saying why.
 */
#include "tools/zebhost/web/web_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "tools/zebhost/web/web.hpp"

namespace zebhost {

namespace web_names {

bool numeric_address(const std::string &host) {
    // Sized for IPv6, so the shorter IPv4 result fits too; only the return value of inet_pton
    // matters.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string bracketed(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::optional<uint16_t> port_number(std::string_view text) {
    // Five digits at most keep the sum within 99999, so it cannot overflow before the range check;
    // "00080" still reads as 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Gives the bare lower-case name, empty when malformed: "[::1]:8080" becomes "::1",
// "Example.COM.:80" becomes "example.com".
std::string host_name_of(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !port_number(rest.substr(1)))) return {};
        return lower(host.substr(1, close - 1));
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!port_number(host.substr(colon + 1))) return {};
        host = host.substr(0, colon);
    }
    // A final dot only marks a DNS name as fully qualified, so one is dropped before comparing.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return lower(host);
}

bool wildcard_address(const std::string &host) {
    return host == "0.0.0.0" || host == "::";
}

}  // namespace web_names

using namespace web_names;

// `error` must not be null; it is written only on failure.
std::optional<web_address> parse_web_address(std::string_view text, std::string *error,
                                             std::string_view option) {
    const auto fail = [&](const std::string &why) -> std::optional<web_address> {
        *error = std::string(option) + " " + std::string(text) + ": " + why;
        return std::nullopt;
    };
    web_address out;
    // Without a colon the whole text is the port, as in "8080".
    std::string_view port_text = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return fail("expected [IPv6 address]:PORT, as in [::1]:8080");
        out.host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        out.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        // The split is at the last colon, so "::1:8080" leaves "::1" here and is refused as
        // ambiguous.
        if (out.host.find(':') != std::string::npos)
            return fail("write an IPv6 address in brackets, as in [::1]:8080");
    }
    // Must precede the numeric check, which "localhost" and an empty host would fail.
    if (out.host.empty() || out.host == "localhost") out.host = "127.0.0.1";
    if (!numeric_address(out.host))
        return fail("expected a numeric address such as 127.0.0.1 or [::1], got \"" + out.host + "\"");
    const std::optional<uint16_t> port = port_number(port_text);
    if (!port) return fail("expected a port from 0 to 65535 (0 picks a free one)");
    out.port = *port;
    return out;
}

std::string web_host_error(std::string_view name) {
    if (name.empty() || name.size() > 253) return "a host name has 1 to 253 characters";
    std::string plain(name);
    // Tested first, since the colons of an IPv6 address would fail the character check below.
    if (numeric_address(plain)) return {};
    for (char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '-' || ch == '.';
        if (!ok) return "a host name holds letters, digits, '-' and '.' only (no port, no scheme)";
    }
    return {};
}

}  // namespace zebhost
