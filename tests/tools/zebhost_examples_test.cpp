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
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using uwb_test::child_process;
namespace fs = std::filesystem;

// Every card the examples name.
const char sim_cards[] = "101-108,201-204";

std::vector<fs::path> example_configs() {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(UWB_EXAMPLES_DIR))
        if (e.path().extension() == ".json") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::unique_ptr<child_process> run(std::vector<std::string> argv) {
    auto child = std::make_unique<child_process>(std::move(argv));
    EXPECT_TRUE(child->started()) << child->failure();
    return child;
}

// The replay lab's UWB_SIM= or ZEBHOST= setting for a program of this build.
std::string lab_programs(const std::string &name, const std::string &program) {
    return name + uwb_test::shell_runnable(program);
}

class examples : public ::testing::Test {
protected:
    void SetUp() override {
        sim = run({UWB_SIM_PATH, "--port", "0", "--card-ids", sim_cards});
        std::string line, why;
        const auto port = sim->wait_listening_port(20s, &line, &why);
        ASSERT_TRUE(port.has_value()) << why;
        server = "127.0.0.1:" + std::to_string(*port);
        dir = fs::temp_directory_path() / ("zebhost_examples_test." + std::to_string(getpid()) + "." +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<child_process> sim;
    std::string server;
    fs::path dir;
};

TEST_F(examples, each_passes_check_without_a_warning) {
    const auto configs = example_configs();
    ASSERT_FALSE(configs.empty()) << UWB_EXAMPLES_DIR;
    for (const fs::path &config : configs) {
        SCOPED_TRACE(config.filename().string());
        auto check = run({ZEBHOST_PATH, "--check", "--config", config.string()});
        ASSERT_EQ(check->wait_exit(20s), std::optional<int>(0)) << check->stderr_text();
        EXPECT_NE(check->stdout_text().find("no error, 0 warnings"), std::string::npos)
            << check->stdout_text();
    }
}

TEST_F(examples, each_gets_every_mapped_point_written_by_uwb_sim_through_server) {
    for (const fs::path &config : example_configs()) {
        SCOPED_TRACE(config.filename().string());
        auto host = run({ZEBHOST_PATH, "--config", config.string(), "--server", server, "--once", "--seconds",
                         "20", "--output", "lines"});
        EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->stderr_text();
        EXPECT_NE(host->stderr_text().find("every mapped point was written"), std::string::npos)
            << host->stderr_text();
    }
}

// A recording made against uwb-sim, replayed by the lab script to the same
// configuration, whose server nobody listens on.
TEST_F(examples, the_replay_lab_serves_a_recording_to_its_configuration) {
    const std::string config = std::string(UWB_EXAMPLES_DIR) + "/host-name.json";
    const std::string recording = (dir / "site.ndjson").string();
    auto site = run({ZEBHOST_PATH, "--config", config, "--server", server, "--exchanges", "3", "--seconds",
                     "20", "--record", recording, "--output", "lines"});
    ASSERT_EQ(site->wait_exit(30s), std::optional<int>(0)) << site->stderr_text();
    ASSERT_TRUE(sim->signal_and_wait(SIGTERM, 20s).has_value());

    auto lab =
        run({"/usr/bin/env", lab_programs("UWB_SIM=", UWB_SIM_PATH), lab_programs("ZEBHOST=", ZEBHOST_PATH),
             "REPLAY_SPEED=0", "/bin/sh", std::string(UWB_EXAMPLES_DIR) + "/replay-lab.sh", recording, config,
             "--once", "--seconds", "20", "--monitor"});
    EXPECT_EQ(lab->wait_exit(30s), std::optional<int>(0)) << lab->stderr_text();
    const std::string err = lab->stderr_text();
    EXPECT_NE(err.find("replay-lab: " + recording + " served on 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find("every mapped point was written"), std::string::npos) << err;
    // The site's Host line, not the lab's address.
    EXPECT_NE(err.find("Host: rtls.site.lan:8080\\r\\n"), std::string::npos) << err;
}

TEST_F(examples, the_replay_lab_ends_with_the_reason_for_a_recording_it_cannot_serve) {
    const std::string bad = (dir / "cut.ndjson").string();
    { std::ofstream(bad) << "{\"event\":\"start\"\n"; }
    auto lab =
        run({"/usr/bin/env", lab_programs("UWB_SIM=", UWB_SIM_PATH), lab_programs("ZEBHOST=", ZEBHOST_PATH),
             "/bin/sh", std::string(UWB_EXAMPLES_DIR) + "/replay-lab.sh", bad,
             std::string(UWB_EXAMPLES_DIR) + "/demo.json", "--once"});
    EXPECT_EQ(lab->wait_exit(30s), std::optional<int>(2)) << lab->stderr_text();
    EXPECT_NE(lab->stderr_text().find("uwb-sim: cannot replay"), std::string::npos) << lab->stderr_text();
    EXPECT_EQ(lab->stderr_text().find("instance of plug-in"), std::string::npos) << lab->stderr_text();
}

}  // namespace
