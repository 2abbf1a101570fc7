/*
 * Runs a real Chromium or Firefox without a display and drives one page in it for end-to-end
 * tests: load, resize, evaluate script, take screenshots, collect script errors. Both browsers are
 * forked into a process group of their own with output going to a log; Chromium is then spoken to
 * in DevTools JSON over a pair of pipes, Firefox in WebDriver BiDi over a websocket. Either way a
 * command carries a rising id, and call reads messages until the answer with that id arrives,
 * keeping events met on the way if watching_ is set. A failed start is left in failure_, later
 * failures in the caller's `why`. A page must be opened before it is evaluated, since open
 * installs the error recorder and, for Chromium, attaches the session.
 */
#include "headless_browser.hpp"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tools/uwb-sim/replay.hpp"
#include "websocket_client.hpp"

// spawn copies these entries into the child's environment, behind its own additions.
extern char **environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// How long one protocol command may take; a page load on a busy machine is the slowest.
constexpr auto command_patience = 30s;
// How long a browser may take to start, say where it listens and open its
// first session: on two busy cores with sanitizers beside it, over 30 s.
constexpr auto start_patience = 120s;

// Returns the text quoted and escaped as a JSON string, so that a"b becomes "a\"b" and can be
// pasted into a command. The text passes through c_str(), so it ends at its first NUL.
std::string json_text(std::string_view text) {
    std::unique_ptr<char, decltype(&cJSON_free)> printed(
        cJSON_PrintUnformatted(json_ptr(cJSON_CreateString(std::string(text).c_str()), cJSON_Delete).get()),
        cJSON_free);
    return printed.get();
}

// A missing item prints as null, so an answer without a "result" is still valid JSON text and not
// a failed call.
std::string printed(const cJSON *item) {
    if (!item) return "null";
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text.get();
}

// No text and text that does not parse both give a null pointer, so callers need one check for
// both.
json_ptr parse(const std::optional<std::string> &text) {
    return json_ptr(text ? cJSON_Parse(text->c_str()) : nullptr, cJSON_Delete);
}

