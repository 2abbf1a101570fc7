// The TCP channel backend: non-blocking connect, read and write on one socket.
#include "platform/tcp_channel.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace zeb {

namespace {

// Drives one non-blocking stream socket through the phases closed, resolving, connecting and open,
// without a loop of its own. open() starts a lookup or a connect, and later calls move it on:
// is_open() can go from a finished lookup to an open socket in one call, while read() and write()
// advance only a running connect. Outbound bytes the kernel refuses wait in queue_, which is sent
// before newer bytes. Failed connects end in fail_connect() and lost connections in lose(); both
// release the socket through close_socket(). Only the lookup runs on another thread, sharing a
// mutex-guarded job with the channel.
constexpr int send_flags = MSG_NOSIGNAL | MSG_DONTWAIT;

// EINTR counts as "nothing now" here, so an interrupted call leaves the connection up and the
// caller tries again.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

bool parse_ipv4_host(std::string_view host, in_addr *out) {
    in_addr addr{};
    if (host == "localhost") {
        addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        // inet_pton needs a terminated string, which a string_view does not promise, hence the
        // copy.
        const std::string text(host);
        if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    }
    // `out` may be null for a mere test, and it is left untouched when parsing fails.
    if (out) *out = addr;
    return true;
}

bool parse_ipv6_host(std::string_view host, in6_addr *out) {
    in6_addr addr{};
    const std::string text(host);
    if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
    if (out) *out = addr;
    return true;
}

resolved_name resolve_with_getaddrinfo(const std::string &host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    resolved_name out;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno; the other codes have their own texts.
        out.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return out;
    }
    for (const addrinfo *a = list; a; a = a->ai_next) {
        // Keeps the memcpy below within the storage.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        socket_address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    if (out.addresses.empty()) out.error = "the name has no address";
    return out;
}

// A lookup in progress: the thread that runs it and the channel share it,
// so that a channel gone before its lookup ends leaves the thread nothing
// dangling to write into.
struct tcp_channel::lookup {
    std::mutex mutex;
    bool done = false;
    resolved_name result;
};

tcp_channel::tcp_channel(std::string host, uint16_t port) : tcp_channel(std::move(host), port, options{}) {}

tcp_channel::tcp_channel(std::string host, uint16_t port, options opts)
    : host_(std::move(host)), port_(port), opts_(std::move(opts)) {
    socket_address address;
    in_addr v4{};
    in6_addr v6{};
    if (parse_ipv4_host(host_, &v4)) {
        auto &sa = reinterpret_cast<sockaddr_in &>(address.storage);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr = v4;
        address.length = sizeof sa;
    } else if (parse_ipv6_host(host_, &v6)) {
        auto &sa = reinterpret_cast<sockaddr_in6 &>(address.storage);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port_);
        sa.sin6_addr = v6;
        address.length = sizeof sa;
    } else {
        // An empty host is neither address nor name: addresses_ stays empty, so each open() from
        // the closed phase fails with EINVAL.
        is_name_ = !host_.empty();
        return;
    }
    addresses_.push_back(address);
}

tcp_channel::~tcp_channel() {
    close_socket();
}

bool tcp_channel::is_open() {
    if (phase_ == phase::resolving) check_resolve();
    if (phase_ == phase::connecting) check_connect();
    if (phase_ == phase::open) flush();
    return phase_ == phase::open;
}

void tcp_channel::open() {
    if (phase_ == phase::resolving) {
        check_resolve();
        return;
    }
    if (phase_ == phase::connecting) {
        check_connect();
        return;
    }
    if (phase_ == phase::open) return;
    ++connect_attempts_;
    if (!addresses_.empty()) {
        start_connect();
    } else if (is_name_) {
        start_resolve();
    } else {
        fail_connect(EINVAL);
    }
}

void tcp_channel::start_resolve() {
    phase_ = phase::resolving;
    ++resolutions_;
    auto job = std::make_shared<lookup>();
    lookup_ = job;
    name_resolver resolve = opts_.resolve ? opts_.resolve : name_resolver(resolve_with_getaddrinfo);
    // The thread is detached and may outlive the channel, so it captures copies and the shared
    // job, never `this`.
    std::thread([job, resolve = std::move(resolve), host = host_, port = port_] {
        // Runs before the lock is taken, so check_resolve() never waits for a slow lookup.
        resolved_name result = resolve(host, port);
        const std::lock_guard<std::mutex> hold(job->mutex);
        job->result = std::move(result);
        job->done = true;
    }).detach();
}

bool tcp_channel::check_resolve() {
    resolved_name result;
    {
        // The inner scope releases the lock before lookup_.reset(), which may destroy the mutex
        // with the job.
        const std::lock_guard<std::mutex> hold(lookup_->mutex);
        if (!lookup_->done) return false;
        result = std::move(lookup_->result);
    }
    lookup_.reset();
    // start_connect() sets the next phase itself; if it fails, the channel stays closed.
    phase_ = phase::closed;
    if (result.addresses.empty()) {
        resolve_error_ = result.error.empty() ? "the name has no address" : result.error;
        fail_connect(EHOSTUNREACH);
        return false;
    }
    addresses_ = std::move(result.addresses);
    start_connect();
    return true;
}

