// A program that a test runs beside itself: the tools, a server, a peer.
//
// The child's stdout and stderr go to temporary files, so a chatty child never
// blocks on a full pipe however little the test reads. The child runs in its
// own process group and is killed when the test process dies, so a test that
// fails, throws or is killed by a timeout leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uwb_test {

// How many times longer than on the build machine the tests wait for
// anything: UWB_TEST_TIME_FACTOR (a whole number, at least 1) of the
// environment, set where the tests run under an emulator; 1 without it.
int time_factor();
// `wait` stretched by time_factor(); every deadline of a test goes through it.
std::chrono::milliseconds patient(std::chrono::milliseconds wait);

// The command line that runs `argv`: a program built for the machine the
// tests are built for runs through the emulator the build names
// (CMAKE_CROSSCOMPILING_EMULATOR), since nothing runs it behind our back;
// any other program, and every program of a native build, as it is.
std::vector<std::string> launch_command(std::vector<std::string> argv);
// A path that a shell or a script can exec for `program`: `program` itself,
// or, where launch_command() puts the emulator in front, a script of this
// test process's own that does so (removed when the process ends).
std::string shell_runnable(const std::string &program);

class child_process {
public:
    // argv[0] is the program's path; nothing is searched in PATH. A program
    // of this build runs through the emulator, if any (launch_command); its
    // waits below are stretched by time_factor().
    explicit child_process(std::vector<std::string> argv);
    // Kills the child's process group and reaps the child if it still runs;
    // removes the output files.
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    // False when the program could not be started; failure() says why.
    bool started() const { return pid_ > 0; }
    const std::string &failure() const { return failure_; }
    pid_t pid() const { return pid_; }

    bool running();
    // The exit status once the child has ended within `timeout`: its exit
    // code, or 128 + the signal that ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Sends `sig` to the child alone (not its group); false once it is reaped.
    bool send_signal(int sig);
    std::optional<int> signal_and_wait(int sig, std::chrono::milliseconds timeout);

    // The most memory the child held resident (its VmHWM), in kB, once wait_exit() saw it end.
    long max_rss_kb() const { return max_rss_kb_; }

    std::string stdout_text() const;
    std::string stderr_text() const;

    // Waits until `holds` is true of the stderr (or stdout) text, and stops
    // early when the child has ended without it. Checks the final text once
    // more after the child ended, so that its last words count.
    bool wait_for_stderr(const std::function<bool(const std::string &)> &holds,
                         std::chrono::milliseconds timeout);
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);
    bool wait_for_stdout(const std::function<bool(const std::string &)> &holds,
                         std::chrono::milliseconds timeout);

    // Reads the first stdout line and takes the port from
    // "listening on 127.0.0.1:PORT". The line is kept, with its line break, in
    // `line`; on failure the result is empty and `why` says what went wrong.
    std::optional<int> wait_listening_port(std::chrono::milliseconds timeout, std::string *line,
                                           std::string *why);

private:
    bool wait_for(const std::string &path, const std::function<bool(const std::string &)> &holds,
                  std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    long max_rss_kb_ = 0;
    std::string dir_;
    std::string stdout_path_;
    std::string stderr_path_;
    std::string failure_;
};

// The whole content of a file, empty when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace uwb_test
