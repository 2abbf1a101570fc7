// Headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe): no port of its own, nothing to find out. It
// reaches loopback only: every other address goes to a proxy that refuses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The browser's path, or empty when Debian's chromium is not installed.
std::string chromium_path();

class headless_browser {
public:
    // Starts the browser with a fresh profile under `profile_dir`.
    headless_browser(const std::string &profile_dir, int width, int height);
    ~headless_browser();
    headless_browser(const headless_browser &) = delete;
    headless_browser &operator=(const headless_browser &) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string &failure() const { return failure_; }

    // Keeps the tab's protocol events (network, console, exceptions) from the
    // next open() on, for take_events().
    void watch_events() { watching_ = true; }
    // The events kept since the last call, each message as JSON text.
    std::vector<std::string> take_events();
    // Opens `url` in a new tab of the given viewport size; the later calls act on it.
    bool open(const std::string &url, std::string *why);
    // Resizes the page's viewport, as a window resized by hand.
    bool resize(int width, int height, std::string *why);
    // The value of a JavaScript expression in the page, as JSON text.
    std::optional<std::string> evaluate(const std::string &expression, std::string *why);
    // Evaluates `expression` until it is true or `timeout` passes.
    bool wait_until(const std::string &expression, std::chrono::milliseconds timeout, std::string *why);
    // The page as PNG bytes.
    std::optional<std::string> screenshot(std::string *why);

private:
    // Sends one command and waits for its answer; the "result" object as JSON text.
    std::optional<std::string> call(const std::string &method, const std::string &params, std::string *why);

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    int width_, height_;
    int next_id_ = 1;
    std::string pending_;  // bytes read past the last message
    std::string session_;
    std::string failure_;
    bool watching_ = false;
    std::vector<std::string> events_;
};

}  // namespace e2e
