#include "headless_browser.hpp"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tools/uwb-sim/replay.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// How long one protocol command may take; a page load on a busy machine is the slowest.
constexpr auto command_patience = 30s;

std::string json_text(std::string_view text) {
    std::unique_ptr<char, decltype(&cJSON_free)> printed(
        cJSON_PrintUnformatted(json_ptr(cJSON_CreateString(std::string(text).c_str()), cJSON_Delete).get()),
        cJSON_free);
    return printed.get();
}

std::string printed(const cJSON *item) {
    if (!item) return "null";
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text.get();
}

// Runs in the forked child up to exec: only async-signal-safe calls.
[[noreturn]] void exec_browser(char *const argv[], int commands, int answers, const char *log_path) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Out of the way of 3 and 4 first, where the browser expects its pipe.
    const int in = ::fcntl(commands, F_DUPFD, 10);
    const int out = ::fcntl(answers, F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDONLY);
    const int log = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || null < 0 || log < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 ||
        ::dup2(log, 2) < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0)
        ::_exit(127);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::execv(argv[0], argv);
    ::_exit(127);
}

}  // namespace

std::string chromium_path() {
    for (const char *p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

headless_browser::headless_browser(const std::string &profile_dir, int width, int height)
    : width_(width), height_(height) {
    const std::string program = chromium_path();
    if (program.empty()) {
        failure_ = "Debian's chromium is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    std::vector<std::string> args{
        program,
        "--headless=new",
        // The test runs as root, where Chromium's sandbox cannot start.
        "--no-sandbox",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile_dir,
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "--hide-scrollbars",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--disable-breakpad",
        "--no-pings",
        "--dns-prefetch-disable",
        "--mute-audio",
        "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider",
        // Loopback goes direct; anything else meets the discard port and fails.
        "--proxy-server=http://127.0.0.1:9",
        "about:blank",
    };
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log_path = profile_dir + "/chromium.log";

    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) exec_browser(argv.data(), commands[0], answers[1], log_path.c_str());
    ::close(commands[0]);
    ::close(answers[1]);
    to_browser_ = commands[1];
    from_browser_ = answers[0];
    if (pid < 0) {
        failure_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    ::setpgid(pid, pid);
    pid_ = pid;
    // A write to a browser that died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (!call("Browser.getVersion", "{}", &why)) failure_ = "chromium does not answer: " + why;
}

headless_browser::~headless_browser() {
    if (pid_ > 0) {
        std::string ignored;
        if (to_browser_ >= 0) {
            const std::string close = R"({"id":0,"method":"Browser.close"})" + std::string(1, '\0');
            (void)!::write(to_browser_, close.data(), close.size());
        }
        // Its helpers are in its group; whatever is left of them goes too.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    for (int fd : {to_browser_, from_browser_})
        if (fd >= 0) ::close(fd);
}

std::optional<std::string> headless_browser::call(const std::string &method, const std::string &params,
                                                  std::string *why) {
    const int id = next_id_++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_text(method) +
                          ",\"params\":" + params +
                          (session_.empty() ? std::string() : ",\"sessionId\":" + json_text(session_)) + "}";
    message += '\0';
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = ::write(to_browser_, message.data() + sent, message.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = method + ": cannot write to chromium: " + std::strerror(errno);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = steady::now() + command_patience;
    for (;;) {
        // Events come in between; only the answer with our id counts.
        for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            const json_ptr m(cJSON_Parse(pending_.substr(0, end).c_str()), cJSON_Delete);
            pending_.erase(0, end + 1);
            const cJSON *got = m ? cJSON_GetObjectItemCaseSensitive(m.get(), "id") : nullptr;
            if (!got && m && watching_) events_.push_back(printed(m.get()));
            if (!cJSON_IsNumber(got) || got->valueint != id) continue;
            if (const cJSON *error = cJSON_GetObjectItemCaseSensitive(m.get(), "error")) {
                *why = method + ": " + printed(error);
                return std::nullopt;
            }
            return printed(cJSON_GetObjectItemCaseSensitive(m.get(), "result"));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        pollfd p{from_browser_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            *why = method + ": no answer from chromium within " + std::to_string(command_patience.count()) +
                   " s";
            return std::nullopt;
        }
        char buf[65536];
        const ssize_t n = ::read(from_browser_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = method + ": chromium closed its pipe (it ended?)";
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

bool headless_browser::open(const std::string &url, std::string *why) {
    const auto created = call("Target.createTarget", R"({"url":"about:blank"})", why);
    const json_ptr target(created ? cJSON_Parse(created->c_str()) : nullptr, cJSON_Delete);
    const cJSON *id = target ? cJSON_GetObjectItemCaseSensitive(target.get(), "targetId") : nullptr;
    if (!cJSON_IsString(id)) return false;
    const auto attached = call("Target.attachToTarget",
                               "{\"targetId\":" + json_text(id->valuestring) + ",\"flatten\":true}", why);
    const json_ptr session(attached ? cJSON_Parse(attached->c_str()) : nullptr, cJSON_Delete);
    const cJSON *sid = session ? cJSON_GetObjectItemCaseSensitive(session.get(), "sessionId") : nullptr;
    if (!cJSON_IsString(sid)) return false;
    session_ = sid->valuestring;
    if (watching_)
        for (const char *domain : {"Network.enable", "Runtime.enable", "Log.enable"})
            if (!call(domain, "{}", why)) return false;
    return resize(width_, height_, why) && call("Page.navigate", "{\"url\":" + json_text(url) + "}", why);
}

std::vector<std::string> headless_browser::take_events() {
    std::vector<std::string> out;
    out.swap(events_);
    return out;
}

bool headless_browser::resize(int width, int height, std::string *why) {
    return call("Emulation.setDeviceMetricsOverride",
                "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                    ",\"deviceScaleFactor\":1,\"mobile\":false}",
                why)
        .has_value();
}

std::optional<std::string> headless_browser::evaluate(const std::string &expression, std::string *why) {
    const auto result = call("Runtime.evaluate",
                             "{\"expression\":" + json_text(expression) + ",\"returnByValue\":true}", why);
    const json_ptr r(result ? cJSON_Parse(result->c_str()) : nullptr, cJSON_Delete);
    if (!r) return std::nullopt;
    if (const cJSON *e = cJSON_GetObjectItemCaseSensitive(r.get(), "exceptionDetails")) {
        *why = "the page threw: " + printed(e).substr(0, 400);
        return std::nullopt;
    }
    const cJSON *value =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(r.get(), "result"), "value");
    return printed(value);
}

bool headless_browser::wait_until(const std::string &expression, std::chrono::milliseconds timeout,
                                  std::string *why) {
    const auto deadline = steady::now() + timeout;
    std::string last;
    for (;;) {
        const auto v = evaluate(expression, why);
        if (v && *v == "true") return true;
        if (v) last = *v;
        if (steady::now() >= deadline) {
            *why = "the page never made `" + expression + "` true (last: " + (v ? last : *why) + ")";
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<std::string> headless_browser::screenshot(std::string *why) {
    const auto result = call("Page.captureScreenshot", R"({"format":"png"})", why);
    const json_ptr r(result ? cJSON_Parse(result->c_str()) : nullptr, cJSON_Delete);
    const cJSON *data = r ? cJSON_GetObjectItemCaseSensitive(r.get(), "data") : nullptr;
    std::string png;
    if (!cJSON_IsString(data) || !uwb_sim::base64_decode(data->valuestring, png)) return std::nullopt;
    return png;
}

}  // namespace e2e
