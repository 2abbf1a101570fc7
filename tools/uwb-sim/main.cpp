// uwb-sim: a UWB positioning server that answers the position query with moving tag cards,
// and misbehaves on request, for trying and testing the channel plug-in.
#include <CLI/CLI.hpp>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answer_file.hpp"
#include "card_ids.hpp"
#include "decimal_option.hpp"
#include "front_end.hpp"
#include "option_help.hpp"
#include "sim_options.hpp"
#include "simulator.hpp"
#include "uwb_version.h"

namespace {

using namespace uwb_sim;

// "CODE:PROB", e.g. 503:0.25.
bool parse_fail_status(const std::string &text, int &code, double &probability) {
    // The %n stores how many characters were read and does not count towards the 2 that sscanf
    // returns. "503:0.25" gives used 8 for a text of 8, while "503:0.25x" gives 8 of 9 and is
    // refused. A NaN probability fails the comparison with 0.0. The outputs may already be
    // overwritten when the answer is false.
    int used = 0;
    if (std::sscanf(text.c_str(), "%d:%lf%n", &code, &probability, &used) != 2) return false;
    return used == static_cast<int>(text.size()) && code >= 100 && code <= 599 && probability >= 0.0 &&
           probability <= 1.0;
}

// Shared by the random faults, so the help shows the same PROB text for each of them.
CLI::Validator probability() {
    return CLI::Range(0.0, 1.0).description("PROB 0-1");
}

// What the command line gives as text, turned into options once CLI11 has checked it.
struct option_texts {
    std::string fail_status;
    std::string card_ids;
    std::string answer_file;
    std::string replay_file;
    // Empty when the option is not given; the recording must then hold exactly one channel.
    std::optional<int> replay_channel;
};

void add_answer_options(CLI::App &app, sim_options &o, option_texts &t) {
    // CLI11 writes straight into the fields of `o` and `t`, so both must outlive the parse. An
    // option has to be added before another can exclude it, which fixes the order here: cards,
    // ids, file.
    auto *cards = app.add_option("--cards", o.cards, "number of tag cards, ids from 101")
                      ->transform(decimal_digits())
                      ->check(CLI::Range(1, static_cast<int>(max_cards)));
    auto *ids = app.add_option("--card-ids", t.card_ids, "the card ids to send, e.g. 101-110,200,-7")
                    ->check(
                        [](const std::string &text) {
                            // The parsed list is thrown away here, since a check can only accept
                            // or refuse. CLI11 takes an empty string as accepted and anything else
                            // as the error text. parse_command_line parses the same text again to
                            // keep the ids.
                            std::vector<std::int32_t> parsed;
                            std::string why;
                            return parse_card_ids(text, parsed, why) ? std::string{} : why;
                        },
                        "LIST")
                    ->excludes(cards);
    // The check only proves that the file exists at parse time; reading it comes later and can
    // still fail.
    auto *file = app.add_option("--answer-file", t.answer_file,
                                "serve the body in FILE, as it stands, for every position answer")
                     ->check(CLI::ExistingFile)
                     ->excludes(cards)
                     ->excludes(ids);
    app.add_flag("--oversize", o.oversize, "add cards until the body is over 150 KiB")
        ->excludes(ids)
        ->excludes(file);
    app.add_option("--quoted-coords", o.quoted_coords_probability,
                   "probability of an answer with x and y as JSON strings (\"x\":\"1.50\")")
        ->check(probability())
        ->excludes(file);
}

void add_fault_options(CLI::App &app, sim_options &o, option_texts &t) {
    app.add_option("--fail-status", t.fail_status, "answer CODE with probability PROB (CODE:PROB)")
        ->check(
            [](const std::string &text) {
                // As with the card ids, the values are dropped and only the verdict counts, so a
                // bad text is reported by CLI11 as a usage error.
                int code = 0;
                double probability = 0;
                return parse_fail_status(text, code, probability)
                           ? std::string{}
                           : "expected CODE:PROB, CODE 100-599, PROB 0-1";
            },
            "CODE:PROB");
    // The upper bound is one hour in milliseconds.
    app.add_option("--delay-ms", o.delay_ms, "wait before each position answer")
        ->transform(decimal_digits())
        ->check(CLI::Range(0, 3600000));
    app.add_option("--close-mid-body", o.close_mid_body_probability,
                   "probability of closing the connection halfway through the body")
        ->check(probability());
    app.add_option("--chunked-half", o.chunked_half_probability,
                   "probability of a chunked answer cut after half of its chunks, without the last chunk")
        ->check(probability());
    app.add_option("--garbage", o.garbage_probability, "probability of a 200 answer whose body is not JSON")
        ->check(probability());
}

void add_options(CLI::App &app, sim_options &o, option_texts &t) {
    app.set_version_flag("--version", "uwb-sim " UWB_VERSION);
    // decimal_digits() runs first, so 08080 means port 8080 and 0x50 is refused. A lone 0 keeps
    // its digit and passes the range.
    app.add_option("--port", o.port, "TCP port; 0 picks a free one")
        ->transform(decimal_digits())
        ->check(CLI::Range(0, 65535));
    app.add_option("--bind", o.bind_address, "IPv4 address to listen on");
    add_answer_options(app, o, t);
    app.add_option("--seed", o.seed, "seed of the card paths and of the random faults")
        ->transform(decimal_digits());
    app.add_option("--width", o.width, "floor width in metres")->check(CLI::PositiveNumber);
    app.add_option("--height", o.height, "floor height in metres")->check(CLI::PositiveNumber);
    app.add_option("--frozen-time", o.frozen_time, "seconds since start used for every answer")
        ->check(CLI::NonNegativeNumber);
    // Sizes run from 1 byte to 1 GiB. Zero is refused, because a chunk size of 0 is how the
    // httplib front recognises a body that goes out with Content-Length.
    app.add_option("--chunked", o.chunk_size, "send bodies chunked, SIZE bytes a chunk")
        ->transform(decimal_digits())
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
    add_fault_options(app, o, t);
    app.add_flag("--http10", o.http10, "answer with an HTTP/1.0 status line and close every connection");
    app.add_flag("--gzip", o.gzip, "gzip position bodies (Content-Encoding: gzip)");
    // Zero is refused here; replay_options uses it for no limit.
    app.add_option("--max-requests", o.max_requests, "exit after answering N position requests")
        ->transform(decimal_digits())
        ->check(CLI::PositiveNumber);
}

// Options that still mean something while a recording is served.
bool kept_by_replay(const CLI::Option *option) {
    // check_name() matches any of an option's names, so one with a short form as well is still
    // found by its long one.
    for (const char *name : {"--help", "--version", "--port", "--bind", "--max-requests"})
        if (option->check_name(name)) return true;
    return false;
}

void add_replay_options(CLI::App &app, sim_options &o, option_texts &t) {
    // Taken before --replay and its companions are added, so the loop below cannot make --replay
    // exclude itself or them. This has to run after add_options(): an option added later would not
    // be refused beside --replay.
    const std::vector<CLI::Option *> before = app.get_options();
    auto *replay = app.add_option("--replay", t.replay_file,
                                  "serve the answers recorded by zebhost --record FILE, byte for byte, one "
                                  "per request; after the last one, 503");
    replay->type_name("FILE");
    for (CLI::Option *other : before)
        if (!kept_by_replay(other)) replay->excludes(other);
    app.add_option("--replay-speed", o.replay_speed,
                   "replay X times as fast as recorded; 0 sends each answer at once (default 1)")
        ->check(CLI::Range(0.0, 1e6))
        ->type_name("X")
        ->needs(replay);
    app.add_flag("--replay-loop", o.replay_loop, "start over after the last recorded answer")->needs(replay);
    // No range is checked here. A number the recording does not hold is refused by
    // choose_channel(), which names the channels it does hold.
    app.add_option("--replay-channel", t.replay_channel,
                   "the channel to replay of a recording that holds several")
        ->transform(decimal_digits())
        ->type_name("N")
        ->needs(replay);
}

// The options to serve with, or the exit status when there is nothing to serve: 0 after
// --help or --version, 2 for a command line that cannot be used.
std::optional<sim_options> parse_command_line(int argc, char **argv, int &status) {
    sim_options o;
    option_texts t;
    CLI::App app{"uwb-sim: a simulated UWB positioning server", "uwb-sim"};
    use_option_help(app);
    add_options(app, o, t);
    add_replay_options(app, o, t);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // exit() prints the help, the version or the error, and returns 0 for the first two. CLI11
        // has a different code for each kind of error; they all become 2.
        status = app.exit(e) == 0 ? 0 : 2;
        return std::nullopt;
    }
    // The result can be ignored here and for the card ids: CLI11 has already run the same parser
    // on the same text as a check.
    if (!t.fail_status.empty()) parse_fail_status(t.fail_status, o.fail_status, o.fail_probability);
    std::string why;
    if (!t.card_ids.empty()) parse_card_ids(t.card_ids, o.card_ids, why);
    if (!t.answer_file.empty()) {
        std::string body;
        if (!read_answer_file(t.answer_file, body, why)) {
            std::fprintf(stderr, "uwb-sim: cannot read --answer-file %s: %s\n", t.answer_file.c_str(),
                         why.c_str());
            status = 2;
            return std::nullopt;
        }
        o.answer_body = std::move(body);
    }
    if (!t.replay_file.empty()) {
        replay_script script;
        // An unreadable or unusable recording ends the program here with status 2, before a port
        // is bound. `why` already names the file.
        if (!read_recording_file(t.replay_file, t.replay_channel, script, why)) {
            std::fprintf(stderr, "uwb-sim: cannot replay %s\n", why.c_str());
            status = 2;
            return std::nullopt;
        }
        // A note is no failure: the recording is served, for instance without its last, cut line.
        // It goes to stderr, leaving stdout to the listening line.
        if (!script.note.empty()) std::fprintf(stderr, "uwb-sim: %s\n", script.note.c_str());
        o.replay = std::move(script);
    }
    return o;
}

