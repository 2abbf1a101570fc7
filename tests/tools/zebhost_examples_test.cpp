// The configurations in examples/ as a user runs them: each passes --check
// without a warning and, pointed at uwb-sim with --server, gets every mapped
// point written; the replay lab serves a recording back to zebhost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using uwb_test::child_process;
namespace fs = std::filesystem;

// Every card the examples name.
const char sim_cards[] = "101-108,201-204";

// Takes the .json files directly inside the folder; subfolders are not entered. A directory
// iterator gives no fixed order, so the sort keeps the order of runs, and of their failures, the
// same on each machine.
std::vector<fs::path> example_configs() {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(UWB_EXAMPLES_DIR))
        if (e.path().extension() == ".json") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The first word of argv is the program itself. The start is checked with EXPECT because gtest's
// fatal ASSERT forms need a function returning void, so a child that did not start is still
// returned and the caller's own wait has to report it.
std::unique_ptr<child_process> run(std::vector<std::string> argv) {
    auto child = std::make_unique<child_process>(std::move(argv));
    EXPECT_TRUE(child->started()) << child->failure();
    return child;
}

// The replay lab's UWB_SIM= or ZEBHOST= setting for a program of this build.
std::string lab_programs(const std::string &name, const std::string &program) {
    // `name` brings its own equals sign: "UWB_SIM=" and a program make one word that /usr/bin/env
    // takes as a setting.
    return name + uwb_test::shell_runnable(program);
}

// Gives each test its own simulator and its own scratch folder, so that tests running side by side
// share neither a port nor a file. The replay lab tests build on it as well.
class examples : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port; the number is known only once the simulator
        // reports it, which is what the wait below is for.
        sim = run({UWB_SIM_PATH, "--port", "0", "--card-ids", sim_cards});
        std::string line, why;
        const auto port = sim->wait_listening_port(20s, &line, &why);
        // A fatal failure in SetUp keeps gtest from running the test body, so no test starts with
        // an empty `server`, and the optional is not read without a value.
        ASSERT_TRUE(port.has_value()) << why;
        server = "127.0.0.1:" + std::to_string(*port);
        dir = fs::temp_directory_path() / ("zebhost_examples_test." + std::to_string(getpid()) + "." +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The name of a parameterised test holds a slash, as in
        // serves_a_recording_to_its_configuration/both_named, so the path can be two levels deep
        // and the parent has to be made too.
        fs::create_directories(dir);
    }
    // Runs before the fixture's members are destroyed, so `sim` is still held here. The simulator
    // was given no path inside `dir`.
    void TearDown() override { fs::remove_all(dir); }

    // Owned by the fixture for the whole test; replay_lab ends the process early, on purpose, once
    // its recording is made.
    std::unique_ptr<child_process> sim;
    std::string server;
    fs::path dir;
};

TEST_F(examples, each_passes_check_without_a_warning) {
    const auto configs = example_configs();
    // Without this a wrong or empty folder would pass, as the loop below would have nothing to
    // check.
    ASSERT_FALSE(configs.empty()) << UWB_EXAMPLES_DIR;
    for (const fs::path &config : configs) {
        SCOPED_TRACE(config.filename().string());
        auto check = run({ZEBHOST_PATH, "--check", "--config", config.string()});
        // Fatal, so the first configuration that fails ends the test. The exit status is not taken
        // as proof that there were no warnings, hence the search for the count in the output.
        ASSERT_EQ(check->wait_exit(20s), std::optional<int>(0)) << check->stderr_text();
        EXPECT_NE(check->stdout_text().find("no error, 0 warnings"), std::string::npos)
            << check->stdout_text();
    }
}

TEST_F(examples, each_gets_every_mapped_point_written_by_uwb_sim_through_server) {
    for (const fs::path &config : example_configs()) {
        SCOPED_TRACE(config.filename().string());
        // The address given with --server stands in for those in the file, so one simulator serves
        // each configuration in turn. zebhost gets 20 seconds for its work and the wait allows 30,
        // which leaves it time to end by itself and say why.
        auto host = run({ZEBHOST_PATH, "--config", config.string(), "--server", server, "--once", "--seconds",
                         "20", "--output", "lines"});
        EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->stderr_text();
        EXPECT_NE(host->stderr_text().find("every mapped point was written"), std::string::npos)
            << host->stderr_text();
    }
}

