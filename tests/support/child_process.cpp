/*
 * Runs a program in its own process group and watches it by polling. The constructor prepares the
 * command and paths, forks, and learns through a pipe whether exec_child() reached the program;
 * pid_ is set only when it did. Every wait then looks at the exit state, and where needed at the
 * output files, until a deadline stretched by patient(). wait_exit() is where a started child is
 * normally reaped, and its result is kept, because after that the pid may belong to another
 * process; the destructor reaps a child that no wait saw end.
 */
#include "support/child_process.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "test_emulator.hpp"

namespace uwb_test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto poll_step = 5ms;

#if defined(__arm__)
constexpr uint16_t own_machine = EM_ARM;
#elif defined(__aarch64__)
constexpr uint16_t own_machine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t own_machine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t own_machine = EM_386;
#else
// On other machines no ordinary program matches, so launch_command() leaves its command as it is.
constexpr uint16_t own_machine = EM_NONE;
#endif

// True when `path` is an ELF file for the machine this program is built for.
bool built_for_own_machine(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // 20 bytes: the 16 of e_ident, two of e_type and two of e_machine. A shorter file, or a
    // script, gives false and is run directly.
    unsigned char head[EI_NIDENT + 4] = {};
    if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return false;
    if (head[EI_MAG0] != ELFMAG0 || head[EI_MAG1] != ELFMAG1 || head[EI_MAG2] != ELFMAG2 ||
        head[EI_MAG3] != ELFMAG3)
        return false;
    // e_machine follows e_type; both in the file's own byte order.
    const unsigned char *m = head + EI_NIDENT + 2;
    // A little-endian x86-64 file holds 3E 00 here, which gives 0x003E, or 62, the value of
    // EM_X86_64.
    const uint16_t machine = head[EI_DATA] == ELFDATA2MSB ? static_cast<uint16_t>(m[0] << 8 | m[1])
                                                          : static_cast<uint16_t>(m[1] << 8 | m[0]);
    return machine == own_machine;
}

