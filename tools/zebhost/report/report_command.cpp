// `zebhost report`: reads a recording as a stream and writes the report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/uwb-sim/option_help.hpp"
#include "tools/zebhost/recording/recording_lines.hpp"
#include "tools/zebhost/report/report.hpp"
#include "tools/zebhost/text/text.hpp"

namespace zebhost {

namespace {

// Turns one recording into a report in a single pass and sends it to a file or to stdout.
// report_command parses the options, loads the configuration and floor plan if there are any, and
// lets read_recording feed a report_reader line by line; the reader's finished figures then become
// JSON or a page. The output is written before the verdicts are printed, so a failing site still
// gets its report. The helpers hand a failure back as text in `error`, which refused prints and
// turns into exit status 2, while status 1 is kept for a site that fails.
const char report_statuses[] =
    "Exit status:\n"
    "  0  the report was written and the site passes: every mapped point got a value from a JSON number\n"
    "     and no problem was active at the recording's end (the rules of zebhost --once)\n"
    "  1  the report was written and the site fails; the reasons are on top of the report and on stderr\n"
    "  2  a bad command line, a recording or configuration that cannot be read, or a report that cannot\n"
    "     be written\n";

struct report_options {
    std::string recording;
    std::string config;
    std::string output;
    bool json = false;
};

std::string shown(const std::string &path) {
    return shown_text(path, shown_path_max);
}

// Shows how far the reading got, on a terminal only, at most four times a second.
class progress_line {
public:
    progress_line(const std::string &name, uint64_t size)
        : on_(isatty(STDERR_FILENO) == 1), name_(shown(name)), size_(size) {}
    void show(uint64_t done, uint64_t answers) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        // Whole percent, rounded down: 50 of 200 bytes give 25. A size of 0, as a pipe has, leaves
        // the percentage out, which also avoids a division by zero.
        const std::string part = size_ ? std::to_string(done * 100 / size_) + " %, " : "";
        // The carriage return goes back to the start of the line, and the escape sequence clears
        // what a longer text left behind it. No newline is written, so end() has to run before any
        // other message goes to stderr.
        std::fprintf(stderr, "\rreading %s: %s%llu answers\033[K", name_.c_str(), part.c_str(),
                     static_cast<unsigned long long>(answers));
    }
    void end() {
        if (on_) std::fprintf(stderr, "\r\033[K");
    }

private:
    bool on_;
    std::string name_;
    uint64_t size_;
    std::chrono::steady_clock::time_point last_{};
};

// Feeds the file's lines to the reader; false with `error` when it cannot be read.
bool read_recording(const std::string &path, report_reader &reader, std::string *error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A directory can be opened for reading, so it takes the type check to refuse it here. A pipe
    // is accepted as well as a regular file.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        const int e = fd < 0 ? errno : EISDIR;
        if (fd >= 0) ::close(fd);
        *error = "cannot read the recording " + shown(path) + ": " + std::strerror(e);
        return false;
    }
    progress_line progress(path, static_cast<uint64_t>(st.st_size));
    // A line past the recording's line limit is skipped rather than kept in memory.
    recording::line_reader lines(fd);
    std::string_view line;
    bool whole = true;
    std::string why;
    uint64_t shown_at = 0;
    for (;;) {
        using result = recording::line_reader::result;
        const result r = lines.next(line, whole, why);
        if (r == result::end) break;
        if (r == result::failed) {
            *error = "cannot read the recording " + shown(path) + ": " + why;
            // Erased first, so that the caller's error message starts on an empty line.
            progress.end();
            return false;
        }
        if (r == result::overlong)
            reader.take_overlong_line();
        else
            reader.take_line(line);  // the last may come without its break
        // Once a block, not once a line.
        if (lines.bytes_read() != shown_at) progress.show(shown_at = lines.bytes_read(), reader.answers());
    }
    progress.end();
    if (!lines.note().empty()) std::fprintf(stderr, "zebhost report: %s\n", lines.note().c_str());
    return true;
}

// Writes `text` to `path` whole or not at all: into a file beside it first,
// renamed over it once complete.
bool write_whole(const std::string &path, const std::string &text, std::string *error) {
    // In the same folder, hence normally on the same file system, which rename needs.
    const std::string temp = path + ".part";
    // O_TRUNC drops what an interrupted run left behind. O_NOFOLLOW makes the open fail if the
    // name is a symbolic link instead of writing to its target. The mode counts only when the file
    // is created, and the umask narrows it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = "cannot write the report " + shown(path) + ": " + std::strerror(errno);
        return false;
    }
    std::size_t sent = 0;
    // One write may take fewer bytes than it was offered, so `sent` advances by what was taken and
    // the rest is offered again. A call interrupted by a signal is simply repeated.
    while (sent < text.size()) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const int e = sent < text.size() ? (errno ? errno : EIO) : 0;
    // The order matters: close runs even after a short write, so the descriptor is not leaked, and
    // rename runs only when all bytes were taken and close succeeded. Until that rename, a report
    // already at `path` stays as it was.
    if (::close(fd) != 0 || e != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot write the report " + shown(path) + ": " + std::strerror(e ? e : errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// site.ndjson -> site.html, in the current folder.
std::string default_output(const std::string &recording) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    std::string name = recording.substr(recording.find_last_of('/') + 1);
    const std::size_t dot = name.find_last_of('.');
    // Only the last extension goes: a.b.ndjson becomes a.b.html. A dot in first place is part of
    // the name, so .site becomes .site.html, and a path that ends in a slash leaves no name and
    // falls back to report.html.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return (name.empty() ? std::string("report") : name) + ".html";
}