void tcp_channel::start_connect() {
    resolve_error_.clear();
    // The turn grows across lookups and is wrapped here: turn 3 with 2 addresses picks index 1.
    // fail_connect() may empty addresses_, so the reference must not be used after it.
    const socket_address &address = addresses_[address_turn_ % addresses_.size()];
    fd_ = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail_connect(errno);
        return;
    }
    // Requests are small and each is waited for: do not hold them back.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    connect_started_ = now();
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address.storage), address.length) == 0) {
        now_open();
        return;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
        phase_ = phase::connecting;
        return;
    }
    fail_connect(errno);
}

void tcp_channel::check_connect() {
    // Polls with a zero timeout, so the connect time limit is noticed only when some call gets
    // here.
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0) {
        if (errno != EINTR) fail_connect(errno);
        return;
    }
    if (r == 0) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now() - connect_started_);
        if (waited.count() >= opts_.connect_timeout_ms) fail_connect(ETIMEDOUT);
        return;
    }
    // A socket turns writable when its connect fails too; SO_ERROR tells success from failure.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
    if (error != 0) {
        fail_connect(error);
        return;
    }
    now_open();
}

void tcp_channel::now_open() {
    phase_ = phase::open;
    ++connects_;
}

void tcp_channel::fail_connect(int error) {
    last_error_ = error;
    ++connect_failures_;
    close_socket();
    // The name may point elsewhere by the next try, or have more than one
    // address: look it up again and take the next one.
    if (is_name_ && !addresses_.empty()) {
        ++address_turn_;
        addresses_.clear();
    }
}

tcp_channel::clock::time_point tcp_channel::now() const {
    return opts_.now ? opts_.now() : clock::now();
}

int tcp_channel::read(char *dst, int room) {
    if (phase_ == phase::connecting) check_connect();
    if (phase_ != phase::open || !dst || room <= 0) return 0;
    if (!flush()) return 0;
    ssize_t n = ::recv(fd_, dst, static_cast<std::size_t>(room), MSG_DONTWAIT);
    if (n > 0) {
        received_ += static_cast<uint64_t>(n);
        return static_cast<int>(n);
    }
    // `room` is above 0 here, so a result of 0 can only mean that the peer ended its side.
    if (n == 0) {
        lose(0);
    } else if (!would_block(errno)) {
        lose(errno);
    }
    return 0;
}

int tcp_channel::write(const char *bytes, int len) {
    if (phase_ == phase::connecting) check_connect();
    if (phase_ != phase::open || len < 0 || (!bytes && len > 0)) return -1;
    if (!flush()) return -1;
    std::size_t sent = 0;
    const std::size_t total = static_cast<std::size_t>(len);
    // Sends directly only when nothing is queued, otherwise new bytes would overtake older ones.
    if (queued() == 0 && total > 0) {
        ssize_t n = ::send(fd_, bytes, total, send_flags);
        if (n < 0 && !would_block(errno)) {
            lose(errno);
            return -1;
        }
        if (n > 0) sent = static_cast<std::size_t>(n);
    }
    // The test avoids unsigned wrap-around. With len 100, 60 sent and a limit of 10, 10 bytes are
    // queued and 70 is returned; a full queue gives 0, not -1.
    const std::size_t room = opts_.max_queued > queued() ? opts_.max_queued - queued() : 0;
    const std::size_t take = std::min(total - sent, room);
    queue_.append(bytes + sent, take);
    return static_cast<int>(sent + take);
}

bool tcp_channel::flush() {
    while (queued() > 0) {
        ssize_t n = ::send(fd_, queue_.data() + queue_head_, queued(), send_flags);
        if (n > 0) {
            queue_head_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) break;
        lose(n < 0 ? errno : EPIPE);
        return false;
    }
    if (queued() == 0) {
        queue_.clear();
        queue_head_ = 0;
    } else if (queue_head_ > queue_.size() / 2) {
        // Keep the queue from growing by what was already sent.
        queue_.erase(0, queue_head_);
        queue_head_ = 0;
    }
    return true;
}

short tcp_channel::wanted_events() const {
    if (fd_ < 0) return 0;
    if (phase_ == phase::connecting) return POLLOUT;
    return static_cast<short>(POLLIN | (queued() > 0 ? POLLOUT : 0));
}

void tcp_channel::close() {
    // Read first, because lose() resets the phase. Abandoning a lookup or connect leaves
    // close_reason_ unchanged.
    const bool was_open = phase_ == phase::open;
    lose(0);
    if (was_open) close_reason_ = ECANCELED;
}

// Losses are counted, so two that happen between calls are both reported.
bool tcp_channel::take_closed_event() {
    if (pending_closed_events_ == 0) return false;
    --pending_closed_events_;
    return true;
}

void tcp_channel::lose(int error) {
    if (error != 0) last_error_ = error;
    // Only an open channel yields a closed event; it must be tested before close_socket() changes
    // the phase.
    if (phase_ == phase::open) {
        ++pending_closed_events_;
        close_reason_ = error;
    }
    close_socket();
}

// Can be called repeatedly and in any phase. Dropping lookup_ abandons a running lookup, whose
// result is then ignored.
void tcp_channel::close_socket() {
    lookup_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    phase_ = phase::closed;
    queue_.clear();
    queue_head_ = 0;
}

}  // namespace zeb
