// zebhost under systemd: a stream that JOURNAL_STREAM names gets its lines
// without zebhost's time stamp and with the journal's priority prefix.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "host/zebsys.h"
#include "support/child_process.hpp"
#include "tools/zebhost/console/journal_stream.hpp"

namespace {

using namespace std::chrono_literals;

// JOURNAL_STREAM for the test's scope, restored after.
class journal_variable {
public:
    explicit journal_variable(const std::string &value) {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer that getenv returned.
        if (const char *old = getenv("JOURNAL_STREAM")) old_ = old;
        // Kept apart from old_ so that a variable set to an empty string is not mistaken for one
        // that was not set at all.
        had_ = getenv("JOURNAL_STREAM") != nullptr;
        setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    // Unsets the variable when there was none before, since putting back an empty value would
    // leave it set.
    ~journal_variable() {
        if (had_)
            setenv("JOURNAL_STREAM", old_.c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
    }

private:
    std::string old_;
    bool had_ = false;
};

// Builds the text systemd puts into JOURNAL_STREAM: device and inode in decimal with a colon
// between, such as "14:52311".
std::string stream_id(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class journal_stream : public ::testing::Test {
protected:
    // An ASSERT that fails here skips the test body, but TearDown still runs. The descriptors
    // start at -1 for that case: closing -1 only returns an error.
    void SetUp() override {
        ASSERT_EQ(pipe(ends), 0);
        other = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
    }
    void TearDown() override {
        for (int fd : {ends[0], ends[1], other}) close(fd);
    }
    int ends[2] = {-1, -1};
    int other = -1;
};

TEST_F(journal_stream, is_the_stream_whose_device_and_inode_the_variable_names) {
    const std::string id = stream_id(ends[1]);
    int another[2] = {-1, -1};
    ASSERT_EQ(pipe(another), 0);
    struct named_case {
        std::string value;
        bool journal;
    };
    // Only the exact text of the stream's own id may match; a prefix, a suffix or one differing
    // half must not. In the last case stoull stops at the colon, so "14:52311" turns into
    // "15:52311".
    const named_case cases[] = {
        {id, true},
        {stream_id(other), false},  // the variable came down to a stream redirected
                                    // elsewhere
        {id + "x", false},
        {id + ":1", false},
        {"", false},
        {"journal", false},
        {":" + id, false},
        {stream_id(another[1]), false},  // another pipe: the same device, another inode
        {std::to_string(std::stoull(id) + 1) + id.substr(id.find(':')), false},  // its inode, another device
    };
    for (const named_case &c : cases) {
        // Lives for one pass of the loop, so each case starts from the outer value again.
        journal_variable set(c.value);
        EXPECT_EQ(zebhost::is_journal_stream(ends[1]), c.journal) << "JOURNAL_STREAM=" << c.value;
    }
    for (int fd : another) close(fd);
}

TEST_F(journal_stream, is_no_stream_without_the_variable) {
    // The guard is made first, with a value that would match, so that its destructor restores the
    // outer variable after the unsetenv below.
    journal_variable set(stream_id(ends[1]));
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(zebhost::is_journal_stream(ends[1]));
}

// The digits are syslog severities: 7 debug, 6 informational, 4 warning, 3 error. Severity 5,
// notice, has no log level here.
TEST(journal_priority, follows_the_log_level) {
    EXPECT_STREQ(zebhost::journal_priority(ZEB_LOG_DEBUG), "<7>");
    EXPECT_STREQ(zebhost::journal_priority(ZEB_LOG_INFO), "<6>");
    EXPECT_STREQ(zebhost::journal_priority(ZEB_LOG_WARN), "<4>");
    EXPECT_STREQ(zebhost::journal_priority(ZEB_LOG_ERROR), "<3>");
}

// zebhost --check, through a shell that sets JOURNAL_STREAM to the stderr it
// hands on (as systemd does) or to another file's.
class zebhost_under_systemd : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() /
              ("zebhost_journal_test." + std::to_string(getpid()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        config = (dir / "site.json").string();
        // An attribute the plug-in does not know gives a warning line.
        std::ofstream(config) << R"({"channels": [{"number": 1, "server": "127.0.0.1:9", "device": 1,
            "task": {"id": 1, "name": "uwb1", "attributes": [{"name": "sendperiod", "value": 1}]}}]})";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The shell expands journal_stream itself, so a caller can pass a command substitution. "$0"
    // and "$1" are the two arguments after the script: the program and the configuration. Through
    // exec, zebhost takes the shell's place, and its exit status is the one waited for.
    std::string stderr_of(const std::string &journal_stream) {
        uwb_test::child_process sh(
            {"/bin/sh", "-c", "JOURNAL_STREAM=" + journal_stream + " exec \"$0\" --check --config \"$1\"",
             uwb_test::shell_runnable(ZEBHOST_PATH), config});
        EXPECT_TRUE(sh.started()) << sh.failure();
        EXPECT_EQ(sh.wait_exit(20s), std::optional<int>(0)) << sh.stderr_text();
        return sh.stderr_text();
    }

    std::filesystem::path dir;
    std::string config;
};

TEST_F(zebhost_under_systemd, lines_to_the_journal_carry_the_priority_and_no_time) {
    // The substitution redirects only stdout, so stat's descriptor 2 is the stderr that zebhost
    // inherits. -L follows the /proc link to the stream itself.
    const std::string err = stderr_of("$(stat -L -c %d:%i /proc/self/fd/2)");
    EXPECT_TRUE(std::regex_search(err, std::regex("^<4>WARN  \\S*site.json: .*\"sendperiod\" is not known")))
        << err;
    // The line break in the pattern ties the prefix to the start of a line.
    EXPECT_TRUE(std::regex_search(err, std::regex("\n<6>INFO  chan 1: instance of plug-in"))) << err;
    EXPECT_FALSE(std::regex_search(err, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:)"))) << err;
}

TEST_F(zebhost_under_systemd, lines_to_another_stream_keep_their_time) {
    // A well-formed id, but of another file: having the variable set must not be enough to change
    // the format.
    const std::string err = stderr_of("$(stat -L -c %d:%i /dev/null)");
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\S+ WARN  )")))
        << err;
    EXPECT_EQ(err.find("<4>"), std::string::npos) << err;
}

}  // namespace