// The signals are taken by sigtimedwait in a watcher thread; no handler runs inside the server.
sigset_t exit_signals() {
    // Used both for the mask in main() and for the wait in the watcher. The two must agree: a
    // signal that is waited for but not blocked would take its default action and kill the
    // process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Connections that idle in keep-alive or sleep in --delay-ms may hold the server this long.
constexpr auto shutdown_grace = std::chrono::milliseconds(1500);

// Runs in its own thread beside front.run(). It turns a signal into stop(), then gives run() a
// limited time to return. It ends when `run_done` is set, or ends the whole process itself.
void watch_for_exit(front_end &front, const std::atomic<bool> &run_done) {
    const sigset_t set = exit_signals();
    while (!run_done) {
        // 50 ms in nanoseconds. On a timeout sigtimedwait returns -1, which matches neither
        // signal, so the loop also looks at `run_done` and stop_requested() about 20 times a
        // second.
        const timespec tick{0, 50'000'000};
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) front.stop();
        // The stop may also come from the front itself, once --max-requests is reached; the same
        // time limit then applies.
        if (!front.stop_requested()) continue;
        const auto deadline = std::chrono::steady_clock::now() + shutdown_grace;
        while (!run_done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // run() is still held up by a connection. _exit() ends the process without destructors
        // that could wait for that connection, but it does not flush stdio either, hence the two
        // calls before it. The status is 0, as after an orderly stop.
        if (!run_done) {
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(0);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    int status = 0;
    const std::optional<sim_options> parsed = parse_command_line(argc, argv, status);
    if (!parsed) return status;
    const sim_options &options = *parsed;

    // Blocked before any thread starts, so every server thread inherits the mask.
    const sigset_t set = exit_signals();
    // Signals sent from here on stay pending until the watcher takes them, so one that arrives
    // during start-up is not lost.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    simulator sim(options);
    // A recording takes precedence, and its front gets the script and three options but not the
    // simulator. Otherwise --http10 chooses between the other two.
    const auto front =
        options.replay   ? make_replay_front(*options.replay,
                                             {options.replay_speed, options.replay_loop, options.max_requests})
        : options.http10 ? make_http10_front(sim)
                         : make_httplib_front(sim);
    const int port = front->bind(options.bind_address, options.port);
    if (port <= 0) {
        std::fprintf(stderr, "uwb-sim: cannot listen on %s:%d\n", options.bind_address.c_str(), options.port);
        return 1;
    }
    // This prints the port really bound, which matters with --port 0. The flush is needed because
    // stdout is buffered when it is a pipe, and a script waiting for this line would not see it.
    std::printf("listening on %s:%d\n", options.bind_address.c_str(), port);
    std::fflush(stdout);
    if (options.replay)
        std::fprintf(stderr, "replay: %zu recorded answers of channel %d\n", options.replay->answers.size(),
                     options.replay->channel);

    // The watcher holds references to this flag and to the front, so it must be joined before
    // either goes out of scope.
    std::atomic<bool> run_done{false};
    std::thread watcher(watch_for_exit, std::ref(*front), std::cref(run_done));
    front->run();
    // Set only after run() has returned; it lets the watcher leave its loop, without which join()
    // would wait for the forced exit or for ever.
    run_done = true;
    watcher.join();
    return 0;
}
