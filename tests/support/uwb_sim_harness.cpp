/*
 * Starts the simulator as a child process, speaks raw HTTP/1.1 to it over IPv4 loopback sockets
 * and takes the answers apart for tests to compare. An exchange appends what it receives to one
 * raw buffer; the head is parsed once, and the body is rebuilt from that buffer after each read,
 * so a partial answer can still be inspected. Connection and send failures come back as empty
 * responses, so a caller checks complete, closed or status() before relying on the rest. A
 * separate path borrows the server's own socket through a pidfd to read options that the client's
 * end cannot show.
 */
#include "support/uwb_sim_harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

namespace uwb_sim_test {
namespace {

using steady = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off:
// with 0.4 ms left this gives 0, and poll only checks without waiting.
int ms_until(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::vector<std::string> sim_command(const std::vector<std::string> &args) {
    std::vector<std::string> argv{UWB_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

// On either failure port_ stays 0, which is what ready() tests, and failure_ holds the reason.
sim_process::sim_process(const std::vector<std::string> &args) : child_(sim_command(args)) {
    if (!child_.started()) {
        failure_ = child_.failure();
        return;
    }
    if (const auto port = child_.wait_listening_port(5s, &listening_line_, &failure_)) port_ = *port;
}

finished_run run_to_exit(const std::vector<std::string> &args, std::chrono::milliseconds timeout) {
    uwb_test::child_process child(sim_command(args));
    finished_run result;
    result.exit_status = child.wait_exit(timeout);
    // Read after the wait, so the texts cover the whole run when the child ended in time;
    // otherwise exit_status is empty.
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
}

// The first header of that name wins when it is repeated. The lengths are compared first because
// strncasecmp looks at name.size() characters only and would accept a longer key with the same
// beginning.
std::optional<std::string> wire_response::header(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    }
    return std::nullopt;
}

// For "HTTP/1.1 200 OK" the number starts after the first space and atoi stops at the next one,
// giving 200. Without a status line the result is 0.
int wire_response::status() const {
    const auto sp = status_line.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
}

namespace {

// Parses the head once it is complete; false while it has not arrived.
bool parse_head(wire_response &r, std::size_t &body_start) {
    const auto end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    body_start = end + 4;
    std::size_t at = r.raw.find("\r\n");
    r.status_line = r.raw.substr(0, at);
    // Here `at` is the line break that ends the previous line, and each turn takes the text up to
    // the next break. The last header's break is `end` itself, which stops the loop; a head
    // without headers never enters it.
    while (at < end) {
        const std::size_t next = r.raw.find("\r\n", at + 2);
        const std::string line = r.raw.substr(at + 2, next - at - 2);
        const auto colon = line.find(':');
        std::size_t value_at = colon + 1;
        while (value_at < line.size() && line[value_at] == ' ') ++value_at;
        r.headers.emplace_back(line.substr(0, colon), line.substr(value_at));
        at = next;
    }
    const auto te = r.header("Transfer-Encoding");
    r.chunked = te && *te == "chunked";
    return true;
}

// Decodes what has arrived of a chunked body; true once its last chunk is in.
bool decode_chunks(std::string_view data, wire_response &r) {
    // Each call decodes the whole body from its start again, so the results of the call before
    // must go first.
    r.body.clear();
    r.chunk_sizes.clear();
    std::size_t at = 0;
    for (;;) {
        const auto eol = data.find("\r\n", at);
        if (eol == std::string_view::npos) return false;
        // Chunk sizes are hexadecimal, so "1a" is 26; strtoul stops at a ';', which leaves out a
        // chunk extension.
        const std::size_t size = std::strtoul(std::string(data.substr(at, eol - at)).c_str(), nullptr, 16);
        if (size == 0) return data.substr(eol + 2).starts_with("\r\n");
        // A chunk counts once its data and the line break after it are in. For "5\r\nhel" eol is
        // 1, so 10 bytes are needed and 6 are there: the body gets "hel", and no size is recorded
        // yet.
        if (data.size() < eol + 2 + size + 2) {
            r.body.append(data.substr(eol + 2, std::min(size, data.size() - eol - 2)));
            return false;
        }
        r.chunk_sizes.push_back(size);
        r.body.append(data.substr(eol + 2, size));
        at = eol + 2 + size + 2;
    }
}

void update_body(wire_response &r, std::size_t body_start) {
    const std::string_view data = std::string_view(r.raw).substr(body_start);
    if (r.chunked) {
        r.complete = decode_chunks(data, r);
        return;
    }
    r.body = data;
    const auto length = r.header("Content-Length");
    // Without a Content-Length an unchunked response never becomes complete, and the exchange goes
    // on until the server closes or the deadline passes.
    r.complete = length && r.body.size() >= std::stoul(*length);
}

}  // namespace

// The caller owns the returned descriptor and closes it.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

wire_response round_trip(int port, std::string_view request, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds close_wait) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    wire_response r = exchange_on(fd, request, timeout, close_wait);
    ::close(fd);
    return r;
}

wire_response exchange_on(int fd, std::string_view request, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds close_wait) {
    wire_response r;
    const auto deadline = steady::now() + uwb_test::patient(timeout);
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; otherwise
    // SIGPIPE could end the test process. A partial send also gives up, with an empty response.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return r;
    bool have_head = false;
    std::size_t body_start = 0;
    char buf[16384];
    // After the response is complete, wait briefly for a close so that tests can tell
    // a server that closes from one that keeps the connection.
    auto stop_at = deadline;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout leaves `closed` false, which after a complete response means that the server
        // kept the connection open.
        if (::poll(&p, 1, ms_until(stop_at)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.raw.append(buf, static_cast<std::size_t>(n));
        if (!have_head) have_head = parse_head(r, body_start);
        if (have_head) update_body(r, body_start);
        if (r.complete) stop_at = std::min(deadline, steady::now() + uwb_test::patient(close_wait));
    }
    return r;
}

namespace {

// The client's own address and port, which the server's socket reports as its peer.
sockaddr_in local_end(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa;
}

// The descriptor of `pidfd`'s process whose peer is `client`; -1 when it has none (yet).
int borrow_server_end(int pidfd, pid_t server, const sockaddr_in &client, server_end_option &out) {
    DIR *dir = ::opendir(("/proc/" + std::to_string(server) + "/fd").c_str());
    if (!dir) return -1;
    int match = -1;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // This makes a duplicate in the test's process, so closing it leaves the server's
        // descriptor open.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
        if (fd < 0) {
            // A missing system call or a refusal ends the search and is reported in `why`. Other
            // errors, such as a descriptor closed since the listing, skip just that entry.
            if (errno == ENOSYS || errno == EPERM) {
                out.why = std::string("pidfd_getfd: ") + std::strerror(errno);
                break;
            }
            continue;
        }
        out.supported = true;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // Files and listening sockets have no peer, so getpeername fails on them. Ports and
        // addresses are in network order on both sides and compare without conversion.
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr) {
            match = fd;
            break;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return match;
}

}  // namespace

server_end_option server_end_tcp_option(pid_t server, int client_fd, int option,
                                        std::chrono::milliseconds wait) {
    server_end_option out;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    if (pidfd < 0) {
        out.why = std::string("pidfd_open: ") + std::strerror(errno);
        return out;
    }
    const sockaddr_in client = local_end(client_fd);
    // The server accepts on its own thread; its end shows up among its descriptors soon after.
    const auto deadline = steady::now() + uwb_test::patient(wait);
    int fd = -1;
    // At least one search is made even when `wait` is zero. A reason in `why` ends the retries,
    // since waiting would not lift a refusal.
    while ((fd = borrow_server_end(pidfd, server, client, out)) < 0 && out.why.empty() &&
           steady::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (fd >= 0) {
        out.found = true;
        socklen_t len = sizeof out.value;
        if (::getsockopt(fd, IPPROTO_TCP, option, &out.value, &len) != 0) out.why = std::strerror(errno);
        ::close(fd);
    } else if (out.why.empty()) {
        out.why = "the server's end of the connection did not appear";
    }
    ::close(pidfd);
    return out;
}

// The uneven spacing and odd spellings are part of the bytes under test, so tidying them would
// change the request.
std::string plugin_request(int port, std::string_view path, std::string_view accept_encoding) {
    std::string text = "GET " + std::string(path) + " HTTP/1.1\r\n";
    text += "Accept: */*\r\n";
    text += "Accept-Language: zh-Hans-CN, zh-Hans; q=0.8, en-US; q=0.5, en; q=0.3\r\n";
    text += "Connect: keep-alive\r\n";
    text += "Content-Length: 0\r\n";
    text += "Content-Type:application/json; charset=UTF-8\r\n";
    text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    text += "User-Agent: crul/7.35.0\r\n";
    text += "Accept-Encoding:" + std::string(accept_encoding) + "\r\n\r\n";
    return text;
}

// "Connection: close" asks the server to hang up after its answer, which lets round_trip finish
// before close_wait has run out.
std::string simple_request(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::vector<card_text> cards_in(std::string_view json) {
    // Excluding braces keeps a match inside one object; y must follow x directly. Coordinates stay
    // text: {"card_id":101,"x":1.50,"y":2} gives 101, "1.50" and "2".
    static const std::regex card(R"rx(\{"card_id":(-?\d+),[^{}]*?"x":([^,}]+),"y":([^,}]+))rx");
    std::vector<card_text> cards;
    const std::string text(json);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), card); it != std::sregex_iterator(); ++it) {
        cards.push_back({std::stoi((*it)[1]), (*it)[2], (*it)[3]});
    }
    return cards;
}

std::string gunzip(std::string_view data) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    // Z_OK means there may be more to unpack. Input that is cut short or damaged ends the loop
    // with another code than Z_STREAM_END, and the output so far is dropped for an empty string.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string{};
}

}  // namespace uwb_sim_test
