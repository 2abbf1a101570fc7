// A site's traffic brought back to the lab: zebhost records a session
// against uwb-sim with faults, uwb-sim replays the recording to a second
// zebhost of the same configuration, and both end with the same points and
// the same problems; the recording plain and compressed alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "support/gunzipped.hpp"
#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using uwb_sim_test::sim_process;

// Both runs get this as --exchanges, so the session and its replay have the same length; it is
// also the least number of delivered answers the recording must hold.
constexpr int exchanges = 12;
constexpr int mapped_cards = 4;  // the server sends 3: card 104 goes missing

// Writes <name>.json into `dir`, runs zebhost on it until it exits and returns the dump's one
// channel. `log` is filled only after the exit, so it keeps its old content when the configuration
// cannot be written or zebhost does not start.
std::optional<dumped_channel> run_zebhost(const temp_dir &dir, const std::string &name, int port,
                                          std::vector<std::string> args, std::string *log) {
    const std::string config = dir.file(name + ".json");
    if (!write_file(config, setup_for_cards(port, mapped_cards).json())) return std::nullopt;
    args.insert(args.end(), {"--exchanges", std::to_string(exchanges), "--seconds", "120", "--dump", "json"});
    child_process host(zebhost_command(config, args));
    if (!host.started()) return std::nullopt;
    // The wait is longer than the 120 seconds given as --seconds, so zebhost can reach its own
    // limit and still dump.
    const auto status = host.wait_exit(patience + 120s);
    *log = host.stderr_text();
    // Card 104 never comes: the verdict fails the run, and it dumps all the same.
    if (status != 1) return std::nullopt;
    std::string why;
    const auto dump = parse_dump(host.stdout_text(), &why);
    if (!dump || dump->size() != 1) {
        *log += "\n" + why;
        return std::nullopt;
    }
    return (*dump)[0];
}

// A dumped problem cut down to what must match between the runs; other fields, such as `active`,
// stay out of the comparison.
struct problem_count {
    std::string kind;
    long count;
    bool operator==(const problem_count &) const = default;
};

// Keeps the dump's order, and vectors compare element by element, so both runs must list the same
// kinds in the same order.
std::vector<problem_count> counts_of(const dumped_channel &c) {
    std::vector<problem_count> out;
    for (const dumped_problem &p : c.problems) out.push_back({p.kind, p.count});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `problem_count`. A failed comparison then prints entries such as "status_503 x3".
void PrintTo(const problem_count &p, std::ostream *os) {
    *os << p.kind << " x" << p.count;
}

std::vector<std::string> lines_of(const std::string &text, std::string_view holding) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(holding) != std::string::npos) out.push_back(line);
    return out;
}

// The recording's lines, through zlib's own reader where it is compressed:
// as far as they go, whether the file was cut or not.
std::string recorded_text(const std::string &path) {
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return read_file(path);
    return uwb_test::gunzipped(path);
}

// The file a session is recorded to: plain lines, or gzip-compressed.
class record_replay : public ::testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(forms, record_replay, ::testing::Values("site.ndjson", "site.ndjson.gz"),
                         [](const auto &info) {
                             return std::string(std::string_view(info.param).ends_with(".gz") ? "gzip"
                                                                                              : "plain");
                         });