std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp() writes the final name over the X's, so the pattern must be a writable string. An
    // empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/uwb_child_XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// Runs in the forked child up to exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char *const argv[], const char *out_path, const char *err_path, pid_t parent,
                             int report_fd) {
    ::setpgid(0, 0);
    // Dies with the test process, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would ever come, so the
    // changed parent pid is checked here.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive exec; without this reset, a signal the test
    // blocks or ignores could fail to end the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
        // errno is saved before write() can change it.
        const int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    ::execv(argv[0], argv);
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

// Appends what `path` gained since `text` was last read.
void read_more(const std::string &path, std::string &text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[16384];
    for (;;) {
        // The length of `text` is the read position: with 100 bytes held and 160 in the file, 60
        // are appended. So `text` must hold the file's start unchanged, and the file may only
        // grow.
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

int decode_status(int status) {
    // Exit code 3 gives 3 and SIGKILL gives 128 + 9 = 137, the same as a program that exits with
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string read_file(const std::string &path) {
    std::string text;
    read_more(path, text);
    return text;
}

int time_factor() {
    // Read once; later changes to the environment have no effect.
    static const int factor = [] {
        const char *text = std::getenv("UWB_TEST_TIME_FACTOR");
        int n = 1;
        if (!text || !*text) return 1;
        const char *end = text + std::strlen(text);
        const auto [at, ec] = std::from_chars(text, end, n);
        // The whole text must be a number: "10" gives 10, while "4x", "0", "-2" or an overflowing
        // value falls back to 1.
        return ec == std::errc{} && at == end && n >= 1 ? n : 1;
    }();
    return factor;
}

std::chrono::milliseconds patient(std::chrono::milliseconds wait) {
    // A wait of 0 ms stays 0 under any factor, so running() remains a single look.
    return wait * time_factor();
}

namespace {

std::string shell_quoted(const std::string &word) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and reopens them: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The scripts of shell_runnable(), one per program, in a directory removed at exit.
class launch_scripts {
public:
    ~launch_scripts() {
        if (dir_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string script_for(const std::vector<std::string> &command) {
        if (dir_.empty()) dir_ = make_temp_dir();
        if (dir_.empty()) return {};
        // The counter keeps apart programs that share a file name in different directories, such
        // as 0-tool and 1-tool.
        const std::string path = dir_ + "/" + std::to_string(count_++) + "-" +
                                 std::filesystem::path(command.back()).filename().string();
        // exec replaces the shell, so the launched command keeps its pid and receives signals
        // directly; "$@" passes on the caller's arguments.
        std::string text = "#!/bin/sh\nexec";
        for (const auto &word : command) text += " " + shell_quoted(word);
        text += " \"$@\"\n";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before anyone runs it.
        std::ofstream(path) << text;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

private:
    std::string dir_;
    int count_ = 0;
};

}  // namespace

std::string shell_runnable(const std::string &program) {
    const auto command = launch_command({program});
    if (command.size() == 1) return program;
    static launch_scripts scripts;
    static std::map<std::string, std::string> made;
    auto &path = made[program];
    // A failed attempt leaves the entry empty, so the next call tries again.
    if (path.empty()) path = scripts.script_for(command);
    return path;
}

std::vector<std::string> launch_command(std::vector<std::string> argv) {
    // The empty check must come before argv[0] is read.
    if (test_emulator.empty() || argv.empty() || !built_for_own_machine(argv[0])) return argv;
    std::vector<std::string> command(test_emulator.begin(), test_emulator.end());
    command.insert(command.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return command;
}

child_process::child_process(std::vector<std::string> program) : dir_(make_temp_dir()) {
    std::vector<std::string> argv = launch_command(std::move(program));
    if (argv.empty()) {
        failure_ = "no program given";
        return;
    }
    if (dir_.empty()) {
        failure_ = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return;
    }
    stdout_path_ = dir_ + "/stdout";
    stderr_path_ = dir_ + "/stderr";
    // Built before the fork, since the child may not allocate. The pointers lead into argv's
    // strings, which must stay unchanged until exec.
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // The child never returns from this call. The parent must then close its own write end, or the
    // read below would never see the end of the pipe.
    if (pid == 0) exec_child(args.data(), stdout_path_.c_str(), stderr_path_.c_str(), parent, report[1]);
    ::close(report[1]);
    if (pid < 0) {
        failure_ = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        return;
    }
    // Also set from here, so that the group exists before the constructor returns.
    ::setpgid(pid, pid);
    // The report pipe closes on exec; an errno coming through it means exec failed.
    int exec_errno = 0;
    ssize_t n;
    do {
        // Blocks until the child has either run the program, giving 0 bytes, or reported an errno.
        n = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        // The failed child is reaped here, because pid_ stays -1 and the destructor will not wait
        // for it.
        int status = 0;
        ::waitpid(pid, &status, 0);
        failure_ = "cannot run " + argv[0] + ": " + std::strerror(exec_errno);
        return;
    }
    pid_ = pid;
}

child_process::~child_process() {
    if (pid_ > 0 && !reaped_) {
        // The unreaped child keeps its pid, so its group id names only its own.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool child_process::running() {
    // This look may reap the child; the status stays available to a later wait_exit().
    return started() && !wait_exit(0ms).has_value();
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return exit_status_;
    const auto deadline = steady::now() + patient(timeout);
    for (;;) {
        // With WNOHANG, waitid() also returns 0 when nothing has ended; the zeroed si_pid tells
        // the two cases apart.
        siginfo_t info{};
        // Look without reaping first: while the zombie holds the pid, ending
        // what is left of its group cannot reach anyone else.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            // wait4() rather than waitpid(), for the peak memory, which Linux gives in kB.
            rusage usage{};
            ::wait4(pid_, &status, 0, &usage);
            max_rss_kb_ = usage.ru_maxrss;
            reaped_ = true;
            exit_status_ = decode_status(status);
            return exit_status_;
        }
        // Checked after the look, so even a zero timeout looks once.
        if (steady::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(poll_step);
    }
}

bool child_process::send_signal(int sig) {
    // Once reaped, the pid could name a stranger. A child that has ended but is not reaped still
    // accepts the signal, and the result is true.
    if (pid_ <= 0 || reaped_) return false;
    return ::kill(pid_, sig) == 0;
}

std::optional<int> child_process::signal_and_wait(int sig, std::chrono::milliseconds timeout) {
    // The result can be ignored: for a child already reaped, wait_exit() returns the stored
    // status.
    send_signal(sig);
    return wait_exit(timeout);
}

std::string child_process::stdout_text() const {
    return read_file(stdout_path_);
}

std::string child_process::stderr_text() const {
    return read_file(stderr_path_);
}

bool child_process::wait_for(const std::string &path, const std::function<bool(const std::string &)> &holds,
                             std::chrono::milliseconds timeout) {
    if (!started()) return false;
    const auto deadline = steady::now() + patient(timeout);
    std::string text;
    for (;;) {
        // Taken before the read: output written between a read and a later exit check would be
        // missed, whereas after an exit seen here the read gets all the child wrote.
        const bool ended = !running();
        read_more(path, text);
        if (holds(text)) return true;
        if (ended || steady::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_step);
    }
}

bool child_process::wait_for_stderr(const std::function<bool(const std::string &)> &holds,
                                    std::chrono::milliseconds timeout) {
    return wait_for(stderr_path_, holds, timeout);
}

bool child_process::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for_stderr(
        [needle](const std::string &text) { return text.find(needle) != std::string::npos; }, timeout);
}

bool child_process::wait_for_stdout(const std::function<bool(const std::string &)> &holds,
                                    std::chrono::milliseconds timeout) {
    return wait_for(stdout_path_, holds, timeout);
}

std::optional<int> child_process::wait_listening_port(std::chrono::milliseconds timeout, std::string *line,
                                                      std::string *why) {
    const auto has_line = [](const std::string &text) { return text.find('\n') != std::string::npos; };
    if (!wait_for_stdout(has_line, timeout)) {
        // The wait above may already have reaped the child; the stored status then comes back.
        const auto status = wait_exit(0ms);
        *why = (status ? "ended with status " + std::to_string(*status) + " before the listening line"
                       : std::string("no listening line in time")) +
               "; stderr: " + stderr_text();
        return std::nullopt;
    }
    const std::string out = stdout_text();
    *line = out.substr(0, out.find('\n') + 1);
    constexpr std::string_view prefix = "listening on 127.0.0.1:";
    const std::string_view text(*line);
    int port = 0;
    if (text.starts_with(prefix)) {
        const char *first = text.data() + prefix.size();
        // Leaves out the line break, so the digits must fill the rest of the line: "8080\n" gives
        // 8080, while "8080 x\n", "0\n" and "65536\n" are refused.
        const char *last = text.data() + text.size() - 1;
        const auto [end, ec] = std::from_chars(first, last, port);
        if (ec == std::errc{} && end == last && end != first && port > 0 && port < 65536) return port;
    }
    *why = "unexpected first line: " + *line;
    return std::nullopt;
}

}  // namespace uwb_test