// A file that cannot be opened gives an empty string and no error, so callers need a check that
// empty text fails, such as the count of simulators in the recipe test.
std::string file_text(const fs::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits at white space only and knows nothing of shell quoting: a quoted argument with a blank in
// it would come out as two words with their quotes still on.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The README's recipe for several-channels.json as it reads: each uwb-sim
// line with its own arguments (on a free port instead of the one it names),
// and the configuration pointed at those ports.
TEST_F(examples, the_several_channels_recipe_runs_without_a_warning) {
    const std::string readme = file_text(fs::path(UWB_EXAMPLES_DIR) / "README.md");
    // Edited in memory only; the file in examples/ stays as it is.
    std::string config = file_text(fs::path(UWB_EXAMPLES_DIR) / "several-channels.json");
    std::vector<std::unique_ptr<child_process>> sims;
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> words = words_of(line);
        // Keeps the lines that start with "uwb-sim --port", indented or not, since splitting drops
        // leading blanks. The size is tested first because words[0] to words[2] are read here and
        // below.
        if (words.size() < 3 || words[0] != "uwb-sim" || words[1] != "--port") continue;
        if (std::find(words.begin(), words.end(), "--replay") != words.end()) continue;
        const std::string named = "127.0.0.1:" + words[2];
        // A port the configuration does not name belongs to another example in the README, so its
        // line is left alone.
        if (config.find(named) == std::string::npos) continue;
        std::vector<std::string> argv{UWB_SIM_PATH, "--port", "0"};
        // The README's arguments start after the port, at index 3, and end before the shell's "&",
        // which means nothing without a shell. A line "uwb-sim --port 9001 --card-ids 101 &" would
        // thus run as "--port 0 --card-ids 101".
        for (std::size_t i = 3; i < words.size() && words[i] != "&"; ++i) argv.push_back(words[i]);
        sims.push_back(run(argv));
        std::string listening, why;
        const auto port = sims.back()->wait_listening_port(20s, &listening, &why);
        ASSERT_TRUE(port.has_value()) << why;
        for (std::size_t at; (at = config.find(named)) != std::string::npos;)
            config.replace(at, named.size(), "127.0.0.1:" + std::to_string(*port));
    }
    // Guards the line matching above: if the README's wording or ports drift from the
    // configuration, the test stops here and does not go on to run zebhost against addresses
    // nobody serves.
    ASSERT_EQ(sims.size(), 2u) << "a uwb-sim line in examples/README.md per channel";
    // The stream that writes this file is a temporary, closed at the end of its statement, so the
    // text is on disk before zebhost opens it.
    const std::string path = (dir / "several-channels.json").string();
    { std::ofstream(path) << config; }

    auto check = run({ZEBHOST_PATH, "--check", "--config", path});
    ASSERT_EQ(check->wait_exit(20s), std::optional<int>(0)) << check->stderr_text();
    EXPECT_NE(check->stdout_text().find("no error, 0 warnings"), std::string::npos) << check->stdout_text();
    // No --server here: the point is that each channel reaches its own simulator through the
    // address in the configuration.
    auto host = run({ZEBHOST_PATH, "--config", path, "--once", "--seconds", "20", "--output", "lines"});
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->stderr_text();
    const std::string err = host->stderr_text();
    EXPECT_NE(err.find("every mapped point was written"), std::string::npos) << err;
    // A run can write each point and still exit with 0 after a warning, so the log is searched for
    // one as well.
    EXPECT_EQ(err.find(" WARN "), std::string::npos) << err;
}

// A recording made against uwb-sim, replayed by the lab script to the same
// configuration, whose server nobody listens on; the lab finds its programs
// as the row says, with PATH holding none of them unless the row puts them there.
struct lab_case {
    // Used as the test's name suffix, so it may hold only letters, digits and underscores.
    const char *name;
    bool zebhost_named;  // ZEBHOST set
    bool uwb_sim_named;  // UWB_SIM set
    bool in_path;        // their folder in PATH
    bool build_tree;     // the script in a tree whose build/default/bin holds them
};