TEST_P(record_replay, a_session_with_faults_replays_to_the_same_points_and_problems) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string recording = dir.file(GetParam());

    // The delay keeps the answer to the closing round's request out of the
    // recording, so that both runs stop at the same answer.
    sim_process site({"--cards", "3", "--frozen-time", "10", "--seed", "11", "--fail-status", "503:0.2",
                      "--close-mid-body", "0.2", "--delay-ms", "20"});
    ASSERT_TRUE(site.ready()) << site.failure();
    std::string site_log;
    const auto recorded = run_zebhost(dir, "site", site.port(), {"--record", recording}, &site_log);
    ASSERT_TRUE(recorded) << site_log;

    struct stat st {};
    ASSERT_EQ(::stat(recording.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 007, 0u) << "no access for others: it holds the site's data";
    const std::string text = recorded_text(recording);
    EXPECT_GE(count_of(text, "\"delivered\":true"), static_cast<std::size_t>(exchanges));
    EXPECT_GE(count_of(text, "\"delivered\":false"), 1u) << "the session holds 503 answers";
    EXPECT_GE(count_of(text, "\"by\":\"server\""), 1u) << "and answers cut by the server";

    sim_process lab({"--replay", recording, "--replay-speed", "0"});
    ASSERT_TRUE(lab.ready()) << lab.failure();
    std::string lab_log;
    const auto replayed = run_zebhost(dir, "lab", lab.port(), {}, &lab_log);
    ASSERT_TRUE(replayed) << lab_log;

    EXPECT_EQ(replayed->answers, recorded->answers);
    ASSERT_EQ(replayed->points.size(), recorded->points.size());
    for (std::size_t i = 0; i < recorded->points.size(); ++i) {
        const dumped_point &a = recorded->points[i], &b = replayed->points[i];
        EXPECT_EQ(b.appno, a.appno);
        EXPECT_EQ(b.value, a.value) << "point " << a.appno;
        EXPECT_EQ(b.writes, a.writes) << "point " << a.appno;
    }
    ASSERT_EQ(replayed->status.size(), recorded->status.size());
    EXPECT_EQ(replayed->status[0].value, recorded->status[0].value);
    const auto kinds = counts_of(*recorded);
    EXPECT_EQ(counts_of(*replayed), kinds) << "site:\n" << site_log << "\nlab:\n" << lab_log;
    for (const char *fault : {"status_503", "closed_mid_answer", "missing_cards"})
        EXPECT_TRUE(
            std::any_of(kinds.begin(), kinds.end(), [&](const problem_count &p) { return p.kind == fault; }))
            << fault << " in the recorded session";

    // The replay served the site's answers as they came, cuts included.
    const std::string served = lab.log_text();
    EXPECT_EQ(lines_of(served, "fault=replay-close").size(), lines_of(text, "\"by\":\"server\"").size())
        << served;
    EXPECT_EQ(lines_of(served, "replay-ended").size(), 0u) << "the lab zebhost stopped where the site's did";
}

TEST(record_replay, zebhost_refuses_to_record_over_an_existing_file) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string recording = dir.file("site.ndjson");
    ASSERT_TRUE(write_file(recording, "yesterday\n"));
    ASSERT_TRUE(write_file(dir.file("c.json"), setup_for_cards(1, 1).json()));
    child_process host(zebhost_command(dir.file("c.json"), {"--record", recording, "--seconds", "5"}));
    ASSERT_TRUE(host.started()) << host.failure();
    // Status 2 tells the refusal from the 1 that a run with a failed verdict ends with.
    EXPECT_EQ(host.wait_exit(patience), 2);
    EXPECT_NE(host.stderr_text().find("a recording is never written over"), std::string::npos)
        << host.stderr_text();
    // Comparing the whole content catches both a truncated file and lines appended to it.
    EXPECT_EQ(read_file(recording), "yesterday\n");
}

// Killed before its first second's lines went out, a recording still holds
// its start line, whole.
TEST_P(record_replay, a_recording_killed_at_once_holds_its_start_line) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string recording = dir.file(GetParam());
    const refused_port nobody;
    ASSERT_GT(nobody.port(), 0);
    ASSERT_TRUE(write_file(dir.file("c.json"), setup_for_cards(nobody.port(), 1).json()));
    child_process host(zebhost_command(dir.file("c.json"), {"--record", recording, "--seconds", "600"}));
    ASSERT_TRUE(host.started()) << host.failure();
    ASSERT_TRUE(host.wait_for_stderr("cannot connect", patience)) << host.stderr_text();
    ASSERT_TRUE(host.send_signal(SIGKILL));
    host.wait_exit(patience);
    const std::string text = recorded_text(recording);
    ASSERT_FALSE(text.empty()) << "the recording is empty";
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_NE(text.substr(0, text.find('\n')).find("\"event\":\"start\""), std::string::npos) << text;
    // Read by the report, a compressed recording cut so says so; a plain one
    // cannot tell.
    child_process report({zebhost_path, "report", recording, "--json", "-o", dir.file("report.json")});
    // Nothing answered: the report is written, and the site fails.
    EXPECT_EQ(report.wait_exit(patience), 1) << report.stderr_text();
    EXPECT_NE(report.stderr_text().find("written: the site fails"), std::string::npos)
        << report.stderr_text();
    EXPECT_EQ(report.stderr_text().find("ends before its end mark") != std::string::npos,
              std::string_view(GetParam()).ends_with(".gz"))
        << report.stderr_text();
}

}  // namespace
}  // namespace e2e