// Gives nullopt when the command is to end at once, with the exit status in `status`; otherwise
// `status` is left alone. CLI11 reports --help as an exception of type Success, which derives from
// ParseError, so it has to be caught first or help would end with status 2.
std::optional<report_options> parse(int argc, char **argv, int *status) {
    CLI::App app{
        "Writes the commissioning report of a recording (zebhost --record): one HTML page that "
        "opens from a file with no network, or its figures as JSON.",
        "zebhost report"};
    uwb_sim::use_option_help(app);
    app.footer(report_statuses);
    report_options o;
    app.add_option("recording", o.recording, "the recording (NDJSON, as zebhost --record writes it)")
        ->required()
        ->type_name("RECORDING");
    app.add_option("--config", o.config,
                   "the site's configuration: which cards are mapped, and the floor for the plan and for "
                   "positions outside it")
        ->type_name("FILE");
    app.add_option("-o,--output", o.output,
                   "where the report goes (default: the recording's name with .html in the current folder; "
                   "with --json, stdout)")
        ->type_name("FILE");
    app.add_flag("--json", o.json, "write the report's figures as one JSON object instead of the page");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        *status = app.exit(e);
        return std::nullopt;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "zebhost report: %s (zebhost report --help lists the options)\n",
                     shown_text(e.what(), shown_error_max).c_str());
        *status = 2;
        return std::nullopt;
    }
    return o;
}

int refused(const std::string &why) {
    std::fprintf(stderr, "zebhost report: %s\n", escape_controls(why).c_str());
    return 2;
}

}  // namespace

int report_command(int argc, char **argv) {
    int status = 0;
    const std::optional<report_options> o = parse(argc, argv, &status);
    if (!o) return status;
    std::string error;
    std::optional<host_config> config;
    if (!o->config.empty()) {
        config = load_config(o->config, &error);
        if (!config) return refused(error);
    }
    std::string plan;
    if (config && config->floor && !config->floor->image.empty()) {
        std::ifstream in(config->floor->image, std::ios::binary);
        plan.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // An image that cannot be opened and one that is empty both end up here. This comes before
        // the recording is read, so a wrong plan path shows at once and not after a long read.
        if (plan.empty()) return refused(shown(config->floor->image) + ": cannot read the floor plan");
    }
    // The reader gets a pointer to `config`, or null without --config, so `config` is declared
    // first and outlives it.
    report_reader reader(config ? &*config : nullptr);
    if (!read_recording(o->recording, reader, &error)) return refused(error);
    const report_figures figures = reader.finish(o->recording);
    // An empty file is refused here too, as 0 bad lines equal 0 lines. A file with at least one
    // understood line but no channel goes on, gets its report and fails the site.
    if (figures.channels.empty() && figures.bad_lines == figures.lines)
        return refused(shown(o->recording) +
                       " is no recording: it holds no line that zebhost --record writes");
    const std::string text = o->json ? report_json(figures) + "\n" : report_page(figures, plan);
    // The output stays empty only for --json without -o, and that means stdout, just as "-" does
    // for either format.
    const std::string output = o->output.empty() && !o->json ? default_output(o->recording) : o->output;
    if (output.empty() || output == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (std::fflush(stdout) != 0)
            return refused(std::string("cannot write the report: ") + std::strerror(errno));
    } else if (!write_whole(output, text, &error)) {
        return refused(error);
    }
    // The same rule as passes() in report_page.cpp, which sets the verdict inside the report.
    // Change both together, or the exit status and the report will disagree.
    bool ok = !figures.channels.empty();
    for (const channel_verdict &v : figures.verdicts) {
        if (v.reason.empty()) continue;
        ok = false;
        std::fprintf(stderr, "zebhost report: %s\n", escape_controls(v.reason).c_str());
    }
    if (!output.empty() && output != "-")
        std::fprintf(stderr, "zebhost report: %s written: the site %s\n", shown(output).c_str(),
                     ok ? "passes" : "fails");
    if (figures.bad_lines == 1)
        std::fprintf(stderr, "zebhost report: line %llu of the recording not understood\n",
                     static_cast<unsigned long long>(figures.first_bad_line));
    else if (figures.bad_lines > 1)
        std::fprintf(stderr,
                     "zebhost report: %llu lines of the recording not understood (the first is line %llu)\n",
                     static_cast<unsigned long long>(figures.bad_lines),
                     static_cast<unsigned long long>(figures.first_bad_line));
    return ok ? 0 : 1;
}

}  // namespace zebhost