// cJSON answers null when asked to look in a null object, which lets lookups be nested and checked
// once at the end. The pointer belongs to the tree of `o` and dies with it.
const cJSON *at(const cJSON *o, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

// The page's value as JSON text, made in the page so that both protocols hand back a plain string.
std::string as_json(const std::string &expression) {
    return "JSON.stringify((" + expression + ")) ?? \"null\"";
}

// Both protocols answer an evaluation with the same shape: the value under
// "result", or what was thrown under "exceptionDetails".
std::optional<std::string> value_of(const cJSON *answer, const char *browser, std::string *why) {
    // A null answer means that call failed and has already put its reason in `why`, which must
    // stay.
    if (!answer) return std::nullopt;
    if (const cJSON *e = at(answer, "exceptionDetails")) {
        *why = "the page threw: " + printed(e).substr(0, 400);
        return std::nullopt;
    }
    // If "result" is missing, the inner lookup gives null and so does the outer one, which the
    // string check then catches.
    const cJSON *value = at(at(answer, "result"), "value");
    if (!cJSON_IsString(value)) {
        *why = std::string(browser) + " gave no value: " + printed(answer).substr(0, 400);
        return std::nullopt;
    }
    return value->valuestring;
}

// A screenshot's answer: the PNG in base64 under "data".
std::optional<std::string> png_of(const cJSON *answer, std::string *why) {
    const cJSON *data = answer ? at(answer, "data") : nullptr;
    std::string png;
    if (!cJSON_IsString(data) || !uwb_sim::base64_decode(data->valuestring, png)) {
        // Without an answer the reason from call is kept; this text is for an answer whose data is
        // absent or does not decode.
        if (answer) *why = "the screenshot is no PNG in base64";
        return std::nullopt;
    }
    return png;
}

// What the child connects to. With both descriptors at -1, as for Firefox, no pipe is set up and
// just the log is used.
struct child_files {
    int commands = -1, answers = -1;  // the DevTools pipe's ends, or -1
    const char *log_path = nullptr;
};

// Runs in the forked child up to exec: only async-signal-safe calls.
[[noreturn]] void exec_browser(char *const argv[], char *const envp[], child_files f) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Out of the way of 3 and 4 first, where chromium expects its pipe.
    const int in = f.commands < 0 ? -1 : ::fcntl(f.commands, F_DUPFD, 10);
    // F_DUPFD picks a free descriptor of 10 or above, so the dup2 calls below onto 0 to 4 cannot
    // overwrite it before it is copied into place.
    const int out = f.answers < 0 ? -1 : ::fcntl(f.answers, F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDONLY);
    const int log = ::open(f.log_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard output and standard error share one log, which is where listening_port finds
    // Firefox's port. Nothing can be reported from here, so a failure shows as exit status 127,
    // the shell's code for a command that could not run.
    if (null < 0 || log < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(127);
    // The pipe ends were made close-on-exec; dup2 clears that flag on its copy, so 3 and 4 stay
    // open in the browser.
    if (f.commands >= 0 && (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0)) ::_exit(127);
    // An ignored signal stays ignored across exec. spawn ignores SIGPIPE in this process, so a
    // second browser would otherwise inherit that.
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// Forks and runs `args` with `extra_env` added to this process's environment.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string> &extra_env, child_files f) {
    // The pointers refer to the strings in `args`, which is this function's own copy and must not
    // change until the child has its memory image.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The additions come first, so a lookup that stops at the first match, like glibc's getenv,
    // prefers them to an inherited variable of the same name.
    std::vector<std::string> env_text(extra_env);
    for (char **e = environ; *e; ++e) env_text.emplace_back(*e);
    // Pointers are collected after env_text is complete, because growing that vector can move its
    // strings.
    std::vector<char *> envp;
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Everything that allocates is done by now, since the child may not allocate between fork and
    // exec.
    const pid_t pid = ::fork();
    if (pid == 0) exec_browser(argv.data(), envp.data(), f);
    // Parent and child both set the group, so it exists whichever runs first, and end_process can
    // signal it by -pid. If the child has already reached exec, this call fails harmlessly, as the
    // child did the work itself.
    if (pid > 0) ::setpgid(pid, pid);
    // A write to a browser that died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    return pid;
}

// Earlier paths win; an empty string means that none can be executed.
std::string first_executable(std::initializer_list<const char *> paths) {
    for (const char *p : paths)
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// ---- chromium --------------------------------------------------------------------------------

class chromium_browser final : public headless_browser {
public:
    chromium_browser(const std::string &profile_dir, int width, int height);
    ~chromium_browser() override;

    bool open(const std::string &url, std::string *why) override;
    bool resize(int width, int height, std::string *why) override;
    std::optional<std::string> evaluate(const std::string &expression, std::string *why) override;
    std::optional<std::string> screenshot(std::string *why) override;

private:
    // Sends one command and waits for its answer; the "result" object as JSON text.
    std::optional<std::string> call(const std::string &method, const std::string &params, std::string *why);

    // This process's ends of the two pipes, -1 until the pipes exist.
    int to_browser_ = -1;
    int from_browser_ = -1;
    // Starts at 1 because the destructor sends its closing command with id 0.
    int next_id_ = 1;
    std::string pending_;  // bytes read past the last message
    // Empty until open attaches to a page. While it is empty, commands go to the browser as a
    // whole; afterwards call adds it to each command so that it reaches the page.
    std::string session_;
};

// Any problem ends the constructor early with failure_ set. The last step asks for the version, so
// waiting for that answer is also the wait for the browser to come up.
chromium_browser::chromium_browser(const std::string &profile_dir, int width, int height)
    : headless_browser(width, height) {
    const std::string program = browser_path(browser_kind::chromium);
    if (program.empty()) {
        failure_ = "Debian's chromium is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    const std::vector<std::string> args{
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
    const std::string log_path = profile_dir + "/chromium.log";
    int commands[2], answers[2];
    // Close-on-exec keeps these ends out of other programs started from this process, where a
    // stray copy would hold a pipe open.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The child reads commands[0] and writes answers[1]. This process closes its own copies
    // straight after, because while it held the write end, read in call could not report end of
    // file once the browser is gone.
    const pid_t pid = spawn(args, {}, {commands[0], answers[1], log_path.c_str()});
    ::close(commands[0]);
    ::close(answers[1]);
    // Stored before the fork result is checked, so the destructor closes them even if there is no
    // child.
    to_browser_ = commands[1];
    from_browser_ = answers[0];
    if (pid < 0) {
        failure_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    pid_ = pid;
    std::string why;
    if (!call("Browser.getVersion", "{}", &why)) failure_ = "chromium does not answer: " + why;
}

chromium_browser::~chromium_browser() {
    if (pid_ > 0 && to_browser_ >= 0) {
        // Asks for an orderly exit without a session id, so the command addresses the browser and
        // not the page. The NUL that ends a message is appended separately. A failed write does
        // not matter, as end_process deals with the browser either way.
        const std::string close = R"({"id":0,"method":"Browser.close"})" + std::string(1, '\0');
        (void)!::write(to_browser_, close.data(), close.size());
    }
    end_process(2s);
    for (int fd : {to_browser_, from_browser_})
        if (fd >= 0) ::close(fd);
}

// `params` is pasted in as it stands and must already be JSON. The first command, for example, is
// sent as {"id":1,"method":"Browser.getVersion","params":{}} followed by a NUL, which marks the
// end of a message in both directions.
std::optional<std::string> chromium_browser::call(const std::string &method, const std::string &params,
                                                  std::string *why) {
    const int id = next_id_++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_text(method) +
                          ",\"params\":" + params +
                          (session_.empty() ? std::string() : ",\"sessionId\":" + json_text(session_)) + "}";
    message += '\0';
    // A pipe may take just part of a long message, so the rest is sent in further rounds; a
    // message cut short would run into the next one.
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = ::write(to_browser_, message.data() + sent, message.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = method + ": cannot write to chromium: " + std::strerror(errno);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    // One deadline covers the whole wait, so a stream of events does not extend it.
    const auto deadline = steady::now() + command_patience;
    for (;;) {
        // Events come in between; only the answer with our id counts.
        for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            const json_ptr m(cJSON_Parse(pending_.substr(0, end).c_str()), cJSON_Delete);
            // The message is removed before it is judged, so that on return pending_ begins with
            // the next message, whole or partial, for the following call.
            pending_.erase(0, end + 1);
            const cJSON *got = m ? at(m.get(), "id") : nullptr;
            if (!got && m && watching_) events_.push_back(printed(m.get()));
            // Drops events, messages that do not parse, and late answers to earlier commands that
            // had timed out.
            if (!cJSON_IsNumber(got) || got->valueint != id) continue;
            if (const cJSON *error = at(m.get(), "error")) {
                *why = method + ": " + printed(error);
                return std::nullopt;
            }
            return printed(at(m.get(), "result"));
        }
        // Rounds down to whole milliseconds, so 0.6 ms left counts as 0 and ends the wait.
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
        // Zero bytes means end of file: the write end of the pipe is no longer held open.
        if (n <= 0) {
            *why = method + ": chromium closed its pipe (it ended?)";
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// Creates a fresh tab and attaches to it. With "flatten", the page's messages travel over the same
// pipe, marked with the session id.
bool chromium_browser::open(const std::string &url, std::string *why) {
    const json_ptr target = parse(call("Target.createTarget", R"({"url":"about:blank"})", why));
    const cJSON *id = target ? at(target.get(), "targetId") : nullptr;
    if (!cJSON_IsString(id)) return false;
    const json_ptr session = parse(call(
        "Target.attachToTarget", "{\"targetId\":" + json_text(id->valuestring) + ",\"flatten\":true}", why));
    const cJSON *sid = session ? at(session.get(), "sessionId") : nullptr;
    if (!cJSON_IsString(sid)) return false;
    session_ = sid->valuestring;
    // watching_ is read at this point, so it has to be set before open for these domains to
    // report. They are enabled before the navigation so that the page's first requests are seen.
    if (watching_)
        for (const char *domain : {"Network.enable", "Runtime.enable", "Log.enable"})
            if (!call(domain, "{}", why)) return false;
    // DevTools wants a script to run, so the recorder, which is the text of a function, is wrapped
    // in a call to itself.
    const std::string recorder = "(" + std::string(error_recorder) + ")();";
    // The chain stops at the first failure with its reason in `why`. Recorder and size must
    // precede the navigation, or the page's first scripts would run unrecorded and at another
    // size. The load event is not awaited; wait_until serves for that.
    return call("Page.enable", "{}", why) &&
           call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + json_text(recorder) + "}", why) &&
           resize(width_, height_, why) && call("Page.navigate", "{\"url\":" + json_text(url) + "}", why);
}

// Does not change width_ and height_, which open applies. With a scale factor of 1, one CSS pixel
// is one pixel in a screenshot.
bool chromium_browser::resize(int width, int height, std::string *why) {
    return call("Emulation.setDeviceMetricsOverride",
                "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                    ",\"deviceScaleFactor\":1,\"mobile\":false}",
                why)
        .has_value();
}

// The expression is wrapped by as_json and then escaped by json_text, so quotes in it survive. The
// result is JSON text: a title of Map comes back with its quotes, as "Map".
std::optional<std::string> chromium_browser::evaluate(const std::string &expression, std::string *why) {
    const json_ptr r =
        parse(call("Runtime.evaluate",
                   "{\"expression\":" + json_text(as_json(expression)) + ",\"returnByValue\":true}", why));
    return value_of(r.get(), "chromium", why);
}

std::optional<std::string> chromium_browser::screenshot(std::string *why) {
    const json_ptr r = parse(call("Page.captureScreenshot", R"({"format":"png"})", why));
    return png_of(r.get(), why);
}

// ---- firefox ---------------------------------------------------------------------------------

class firefox_browser final : public headless_browser {
public:
    firefox_browser(const std::string &profile_dir, int width, int height);
    ~firefox_browser() override;

    bool open(const std::string &url, std::string *why) override;
    bool resize(int width, int height, std::string *why) override;
    std::optional<std::string> evaluate(const std::string &expression, std::string *why) override;
    std::optional<std::string> screenshot(std::string *why) override;

private:
    std::optional<int> listening_port(const std::string &log_path, std::string *why);
    // Sends one command and waits for its answer; the "result" object.
    json_ptr call(const std::string &method, const std::string &params, std::string *why,
                  std::chrono::milliseconds patience = command_patience);

    websocket_client socket_;
    // Set once the websocket is up; the destructor sends its closing command just in that case.
    bool connected_ = false;
    int next_id_ = 1;
    // The id of the tab that page commands name as their target, filled in by the constructor's
    // last step.
    std::string context_;
};

// Keeps the browser's own traffic off the network: a proxy that refuses for
// everything but loopback, and the services that would call home turned off
// (the remote agent turns off most of the others itself).
constexpr char firefox_prefs[] = R"(user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.allow_hijacking_localhost", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("app.update.disabledForTesting", true);
user_pref("app.normandy.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("extensions.update.enabled", false);
)";

firefox_browser::firefox_browser(const std::string &profile_dir, int width, int height)
    : headless_browser(width, height) {
    const std::string program = browser_path(browser_kind::firefox);
    if (program.empty()) {
        failure_ = "Debian's firefox-esr is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    // The profile has a directory of its own below profile_dir, next to the log. The result of
    // mkdir is not checked, since the directory may exist already; if it cannot be used, opening
    // user.js fails below.
    const std::string profile = profile_dir + "/firefox-profile";
    ::mkdir(profile.c_str(), 0700);
    // Firefox reads user.js when it starts, so the file has to be in place before spawn.
    if (!(std::ofstream(profile + "/user.js") << firefox_prefs)) {
        failure_ = "cannot write " + profile + "/user.js";
        return;
    }
    const std::vector<std::string> args{
        program,
        "--headless",
        "--no-remote",
        "--profile",
        profile,
        // 0: the browser picks a free port and names it in its log.
        "--remote-debugging-port=0",
        "--width",
        std::to_string(width),
        "--height",
        std::to_string(height),
        "about:blank",
    };
    const std::string log_path = profile_dir + "/firefox.log";
    const pid_t pid =
        spawn(args, {"MOZ_CRASHREPORTER_DISABLE=1", "MOZ_HEADLESS=1"}, {-1, -1, log_path.c_str()});
    if (pid < 0) {
        failure_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    pid_ = pid;
    std::string why;
    // The port is known only after Firefox has logged it, so connecting has to wait for this.
    const auto port = listening_port(log_path, &why);
    if (!port || !socket_.connect(*port, "/session", command_patience, &why)) {
        failure_ = "firefox-esr does not answer: " + why;
        return;
    }
    connected_ = true;
    // BiDi needs a session before the commands that follow. It gets the longer patience because
    // the browser may already listen while it is still starting up.
    if (!call("session.new", R"({"capabilities":{}})", &why, start_patience)) {
        failure_ = "firefox-esr gives no session: " + why;
        return;
    }
    // Depth 0 leaves out child frames. The first entry is taken as the tab to use, and a missing
    // or empty list ends as a null `context`.
    const json_ptr tree = call("browsingContext.getTree", R"({"maxDepth":0})", &why);
    const cJSON *context = tree ? at(cJSON_GetArrayItem(at(tree.get(), "contexts"), 0), "context") : nullptr;
    if (!cJSON_IsString(context)) {
        failure_ = "firefox-esr has no tab: " + why;
        return;
    }
    context_ = context->valuestring;
}

firefox_browser::~firefox_browser() {
    std::string ignored;
    // The answer is not awaited; end_process below watches for the exit itself.
    if (connected_) (void)socket_.send_text(R"({"id":0,"method":"browser.close","params":{}})", &ignored);
    end_process(5s);
}

std::optional<int> firefox_browser::listening_port(const std::string &log_path, std::string *why) {
    static const std::regex line(R"(WebDriver BiDi listening on ws://127\.0\.0\.1:(\d+))");
    const auto deadline = steady::now() + start_patience;
    std::string text;
    for (;;) {
        // A new stream each round, because inserting an empty or unopened file sets its fail bit,
        // which would block later reads if the stream were reused.
        std::ostringstream all;
        all << std::ifstream(log_path).rdbuf();
        text = all.str();
        std::smatch m;
        if (std::regex_search(text, m, line)) return std::stoi(m[1]);
        // waitpid has reaped the child here, so its number may be given to another process.
        // Setting pid_ to -1 keeps end_process from signalling it.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            *why = "it ended at its start: " + text.substr(0, 600);
            return std::nullopt;
        }
        if (steady::now() >= deadline) {
            *why = "it named no remote port within " + std::to_string(start_patience.count()) +
                   " s: " + text.substr(0, 600);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Works like the Chromium version, but the websocket delivers whole messages, so there is no
// terminator and no buffer of leftovers. The caller owns the returned tree; null means failure.
json_ptr firefox_browser::call(const std::string &method, const std::string &params, std::string *why,
                               std::chrono::milliseconds patience) {
    const int id = next_id_++;
    const std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":" + json_text(method) + ",\"params\":" + params + "}";
    json_ptr none(nullptr, cJSON_Delete);
    if (!socket_.send_text(message, why)) {
        *why = method + ": " + *why;
        return none;
    }
    // Counted from after the send and shared by all receives, so events do not extend it.
    const auto deadline = steady::now() + patience;
    for (;;) {
        const auto text = socket_.receive(deadline, why);
        if (!text) {
            *why = method + ": " + *why;
            return none;
        }
        // Events come in between; only the answer with our id counts.
        json_ptr m(cJSON_Parse(text->c_str()), cJSON_Delete);
        const cJSON *got = m ? at(m.get(), "id") : nullptr;
        if (!got && watching_) events_.push_back(*text);
        if (!cJSON_IsNumber(got) || got->valueint != id) continue;
        // A BiDi answer names its outcome in "type". Anything but "success" is a failure, and the
        // start of the raw message becomes the reason.
        const cJSON *type = at(m.get(), "type");
        if (!cJSON_IsString(type) || std::strcmp(type->valuestring, "success") != 0) {
            *why = method + ": " + text->substr(0, 400);
            return none;
        }
        // The result is detached because the rest of the tree is freed on return, and a plain
        // pointer into it would dangle.
        return json_ptr(cJSON_DetachItemFromObjectCaseSensitive(m.get(), "result"), cJSON_Delete);
    }
}

bool firefox_browser::open(const std::string &url, std::string *why) {
    const std::string context = "\"context\":" + json_text(context_);
    // Subscribed before the navigation, so the page's first requests and log entries are reported,
    // and limited to this tab.
    if (watching_ && !call("session.subscribe",
                           "{\"events\":[\"log.entryAdded\",\"network.beforeRequestSent\"],\"contexts\":[" +
                               json_text(context_) + "]}",
                           why))
        return false;
    // BiDi takes a function declaration and calls it itself, so the recorder goes in unwrapped.
    // "interactive" holds back the navigation's answer until the document is parsed, which can be
    // before its images have loaded.
    return call("script.addPreloadScript", "{\"functionDeclaration\":" + json_text(error_recorder) + "}",
                why) &&
           resize(width_, height_, why) &&
           call("browsingContext.navigate",
                "{" + context + ",\"url\":" + json_text(url) + ",\"wait\":\"interactive\"}", why);
}

// Success is any result object, even an empty one, so the pointer is tested and not its content.
bool firefox_browser::resize(int width, int height, std::string *why) {
    return call("browsingContext.setViewport",
                "{\"context\":" + json_text(context_) + ",\"viewport\":{\"width\":" + std::to_string(width) +
                    ",\"height\":" + std::to_string(height) + "}}",
                why) != nullptr;
}

// Promises are not awaited: an expression that yields one is stringified as it is and gives {}.
std::optional<std::string> firefox_browser::evaluate(const std::string &expression, std::string *why) {
    const json_ptr r = call("script.evaluate",
                            "{\"expression\":" + json_text(as_json(expression)) +
                                ",\"target\":{\"context\":" + json_text(context_) +
                                "},\"awaitPromise\":false,\"resultOwnership\":\"none\"}",
                            why);
    return value_of(r.get(), "firefox-esr", why);
}

std::optional<std::string> firefox_browser::screenshot(std::string *why) {
    const json_ptr r =
        call("browsingContext.captureScreenshot", "{\"context\":" + json_text(context_) + "}", why);
    return png_of(r.get(), why);
}

}  // namespace

// The text of a function, run in each new document before the page's own scripts. defineProperty
// makes the property read-only by default, so a page cannot replace the array by assignment.
// Failed loads of images or scripts do not bubble up to window and so are not recorded.
const char headless_browser::error_recorder[] = R"(() => {
  const errors = [];
  Object.defineProperty(window, "__scriptErrors", { value: errors });
  window.addEventListener("error", (e) => errors.push(String(e.message || e.type)));
  window.addEventListener("unhandledrejection", (e) => errors.push("unhandled rejection: " + String(e.reason)));
})";

const char *browser_name(browser_kind kind) {
    return kind == browser_kind::chromium ? "chromium" : "firefox-esr";
}

// Prefers the program under /usr/lib to the entry in /usr/bin. An empty result is what the
// constructors report as not installed.
std::string browser_path(browser_kind kind) {
    if (kind == browser_kind::chromium)
        return first_executable({"/usr/lib/chromium/chromium", "/usr/bin/chromium"});
    return first_executable({"/usr/lib/firefox-esr/firefox-esr", "/usr/bin/firefox-esr"});
}

// The pointer is non-null even if the browser did not start; the reason is then in the object's
// failure_.
std::unique_ptr<headless_browser> headless_browser::start(browser_kind kind, const std::string &profile_dir,
                                                          int width, int height) {
    if (kind == browser_kind::chromium) return std::make_unique<chromium_browser>(profile_dir, width, height);
    return std::make_unique<firefox_browser>(profile_dir, width, height);
}

// Ends no process: each derived destructor calls end_process itself, while its connection still
// exists to ask for an orderly exit.
headless_browser::~headless_browser() = default;

// The swap leaves events_ empty, so an event is handed out once.
std::vector<std::string> headless_browser::take_events() {
    std::vector<std::string> out;
    out.swap(events_);
    return out;
}

// Gives the browser `grace` to exit by itself, then kills its whole group and reaps it. It does
// nothing when there is no process, so it may be called again.
void headless_browser::end_process(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    const auto deadline = steady::now() + grace;
    while (steady::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // Its helpers are in its group; whatever is left of them goes too.
            ::kill(-pid_, SIGKILL);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The value must be the boolean true: 1 arrives as 1 and the string "true" arrives with its
// quotes, and neither matches. There is at least one try even with a zero timeout, and a slow
// evaluation can overrun the timeout, which is checked between tries.
bool headless_browser::wait_until(const std::string &expression, std::chrono::milliseconds timeout,
                                  std::string *why) {
    const auto deadline = steady::now() + timeout;
    std::string last;
    for (;;) {
        // A failed evaluation is not final and is tried again until the deadline. Its reason stays
        // in `why`, so that text means something only when false is returned.
        const auto v = evaluate(expression, why);
        if (v && *v == "true") return true;
        if (v) last = *v;
        // The message ends with the last value seen if this round gave one, otherwise with the
        // reason this round failed.
        if (steady::now() >= deadline) {
            *why = "the page never made `" + expression + "` true (last: " + (v ? last : *why) + ")";
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// An empty list means that the page ran without recorded errors; nullopt means that the record
// could not be read.
std::optional<std::vector<std::string>> headless_browser::script_errors(std::string *why) {
    const json_ptr list = parse(evaluate("window.__scriptErrors", why));
    if (!cJSON_IsArray(list.get())) {
        // A page without the recorder answers null, which parses but is no array and leaves `why`
        // untouched. The caller should pass `why` empty, or this text will not be set.
        if (why->empty()) *why = "the page keeps no record of its errors";
        return std::nullopt;
    }
    std::vector<std::string> out;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, list.get()) out.push_back(cJSON_IsString(e) ? e->valuestring : printed(e));
    return out;
}

}  // namespace e2e