// gtest finds this by argument lookup and prints the row's name in place of the struct's raw
// bytes.
void PrintTo(const lab_case &c, std::ostream *os) {
    *os << c.name;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one `examples` already has.
class replay_lab : public examples, public ::testing::WithParamInterface<lab_case> {};

TEST_P(replay_lab, serves_a_recording_to_its_configuration) {
    const lab_case &c = GetParam();
    const std::string config = std::string(UWB_EXAMPLES_DIR) + "/host-name.json";
    const std::string recording = (dir / "site.ndjson").string();
    auto site = run({ZEBHOST_PATH, "--config", config, "--server", server, "--exchanges", "3", "--seconds",
                     "20", "--record", recording, "--output", "lines"});
    ASSERT_EQ(site->wait_exit(30s), std::optional<int>(0)) << site->stderr_text();
    // With the recording made, the simulator is ended, so what the lab's zebhost reads later
    // cannot come from it. Any exit status will do, as long as it exits in time.
    ASSERT_TRUE(sim->signal_and_wait(SIGTERM, 20s).has_value());

    // The programs as a shell runs them: themselves, or, where the tests run
    // under an emulator, scripts that run them through it, under their names.
    const fs::path programs = dir / "programs";
    fs::create_directories(programs);
    fs::create_symlink(uwb_test::shell_runnable(ZEBHOST_PATH), programs / "zebhost");
    fs::create_symlink(uwb_test::shell_runnable(UWB_SIM_PATH), programs / "uwb-sim");
    std::string script = std::string(UWB_EXAMPLES_DIR) + "/replay-lab.sh";
    // The script is copied, so that its own path lies in the made-up tree: from tree/examples it
    // is one step up to tree, then down to build/default/bin. The other rows run it where it
    // stands in examples/.
    if (c.build_tree) {
        const fs::path bin = dir / "tree/build/default/bin";
        fs::create_directories(bin);
        fs::create_directories(dir / "tree/examples");
        fs::create_symlink(programs / "zebhost", bin / "zebhost");
        fs::create_symlink(programs / "uwb-sim", bin / "uwb-sim");
        fs::copy_file(script, dir / "tree/examples/replay-lab.sh");
        script = (dir / "tree/examples/replay-lab.sh").string();
    }
    std::vector<std::string> argv{"/usr/bin/env", "REPLAY_SPEED=0"};
    // The system folders stay in PATH for the tools the script calls. With in_path the value is
    // "DIR/programs:/usr/bin:/bin", without it just the last two.
    argv.push_back(std::string("PATH=") + (c.in_path ? programs.string() + ":" : "") + "/usr/bin:/bin");
    // Named by the links, so that "beside zebhost" holds under an emulator too.
    if (c.zebhost_named) argv.push_back("ZEBHOST=" + (programs / "zebhost").string());
    // When this is left out but ZEBHOST is set, the script has to find uwb-sim in the same folder,
    // where both links were made.
    if (c.uwb_sim_named) argv.push_back("UWB_SIM=" + (programs / "uwb-sim").string());
    // env reads NAME=value words as settings up to the first word that is not one, so the command,
    // from /bin/sh on, has to be added after them all.
    for (const std::string &a : {std::string("/bin/sh"), script, recording, config, std::string("--once"),
                                 std::string("--seconds"), std::string("20"), std::string("--monitor")})
        argv.push_back(a);
    auto lab = run(argv);
    EXPECT_EQ(lab->wait_exit(30s), std::optional<int>(0)) << lab->stderr_text();
    const std::string err = lab->stderr_text();
    // The text looked for stops at the colon, as the port can differ from run to run.
    EXPECT_NE(err.find("replay-lab: " + recording + " served on 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find("every mapped point was written"), std::string::npos) << err;
    // The site's Host line, not the lab's address.
    EXPECT_NE(err.find("Host: rtls.site.lan:8080\\r\\n"), std::string::npos) << err;
}

// Each row leaves open a single way to find the programs, so a broken way is not hidden by another
// that works.
INSTANTIATE_TEST_SUITE_P(
    found, replay_lab,
    ::testing::Values(lab_case{"both_named", true, true, false, false},
                      lab_case{"uwb_sim_beside_the_zebhost_named", true, false, false, false},
                      lab_case{"both_in_path", false, false, true, false},
                      lab_case{"both_in_the_build_tree_up_from_the_script", false, false, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// What the lab says of itself: its usage names the variables it reads.
struct usage_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;  // else on stderr
};

void PrintTo(const usage_case &c, std::ostream *os) {
    *os << c.name;
}

// Needs no simulator or scratch folder, so it does not build on `examples`.
class replay_lab_usage : public ::testing::TestWithParam<usage_case> {};

TEST_P(replay_lab_usage, names_its_arguments_and_variables) {
    const usage_case &c = GetParam();
    std::vector<std::string> argv{"/bin/sh", std::string(UWB_EXAMPLES_DIR) + "/replay-lab.sh"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto lab = run(argv);
    EXPECT_EQ(lab->wait_exit(10s), std::optional<int>(c.status)) << lab->stderr_text();
    const std::string said = c.on_stdout ? lab->stdout_text() : lab->stderr_text();
    // The other stream has to stay empty, so that asked-for help can be piped and a usage error
    // does not mix with output.
    EXPECT_EQ((c.on_stdout ? lab->stderr_text() : lab->stdout_text()), "");
    for (const char *word : {"RECORDING CONFIG", "REPLAY_SPEED", "ZEBHOST", "UWB_SIM"})
        EXPECT_NE(said.find(word), std::string::npos) << word << " in:\n" << said;
}

INSTANTIATE_TEST_SUITE_P(asked, replay_lab_usage,
                         ::testing::Values(usage_case{"dash_h_on_stdout", {"-h"}, 0, true},
                                           usage_case{"dash_dash_help_on_stdout", {"--help"}, 0, true},
                                           usage_case{
                                               "one_argument_short_on_stderr", {"site.ndjson"}, 2, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A program the lab cannot find ends it at once with what to set.
struct missing_case {
    const char *name;
    std::vector<std::string> env;
    std::string said;
};

void PrintTo(const missing_case &c, std::ostream *os) {
    *os << c.name;
}

class replay_lab_missing : public ::testing::TestWithParam<missing_case> {};

// Neither site.ndjson nor site.json is created here: the message awaited is about the program, so
// the script has to look for its programs before it complains of these files.
TEST_P(replay_lab_missing, ends_with_status_2_and_what_to_set) {
    const missing_case &c = GetParam();
    // Away from the source tree, where no build tree stands above the script.
    const fs::path alone =
        fs::temp_directory_path() / ("replay_lab_missing." + std::to_string(getpid()) + "." +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(alone);
    fs::copy_file(std::string(UWB_EXAMPLES_DIR) + "/replay-lab.sh", alone / "replay-lab.sh");
    std::vector<std::string> argv{"/usr/bin/env", "PATH=/usr/bin:/bin"};
    // The row's settings go between PATH and /bin/sh, the only place where env reads them as
    // settings.
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    for (const std::string &a : {std::string("/bin/sh"), (alone / "replay-lab.sh").string(),
                                 std::string("site.ndjson"), std::string("site.json")})
        argv.push_back(a);
    auto lab = run(argv);
    EXPECT_EQ(lab->wait_exit(10s), std::optional<int>(2)) << lab->stderr_text();
    EXPECT_NE(lab->stderr_text().find(c.said), std::string::npos) << lab->stderr_text();
    // The checks above are EXPECTs, which do not return, so the folder is removed after a failed
    // check too.
    fs::remove_all(alone);
}

// The last row names the zebhost of this build, so that the search gets past it and fails on
// uwb-sim. Its text is joined at compile time, which needs ZEBHOST_PATH to be a string literal.
INSTANTIATE_TEST_SUITE_P(
    programs, replay_lab_missing,
    ::testing::Values(missing_case{"no_zebhost_anywhere", {}, "replay-lab: cannot find zebhost: set ZEBHOST"},
                      missing_case{"a_zebhost_named_that_is_not_there",
                                   {"ZEBHOST=/nowhere/zebhost"},
                                   "replay-lab: cannot find zebhost at /nowhere/zebhost: set ZEBHOST"},
                      missing_case{"a_uwb_sim_named_that_is_not_there",
                                   {"ZEBHOST=" ZEBHOST_PATH, "UWB_SIM=/nowhere/uwb-sim"},
                                   "replay-lab: cannot find uwb-sim at /nowhere/uwb-sim: set UWB_SIM"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(examples, the_replay_lab_ends_with_the_reason_for_a_recording_it_cannot_serve) {
    // One JSON object that is never closed, so the recording has no complete first event.
    const std::string bad = (dir / "cut.ndjson").string();
    { std::ofstream(bad) << "{\"event\":\"start\"\n"; }
    auto lab =
        run({"/usr/bin/env", lab_programs("UWB_SIM=", UWB_SIM_PATH), lab_programs("ZEBHOST=", ZEBHOST_PATH),
             "/bin/sh", std::string(UWB_EXAMPLES_DIR) + "/replay-lab.sh", bad,
             std::string(UWB_EXAMPLES_DIR) + "/demo.json", "--once"});
    EXPECT_EQ(lab->wait_exit(30s), std::optional<int>(2)) << lab->stderr_text();
    // The reason comes from uwb-sim itself, so the script has to let its error output through as
    // well as end with status 2.
    EXPECT_NE(lab->stderr_text().find("uwb-sim: cannot replay"), std::string::npos) << lab->stderr_text();
    EXPECT_EQ(lab->stderr_text().find("instance of plug-in"), std::string::npos) << lab->stderr_text();
}

}  // namespace
