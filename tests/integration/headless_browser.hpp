// Debian's chromium and firefox-esr, headless, driven by their own remote
// protocols: chromium over the DevTools protocol on a pipe
// (--remote-debugging-pipe), firefox over WebDriver BiDi on a loopback port
// it picks itself. Both reach loopback only: every other address goes to a
// proxy that refuses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

enum class browser_kind { chromium, firefox };

// A test row's name: "chromium" or "firefox".
inline void PrintTo(browser_kind kind, std::ostream *os) {
    *os << (kind == browser_kind::chromium ? "chromium" : "firefox");
}

// "chromium" or "firefox-esr".
const char *browser_name(browser_kind kind);
// The browser's path, or empty when the Debian package is not installed.
std::string browser_path(browser_kind kind);
inline std::string chromium_path() {
    return browser_path(browser_kind::chromium);
}

class headless_browser {
public:
    // Starts the browser with a fresh profile under `profile_dir`; see ok().
    static std::unique_ptr<headless_browser> start(browser_kind kind, const std::string &profile_dir,
                                                   int width, int height);
    virtual ~headless_browser();
    headless_browser(const headless_browser &) = delete;
    headless_browser &operator=(const headless_browser &) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string &failure() const { return failure_; }

    // Keeps the tab's protocol events (network, console, exceptions) from the
    // next open() on, for take_events(): chromium's DevTools events
    // (Network.*, Runtime.*, Log.*) or firefox-esr's BiDi ones (network.*, log.*).
    void watch_events() { watching_ = true; }
    // The events kept since the last call, each message as JSON text.
    std::vector<std::string> take_events();

    // Opens `url` in a tab of the viewport size given at the start; the later
    // calls act on it. Every script error the page raises from its first
    // line on is kept for script_errors().
    virtual bool open(const std::string &url, std::string *why) = 0;
    // Resizes the page's viewport, as a window resized by hand.
    virtual bool resize(int width, int height, std::string *why) = 0;
    // The value of a JavaScript expression in the page, as JSON text
    // ("null" for undefined).
    virtual std::optional<std::string> evaluate(const std::string &expression, std::string *why) = 0;
    // The page's viewport as PNG bytes.
    virtual std::optional<std::string> screenshot(std::string *why) = 0;

    // Evaluates `expression` until it is true or `timeout` passes.
    bool wait_until(const std::string &expression, std::chrono::milliseconds timeout, std::string *why);
    // The messages of the uncaught errors and rejected promises the page raised.
    std::optional<std::vector<std::string>> script_errors(std::string *why);

protected:
    headless_browser(int width, int height) : width_(width), height_(height) {}
    // Sends SIGKILL to the browser's process group after `grace` for it to end by itself.
    void end_process(std::chrono::milliseconds grace);

    // Installed before any script of the page runs.
    static const char error_recorder[];

    pid_t pid_ = -1;
    int width_, height_;
    std::string failure_;
    bool watching_ = false;
    std::vector<std::string> events_;
};

}  // namespace e2e
