// zebhost as a process: it loads the real plug-in, talks over loopback TCP
// to a tiny HTTP responder made here, and reports through its exit status,
// stdout and stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/canned_server.hpp"
#include "support/child_process.hpp"
#include "support/etc_hosts.hpp"
#include "support/loopback_address.hpp"
#include "uwb_version.h"

namespace {

using namespace std::chrono_literals;
using uwb_test::canned_server;
using uwb_test::child_process;

// Channel `number`, on the device and task of that number, asking once a
// second: card 101 on points 10 (x) and 11 (y), card 102 on point 12, a
// point without appno, and status point 1.
std::string channel_json(int number, const std::string &server) {
    // The number is spliced in four times and the server twice, so channel_json(2, "b.site:80")
    // gives number 2, device 2, task id 2 and name "uwb2", with b.site:80 as both the channel's
    // server and the task's host attribute. The server text goes in without JSON escaping; tests
    // that want a line break in it pass the JSON escape themselves.
    const std::string n = std::to_string(number);
    // Tests edit this text by searching for exact pieces such as "value": 1}, "card": 102, "axis":
    // 2 and "uwb1" and replacing them by length. A changed space or order here makes find return
    // npos, and replace then throws std::out_of_range. SendPeriod must stay the first attribute,
    // because CommStateYxNo ends in the same "value": 1}.
    return R"({"number": )" + n + R"(, "server": ")" + server + R"(", "device": )" + n + R"(,
  "task": {"id": )" +
           n + R"(, "name": "uwb)" + n + R"(", "attributes": [
    {"name": "SendPeriod", "value": 1}, {"name": "host", "value": ")" +
           server + R"("},
    {"name": "CommStateYxNo", "value": 1}]},
  "telemetry": [{"no": 1, "appno": 10, "card": 101, "axis": 1}, {"no": 2, "appno": 11, "card": 101, "axis": 2},
                {"no": 3, "appno": 12, "card": 102, "axis": 1}, {"no": 4, "card": 101, "axis": 1}],
  "status": [{"appno": 1}]})";
}

// extra_top lands directly after the opening brace, so a caller passes whole members with a
// trailing comma, such as "plugin": "/x.so", followed by a space. Left empty, the configuration
// holds loop_ms and channel 1 alone.
std::string channel_config(const std::string &server, const std::string &extra_top = "") {
    return "{" + extra_top + R"("loop_ms": 5, "channels": [)" + channel_json(1, server) + "]}";
}

// A loopback address that nothing listens on.
std::string closed_address() {
    // The socket is bound but never put into listening state: the bind makes the kernel choose a
    // free port, and after the close a connect to that port is refused. Another call may give
    // another port, so a test that needs the same address twice keeps it in a variable.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // sin_port stays 0 from the zero-initialised struct, which asks bind for a free port.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    // getsockname reads the size of the buffer from len and writes the used size back, so it must
    // be set before the call.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    ::close(fd);
    // The port comes back in network byte order and has to be turned round before it is printed.
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// Fixture for the tests that run the program. It owns a folder per test for the configuration and
// recordings, and start and start_against build the command line from the back forwards:
// start_against puts --config and the path before the caller's options, then start puts the
// program before those. With --exchanges 1 the child gets the program, --config, the path,
// --exchanges, 1.
class zebhost_process : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        // The process id keeps two runs of this test program apart and the test's name keeps tests
        // within one run apart, so they can go in parallel without sharing config.json.
        dir = std::filesystem::temp_directory_path() /
              (std::string("zebhost_process_test.") + std::to_string(::getpid()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The name of a parameterised test holds a slash, as in
        // exits_2_with_one_clear_line/missing_file, so the path can be two levels deep.
        // create_directories makes both; create_directory would fail on the absent parent.
        std::filesystem::create_directories(dir);
    }
    // gtest calls this after the test body has returned, when the body's local children and
    // servers are already destroyed.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A second call with the same name replaces the file's content under the same path. The hangup
    // tests rely on this: the running zebhost was given that path and finds the new text there.
    std::string write_config(const std::string &text, const std::string &name = "config.json") {
        const std::string path = (dir / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // file is complete before the path is handed to a child.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // zebhost on the server's address with a send period of 1 s.
    std::unique_ptr<child_process> start_against(const canned_server &server, std::vector<std::string> args) {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one. The same holds in start.
        EXPECT_TRUE(server.ok());
        args.insert(args.begin(), {"--config", write_config(channel_config(server.address()))});
        return start(std::move(args));
    }

    // The child is returned even when it did not start, with the failure recorded in the test, so
    // a caller gets a non-null pointer either way. It is static because it uses nothing of the
    // fixture: the arguments alone decide the run.
    static std::unique_ptr<child_process> start(std::vector<std::string> args) {
        args.insert(args.begin(), ZEBHOST_PATH);
        auto child = std::make_unique<child_process>(args);
        EXPECT_TRUE(child->started()) << child->failure();
        return child;
    }
};

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A wall-clock time as zebhost writes it: RFC 3339, milliseconds, the UTC offset with a colon.
const std::string iso_time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

// getline drops the line break and yields no empty last line for text that ends in one: "a\nb\n"
// gives two lines and "" gives none. Tests that compare the number of lines depend on this.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The search goes on one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
std::size_t count_in(const std::string &text, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// cJSON returns null for a missing key and also for a null item, so lookups can be nested. Reading
// ->valueint from the result needs the key to be there. cJSON_IsNull is false for a null pointer,
// so a check with it tells a key whose value is JSON null from a key that is absent.
const cJSON *at(const cJSON *item, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(item, key);
}

TEST_F(zebhost_process, one_exchange_with_a_dump_shows_the_points_and_status) {
    // With default options the responder gives card 101 with x 12.5 and y 0.1 and no other card.
    // The figures expected here and in the tests on output lines come from that default answer.
    canned_server server({});
    // --seconds 10 ends the run when no answer comes, and the wait of 20 s is longer, so a run
    // that fails this way still reports its own status and stderr instead of timing out in the
    // test.
    auto zebhost = start_against(server, {"--exchanges", "1", "--seconds", "10", "--dump", "json"});

    // Card 102 never comes: the run fails its verdict, and dumps all the same.
    ASSERT_EQ(zebhost->wait_exit(20s), 1) << zebhost->stderr_text();
    // Three points count, not four, since the one without appno is not mapped. Card 101 fills x
    // and y, which leaves the single point of card 102.
    EXPECT_NE(zebhost->stderr_text().find("ERROR chan 1: 1 of 3 points never written: card 102 (x)"),
              std::string::npos)
        << zebhost->stderr_text();
    const std::string out = zebhost->stdout_text();
    // cJSON_Parse gives null for text that is not valid JSON, which the assertion below catches;
    // otherwise the tree is freed at the end of the test. The items taken from it are borrowed and
    // must not outlive dump.
    json_ptr dump(cJSON_Parse(out.c_str()), cJSON_Delete);
    ASSERT_TRUE(dump) << "stdout is no JSON: " << out;

    const cJSON *channels = at(dump.get(), "channels");
    ASSERT_EQ(cJSON_GetArraySize(channels), 1);
    const cJSON *chan = cJSON_GetArrayItem(channels, 0);
    EXPECT_EQ(at(chan, "number")->valueint, 1);
    EXPECT_EQ(at(chan, "answers")->valueint, 1);

    const cJSON *points = at(chan, "points");
    // The dump lists the points in the order of the configuration and includes the unmapped one,
    // so there are four here against three in the verdict. Index 3 is the point without appno.
    ASSERT_EQ(cJSON_GetArraySize(points), 4);
    const cJSON *x = cJSON_GetArrayItem(points, 0);
    EXPECT_EQ(at(x, "appno")->valueint, 10);
    EXPECT_EQ(at(x, "card")->valueint, 101);
    EXPECT_EQ(at(x, "axis")->valueint, 1);
    // 12.5 has an exact binary form, so it can be compared as a double without rounding.
    EXPECT_EQ(at(x, "value")->valuedouble, 12.5);
    EXPECT_EQ(at(x, "writes")->valueint, 1);
    const cJSON *y = cJSON_GetArrayItem(points, 1);
    // 0.1 has no exact binary form: the float nearest to it, widened to double, is about
    // 0.10000000149. Casting back to float before the comparison accepts any printed value with
    // enough digits to recover that float.
    EXPECT_EQ(static_cast<float>(at(y, "value")->valuedouble), 0.1f)
        << "does not read back as the same float";
    const cJSON *unwritten = cJSON_GetArrayItem(points, 2);
    // A point that got no value shows null and not 0, so it can't be taken for a measured
    // coordinate of 0.
    EXPECT_TRUE(cJSON_IsNull(at(unwritten, "value")));
    EXPECT_EQ(at(unwritten, "writes")->valueint, 0);
    EXPECT_TRUE(cJSON_IsNull(at(cJSON_GetArrayItem(points, 3), "appno")));

    const cJSON *status = cJSON_GetArrayItem(at(chan, "status"), 0);
    EXPECT_EQ(at(status, "appno")->valueint, 1);
    EXPECT_EQ(at(status, "value")->valueint, 0) << "the link was up: the status point shows normal";
}

TEST_F(zebhost_process, each_channel_answers_into_its_own_points_and_exchanges_count_over_all) {
    canned_server::options other;
    // This answer covers both cards, so channel 2 gets its three mapped points. Its values differ
    // from the default answer's 12.5 and 0.1, which would show up an answer written to the wrong
    // channel, and 7, -2.25 and 3 compare exactly as doubles.
    other.body = R"({"result":[{"card_id":101,"x":7,"y":-2.25},{"card_id":102,"x":3,"y":4}]})";
    canned_server first({}), second(other);
    ASSERT_TRUE(first.ok() && second.ok());
    const std::string config =
        write_config(R"({"loop_ms": 5, "channels": [)" + channel_json(1, first.address()) + ", " +
                     channel_json(2, second.address()) + "]}");
    // The 2 is a total over both channels: the run ends after one answer from each, which the two
    // checks for answers equal to 1 confirm below.
    auto zebhost = start({"--config", config, "--exchanges", "2", "--seconds", "10", "--dump", "json"});

    // Channel 1 never gets card 102, channel 2 gets every card: one reason line.
    ASSERT_EQ(zebhost->wait_exit(20s), 1) << zebhost->stderr_text();
    EXPECT_EQ(count_in(zebhost->stderr_text(), " ERROR chan "), 1u) << zebhost->stderr_text();
    json_ptr dump(cJSON_Parse(zebhost->stdout_text().c_str()), cJSON_Delete);
    ASSERT_TRUE(dump) << zebhost->stdout_text();
    const cJSON *channels = at(dump.get(), "channels");
    ASSERT_EQ(cJSON_GetArraySize(channels), 2);
    // One request a second each: the two answers are one per channel.
    const cJSON *one = cJSON_GetArrayItem(channels, 0), *two = cJSON_GetArrayItem(channels, 1);
    EXPECT_EQ(at(one, "number")->valueint, 1);
    EXPECT_EQ(at(one, "answers")->valueint, 1);
    EXPECT_EQ(at(two, "number")->valueint, 2);
    EXPECT_EQ(at(two, "answers")->valueint, 1);
    const cJSON *one_points = at(one, "points"), *two_points = at(two, "points");
    EXPECT_EQ(at(cJSON_GetArrayItem(one_points, 0), "value")->valuedouble, 12.5);
    EXPECT_TRUE(cJSON_IsNull(at(cJSON_GetArrayItem(one_points, 2), "value")));
    EXPECT_EQ(at(cJSON_GetArrayItem(two_points, 0), "value")->valuedouble, 7);
    EXPECT_EQ(at(cJSON_GetArrayItem(two_points, 1), "value")->valuedouble, -2.25);
    EXPECT_EQ(at(cJSON_GetArrayItem(two_points, 2), "value")->valuedouble, 3);
}

TEST_F(zebhost_process, a_server_that_closes_after_each_answer_is_reconnected_and_the_instance_reset) {
    canned_server::options opts;
    // Closing after each answer means the second exchange can't use the first connection, so two
    // answers need at least two connects.
    opts.close_after_answer = true;
    canned_server server(opts);
    auto zebhost = start_against(server, {"--exchanges", "2", "--seconds", "10", "--monitor"});

    // Card 102 never comes, so the verdict fails; the exchanges are what counts here.
    ASSERT_EQ(zebhost->wait_exit(20s), 1) << zebhost->stderr_text();
    // A lower bound, because one more connect may happen between the second answer and the end of
    // the run.
    EXPECT_GE(server.connections(), 2);
    // Without a terminal and without --dump: one line per answer, its time in front.
    const auto out = lines_of(zebhost->stdout_text());
    // The exact count shows that --monitor leaves stdout alone: the tx and rx lines are looked for
    // on stderr further down.
    ASSERT_EQ(out.size(), 2u) << zebhost->stdout_text();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(std::regex_match(
            out[i], std::regex(iso_time + " chan 1 answer " + std::to_string(i + 1) +
                               ": 1 card, 1 mapped, 2 points written; 101 x=12\\.5 y=0\\.1")))
            << out[i];
    const std::string err = zebhost->stderr_text();
    // Every log line starts with its time and level.
    for (const std::string &line : lines_of(err)) {
        // rfind with position 0 can match at the start of the line alone, so this is a test for a
        // prefix. The summary lines have no time or level, so the format check stops there.
        if (line.rfind("zebhost ran ", 0) == 0) break;  // the summary at exit
        // The level is padded to five characters before the separating space, so INFO and WARN are
        // followed by two spaces and DEBUG and ERROR by one.
        EXPECT_TRUE(std::regex_search(line, std::regex("^" + iso_time + " (DEBUG|INFO |WARN |ERROR) ")))
            << line;
    }
    // uwb1 is the task name from the configuration, followed by the channel number.
    EXPECT_NE(err.find("uwb1,chanNo=1, protocol reset, reason: close."), std::string::npos) << err;
    EXPECT_NE(err.find(" INFO  chan 1 tx 请求实时定位信息 (") /* GBK shown in UTF-8 */, std::string::npos)
        << err;
    // The doubled backslashes look for a literal backslash and letter: the monitor prints CR and
    // LF as escapes, which keeps a whole HTTP message on one log line.
    EXPECT_NE(err.find("bytes): GET /position_sdk/ModularNowInfo/NowInfo/getStaticList HTTP/1.1\\r\\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" INFO  chan 1 rx 接收数据 ("), std::string::npos) << err;
    EXPECT_NE(err.find("\\r\\n\\r\\n{\"result\":[{\"card_id\":101"), std::string::npos) << err;
}

TEST_F(zebhost_process, exchanges_not_reached_within_the_seconds_exit_1) {
    canned_server::options opts;
    // The server takes the request and stays silent, so the run can end by its time limit alone.
    opts.answer = false;
    canned_server server(opts);
    auto zebhost = start_against(server, {"--exchanges", "1", "--seconds", "0.5"});

    EXPECT_EQ(zebhost->wait_exit(10s), 1);
    // Without this check a run that failed to connect would pass as well, since it also exits 1
    // with 0 of 1 answers.
    EXPECT_GE(server.requests(), 1) << "the request never reached the server";
    EXPECT_NE(zebhost->stderr_text().find("0 of 1 answers taken within"), std::string::npos)
        << zebhost->stderr_text();
}

TEST_F(zebhost_process, hangup_takes_the_attributes_again_and_terminate_exits_0) {
    // Nothing needs to answer here. The plug-in logs its settings when it takes the configuration,
    // whether or not the server can be reached.
    const std::string text = channel_config(closed_address());
    const std::string config = write_config(text);
    auto zebhost = start({"--config", config, "--log-level", "debug"});
    // The plug-in's configuration lines, GBK turned into UTF-8.
    ASSERT_TRUE(
        zebhost->wait_for_stderr("uwb1,chanNo=1, httpclient_UWB_m,config,设备(1),SendPeriod = 1 s", 10s))
        << zebhost->stderr_text();

    std::string changed = text;
    // The piece "value": 1} is 11 characters long and its first occurrence belongs to SendPeriod,
    // so the period goes from 1 to 7 and the later CommStateYxNo stays as it was.
    changed.replace(changed.find("\"value\": 1}"), 11, "\"value\": 7}");
    write_config(changed);
    // Sent after the first settings line has been seen, so the file is known to have been read
    // once and the 7 can come from the reload alone.
    ASSERT_TRUE(zebhost->send_signal(SIGHUP));
    EXPECT_TRUE(zebhost->wait_for_stderr("config,设备(1),SendPeriod = 7 s", 10s)) << zebhost->stderr_text();
    // The default action of SIGHUP ends a process, so still running shows that the signal was
    // handled.
    EXPECT_TRUE(zebhost->running()) << "hangup stopped zebhost";

    EXPECT_EQ(zebhost->signal_and_wait(SIGTERM, 10s), 0) << zebhost->stderr_text();
}

// What would need the channel made again is refused whole, attributes with it;
// the run goes on with what it had, and a later reload of attributes alone applies.
TEST_F(zebhost_process, hangup_refuses_a_changed_server_or_map_in_one_line_and_applies_nothing) {
    // Kept in a variable because the refusal message names the old address, and another call of
    // closed_address could return a different port.
    const std::string old_server = closed_address();
    const std::string text = channel_config(old_server);
    const std::string config = write_config(text);
    auto zebhost = start({"--config", config, "--log-level", "debug"});
    ASSERT_TRUE(zebhost->wait_for_stderr("SendPeriod = 1 s", 10s)) << zebhost->stderr_text();

    std::string moved = text;
    // This edit would be accepted by itself. It sits beside the two that are refused so that a
    // partly applied reload would leave a trace: the plug-in would log SendPeriod = 7 s.
    moved.replace(moved.find("\"value\": 1}"), 11, "\"value\": 7}");
    moved.replace(moved.find("\"card\": 102"), 11, "\"card\": 103");
    // The key, colon, space and opening quote make 11 characters, and the address follows. The
    // closing quote is not part of the replaced range and stays in the text. The task's host
    // attribute keeps the old address.
    moved.replace(moved.find("\"server\": \"" + old_server), 11 + old_server.size(),
                  "\"server\": \"127.0.0.1:9");
    write_config(moved);
    ASSERT_TRUE(zebhost->send_signal(SIGHUP));
    ASSERT_TRUE(zebhost->wait_for_stderr(
        "configuration not applied, zebhost runs on as before: it would change chan 1 server " + old_server +
            " to 127.0.0.1:9, chan 1 points; restart zebhost",
        10s))
        << zebhost->stderr_text();

    // Starts again from the first text and not from moved, so server and points equal those of the
    // running channel and the period is the one difference. The value 8 can't be mistaken for the
    // 1 of the start or the 7 of the refused reload.
    std::string attributes_only = text;
    attributes_only.replace(attributes_only.find("\"value\": 1}"), 11, "\"value\": 8}");
    write_config(attributes_only);
    ASSERT_TRUE(zebhost->send_signal(SIGHUP));
    ASSERT_TRUE(zebhost->wait_for_stderr("SendPeriod = 8 s", 10s)) << zebhost->stderr_text();
    // Looked for after the line with 8 has come. By then the refused reload is over and whatever
    // it logged is already in stderr, so an absent 7 means it was not applied.
    EXPECT_EQ(zebhost->stderr_text().find("SendPeriod = 7 s"), std::string::npos)
        << "the refused reload applied its attributes:\n"
        << zebhost->stderr_text();
    EXPECT_EQ(zebhost->signal_and_wait(SIGTERM, 10s), 0) << zebhost->stderr_text();
}

TEST_F(zebhost_process, interrupt_exits_0_and_a_dump_still_comes) {
    // The plug-in named by the configuration rather than found beside zebhost.
    const std::string config =
        write_config(channel_config(closed_address(), "\"plugin\": \"" UWB_PLUGIN_PATH "\", "));
    auto zebhost = start({"--config", config, "--dump", "json"});
    ASSERT_TRUE(zebhost->wait_for_stderr("instance of plug-in version 3.2.6.1.4", 10s))
        << zebhost->stderr_text();
    // After the first pass, which writes the status point; before it the
    // point holds no value at all.
    ASSERT_TRUE(zebhost->wait_for_stderr("cannot connect to ", 10s)) << zebhost->stderr_text();
    // No --exchanges and no --once means no verdict on the points, so a run ended by a signal
    // exits 0 although no answer ever came.
    EXPECT_EQ(zebhost->signal_and_wait(SIGINT, 10s), 0);
    json_ptr dump(cJSON_Parse(zebhost->stdout_text().c_str()), cJSON_Delete);
    ASSERT_TRUE(dump) << zebhost->stdout_text();
    const cJSON *chan = cJSON_GetArrayItem(at(dump.get(), "channels"), 0);
    EXPECT_EQ(at(chan, "answers")->valueint, 0);
    // The status point mirrors the link: 0 for normal, as in the first dump test, and 1 here
    // because the connect was refused.
    EXPECT_EQ(at(cJSON_GetArrayItem(at(chan, "status"), 0), "value")->valueint, 1) << "no link: abnormal";
}

// zebhost refusing to start: exit 2, one line on stderr, nothing on stdout.
struct refusal {
    // Becomes part of the gtest test name, so it must be unique within its table and hold letters,
    // digits and underscores alone. The name fields of the other case tables follow the same rule.
    const char *name;
    std::string config;  // empty: no file is written
    std::vector<std::string> args;
    std::string message;    // what the line starts with; CONFIG stands for the file's path
    // The default is empty, and an empty text is found in any string, so a row that leaves it out
    // passes that check.
    std::string also = "";  // a later part of the line
};

// gtest finds this function by the type of its argument and uses it to print a failing case.
// Without it a struct of this kind is shown as raw bytes. It has to stay in the namespace of the
// struct.
void PrintTo(const refusal &c, std::ostream *os) {
    *os << c.name;
}

// A message that starts with "zebhost: " must be at the start of stderr; a shorter piece such as
// "--dump" may be anywhere in the line. Paths are joined in by the compiler from adjacent string
// literals. The limit for --seconds is 10 * 365 * 86400 = 315360000. 9007199254740993 is 2^53 + 1,
// which a double rounds to 2^53, so it is refused only if the digits are judged before any such
// rounding.
std::vector<refusal> refusals() {
    // A valid configuration, for the rows where the refusal has to come from the command line.
    const std::string ok = channel_config(closed_address());
    return {
        {"bad_server_address",
         channel_config("abc"),
         {},
         "zebhost: CONFIG: channels[0].server: expected \"host:port\", got \"abc\""},
        {"missing_file", "", {}, "zebhost: CONFIG: cannot read: No such file or directory"},
        {"plugin_not_found",
         channel_config(closed_address(), R"("plugin": "/nonexistent/libnone.so", )"),
         {},
         "zebhost: cannot load the plug-in: /nonexistent/libnone.so: cannot open shared object file"},
        {"library_without_entry_points",
         channel_config(closed_address(), "\"plugin\": \"" ZEBSYS_PATH "\", "),
         {},
         "zebhost: cannot load the plug-in: " ZEBSYS_PATH ": ",
         "undefined symbol: zeb_protocol_create"},
        {"dump_format_unknown", ok, {"--dump", "xml"}, "--dump"},
        {"log_level_unknown", ok, {"--log-level", "loud"}, "--log-level"},
        {"exchanges_zero", ok, {"--exchanges", "0"}, "--exchanges"},
        {"seconds_beyond_time_t",
         ok,
         {"--seconds", "1e19", "--exchanges", "5"},
         "zebhost: --seconds: expected seconds above 0 and at most 315360000 (10 years), got 1e19"},
        {"seconds_beyond_10_years", ok, {"--seconds", "315360000.5"}, "got 315360000.5"},
        {"clock_start_beyond_32_bits",
         ok,
         {"--clock-start", "4294967296"},
         "zebhost: --clock-start: expected milliseconds from 0 to 4294967295 (2^32 - 1), got 4294967296"},
        {"clock_start_negative", ok, {"--clock-start", "-1"}, "zebhost: --clock-start"},
        {"seconds_not_a_number", ok, {"--seconds", "nan"}, "at most 315360000 (10 years), got nan"},
        {"seconds_infinite", ok, {"--seconds", "inf"}, "at most 315360000 (10 years), got inf"},
        {"exchanges_beyond_2_to_the_53",
         ok,
         {"--exchanges", "9007199254740993"},
         "zebhost: --exchanges: expected a whole number from 1 to 9007199254740992 (2^53), got "
         "9007199254740993"},
        {"exchanges_beyond_64_bits", ok, {"--exchanges", "99999999999999999999999"}, "(2^53), got 9999"},
        {"text_where_the_plugin_reads_a_number",
         std::string(ok).replace(ok.find("\"value\": 1}"), 11, "\"value\": \"1\"}"),
         {},
         "zebhost: CONFIG: channels[0].task.attributes[0].value: expected an integer: the plug-in reads "
         "SendPeriod as a number, got the text \"1\""},
        {"check_of_a_text_where_the_plugin_reads_a_number",
         std::string(ok).replace(ok.find("\"value\": 1}"), 11, "\"value\": \"1\"}"),
         {"--check"},
         "zebhost: CONFIG: channels[0].task.attributes[0].value: expected an integer"},
        {"check_of_a_library_without_entry_points",
         channel_config(closed_address(), "\"plugin\": \"" ZEBSYS_PATH "\", "),
         {"--check"},
         "zebhost: cannot load the plug-in: " ZEBSYS_PATH ": ",
         "undefined symbol: zeb_protocol_create"},
        {"record_onto_a_file_that_exists",
         ok,
         {"--record", UWB_PLUGIN_PATH},
         "zebhost: cannot record to " UWB_PLUGIN_PATH
         ": File exists (a recording is never written over: name a new file)"},
        {"check_with_once", ok, {"--check", "--once"}, "zebhost: --once excludes --check"},
        {"once_with_exchanges", ok, {"--once", "--exchanges", "1"}, "zebhost: --exchanges excludes --once"},
        {"task_name_gbk_lacks",
         channel_config(closed_address())
             .replace(channel_config(closed_address()).find("\"uwb1\""), 6, "\"uwb\xf0\x9f\x98\x80\""),
         {},
         "zebhost: CONFIG: channels[0].task.name: expected UTF-8 text that GBK can hold, got "
         "\"uwb\xf0\x9f\x98\x80\""},
    };
}

// zebhost_process is already a gtest Test, so the parameter is added through WithParamInterface
// and not TestWithParam, which would bring in Test a second time. The other parameterised fixtures
// in this file are built the same way.
class zebhost_refusal : public zebhost_process, public ::testing::WithParamInterface<refusal> {};

TEST_P(zebhost_refusal, exits_2_with_one_clear_line) {
    const refusal &r = GetParam();
    // For an empty config the path names a file that was not made, which gives the missing_file
    // row its error.
    const std::string config = r.config.empty() ? (dir / "none.json").string() : write_config(r.config);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto zebhost = start(args);

    EXPECT_EQ(zebhost->wait_exit(10s), 2);
    EXPECT_EQ(zebhost->stdout_text(), "");
    std::string message = r.message;
    // The rows are built before a test folder exists, so they carry the word CONFIG and the real
    // path goes in here. The check for npos is needed because rows about options have no such word
    // and replace would throw.
    if (const auto at = message.find("CONFIG"); at != std::string::npos) message.replace(at, 6, config);
    const std::string err = zebhost->stderr_text();
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_NE(err.find(r.also), std::string::npos) << err;
    // A case that gives the line from its start wants it to start there.
    if (message.rfind("zebhost: ", 0) == 0) {
        // Position 0 means that nothing was printed before the message, not even a log line.
        EXPECT_EQ(err.find(message), 0u) << err;
    }
    // The first line break is also the last character, so there is exactly one finished line. An
    // empty stderr would pass as well, since npos equals size() - 1 when the size is 0; the search
    // for the message above rules that out.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
}

// The table is built while gtest registers the tests, before the first test body runs. The lambda
// replaces the numeric suffix, so a case can be picked by name, as in
// cases/zebhost_refusal.exits_2_with_one_clear_line/missing_file.
INSTANTIATE_TEST_SUITE_P(cases, zebhost_refusal, ::testing::ValuesIn(refusals()),
                         [](const auto &info) { return std::string(info.param.name); });

// Each option's last value taken beside its first refused. A command line
// that is taken goes on to read the configuration, which is missing here,
// so nothing runs; one that is refused names its option instead.
struct option_edge {
    const char *name;
    std::vector<std::string> args;
    std::string refused = "";  // part of the refusal; empty: the command line is taken
};

void PrintTo(const option_edge &c, std::ostream *os) {
    *os << c.name;
}

// The rows add the refused text to this prefix. Some add a space as well, so that "0 " or "-1 "
// shows where the echoed value ends; for empty seconds the space follows an empty value.
const std::string seconds_refused =
    "zebhost: --seconds: expected seconds above 0 and at most 315360000 (10 years), got ";
const std::string exchanges_refused =
    "zebhost: --exchanges: expected a whole number from 1 to 9007199254740992 (2^53), got ";
// The rows add the refused address in quotes, as the message prints it.
const std::string server_port_refused =
    "zebhost: --server: expected \"host:port\" with a port from 1 to 65535, got ";

// Limits on length count digits and not the value: --exchanges refuses 17 digits even though they
// spell 9, and --web takes port 00080 but refuses 000080. Options that exclude each other are
// tested as pairs. For these rows too the refusal must come before the missing configuration is
// noticed.
std::vector<option_edge> option_edges() {
    // Round brackets and not braces: the first argument is a count and the second the character,
    // so these are host names just at and just over the limit of 253.
    const std::string name_253(253, 'a'), name_254(254, 'a');
    return {
        {"seconds_of_ten_years_are_taken", {"--seconds", "315360000"}},
        {"seconds_a_thousandth_past_ten_years_are_refused",
         {"--seconds", "315360000.001"},
         seconds_refused + "315360000.001"},
        {"a_microsecond_is_taken", {"--seconds", "0.000001"}},
        {"zero_seconds_are_refused", {"--seconds", "0"}, seconds_refused + "0 "},
        {"negative_seconds_are_refused", {"--seconds", "-1"}, seconds_refused + "-1 "},
        {"seconds_with_a_unit_are_refused", {"--seconds", "10s"}, seconds_refused + "10s "},
        {"empty_seconds_are_refused", {"--seconds", ""}, seconds_refused + " "},
        {"one_exchange_is_taken", {"--exchanges", "1"}},
        {"zero_exchanges_are_refused", {"--exchanges", "0"}, exchanges_refused + "0 "},
        {"exchanges_of_2_to_the_53_are_taken", {"--exchanges", "9007199254740992"}},
        {"exchanges_one_past_2_to_the_53_are_refused",
         {"--exchanges", "9007199254740993"},
         exchanges_refused + "9007199254740993"},
        {"exchanges_in_17_digits_are_refused", {"--exchanges", "00000000000000009"}, exchanges_refused + "0"},
        {"exchanges_with_a_sign_are_refused", {"--exchanges", "+5"}, exchanges_refused + "+5"},
        {"exchanges_with_a_fraction_are_refused", {"--exchanges", "1.5"}, exchanges_refused + "1.5"},
        {"web_port_65535_is_taken", {"--web", "65535"}},
        {"web_port_65536_is_refused",
         {"--web", "65536"},
         "zebhost: --web 65536: expected a port from 0 to 65535 (0 picks a free one)"},
        {"web_port_0_is_taken", {"--web", ":0"}},
        {"web_port_in_five_digits_is_taken", {"--web", "127.0.0.1:00080"}},
        {"web_port_in_six_digits_is_refused",
         {"--web", "127.0.0.1:000080"},
         "zebhost: --web 127.0.0.1:000080: "},
        {"web_on_ipv6_loopback_is_taken", {"--web", "[::1]:0"}},
        {"web_on_a_host_name_is_refused", {"--web", "gateway.local:8080"}, "expected a numeric address"},
        {"metrics_port_65535_is_taken", {"--metrics", "65535"}},
        {"metrics_port_65536_is_refused",
         {"--metrics", "65536"},
         "zebhost: --metrics 65536: expected a port from 0 to 65535"},
        {"web_host_with_web_is_taken", {"--web", "0", "--web-host", "gateway.site"}},
        {"web_host_with_metrics_is_taken", {"--metrics", "0", "--web-host", "gateway.site"}},
        {"web_host_without_web_or_metrics_is_refused",
         {"--web-host", "gateway.site"},
         "zebhost: --web-host names the machine for --web or --metrics, and neither is given"},
        {"web_host_of_253_characters_is_taken", {"--web", "0", "--web-host", name_253}},
        {"web_host_of_254_characters_is_refused",
         {"--web", "0", "--web-host", name_254},
         "a host name has 1 to 253 characters"},
        {"web_host_with_a_port_is_refused",
         {"--web", "0", "--web-host", "gateway:8080"},
         "zebhost: --web-host: \"gateway:8080\": a host name holds letters, digits"},
        {"server_port_65535_is_taken", {"--server", "rtls.site:65535"}},
        {"server_port_65536_is_refused",
         {"--server", "rtls.site:65536"},
         server_port_refused + "\"rtls.site:65536\""},
        {"server_port_1_is_taken", {"--server", "rtls.site:1"}},
        {"server_port_0_is_refused", {"--server", "rtls.site:0"}, server_port_refused + "\"rtls.site:0\""},
        {"server_on_ipv6_in_brackets_is_taken", {"--server", "[::1]:80"}},
        {"server_on_ipv6_without_brackets_is_refused",
         {"--server", "::1:80"},
         "an IPv6 address goes in brackets"},
        {"dump_json_is_taken", {"--dump", "json"}},
        {"dump_xml_is_refused", {"--dump", "xml"}, "--dump: "},
        {"output_table_is_taken", {"--output", "table"}},
        {"output_lines_is_taken", {"--output", "lines"}},
        {"output_ndjson_is_taken", {"--output", "ndjson"}},
        {"output_csv_is_refused", {"--output", "csv"}, "--output: "},
        {"output_with_dump_is_refused",
         {"--output", "lines", "--dump", "json"},
         "zebhost: --dump excludes --output"},
        {"log_level_debug_is_taken", {"--log-level", "debug"}},
        {"log_level_error_is_taken", {"--log-level", "error"}},
        {"log_level_trace_is_refused", {"--log-level", "trace"}, "--log-level: "},
        {"once_with_seconds_is_taken", {"--once", "--seconds", "1"}},
        {"once_with_exchanges_is_refused",
         {"--once", "--exchanges", "1"},
         "zebhost: --exchanges excludes --once"},
        {"record_is_taken", {"--record", "/nonexistent/site.ndjson", "--monitor"}},
        {"check_with_a_log_level_and_a_server_is_taken",
         {"--check", "--log-level", "debug", "--server", "a:1"}},
        {"check_with_exchanges_is_refused",
         {"--check", "--exchanges", "1"},
         "zebhost: --exchanges excludes --check"},
        {"check_with_seconds_is_refused",
         {"--check", "--seconds", "1"},
         "zebhost: --seconds excludes --check"},
        {"check_with_once_is_refused", {"--check", "--once"}, "zebhost: --once excludes --check"},
        {"check_with_dump_is_refused", {"--check", "--dump", "json"}, "zebhost: --dump excludes --check"},
        {"check_with_output_is_refused",
         {"--check", "--output", "lines"},
         "zebhost: --output excludes --check"},
        {"check_with_monitor_is_refused", {"--check", "--monitor"}, "zebhost: --monitor excludes --check"},
        {"check_with_web_is_refused", {"--check", "--web", "0"}, "zebhost: --check excludes --web"},
        {"check_with_record_is_refused",
         {"--check", "--record", "r.ndjson"},
         "zebhost: --check excludes --record"},
        {"check_with_metrics_is_refused",
         {"--check", "--metrics", "0"},
         "zebhost: --check excludes --metrics"},
        {"an_unknown_option_is_refused",
         {"--no-such-option"},
         "zebhost: The following argument was not expected: --no-such-option (zebhost --help lists the "
         "options)"},
    };
}

class zebhost_option_edge : public zebhost_process, public ::testing::WithParamInterface<option_edge> {};

// Taken and refused options both end with status 2, so the status can't tell them apart; the text
// on stderr does. A taken option leads to the complaint about the missing file, a refused one to
// its own message.
TEST_P(zebhost_option_edge, is_taken_or_refused_in_one_line_naming_the_option) {
    const option_edge &c = GetParam();
    // Just a path: no file is written, and that stops the taken cases before they open a port,
    // load the plug-in or create a recording.
    const std::string config = (dir / "none.json").string();
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto zebhost = start(args);
    EXPECT_EQ(zebhost->wait_exit(10s), 2);
    EXPECT_EQ(zebhost->stdout_text(), "");
    const std::string err = zebhost->stderr_text();
    if (c.refused.empty()) {
        // Compared whole and not searched, so a warning or a second line about a taken option
        // would fail the case.
        EXPECT_EQ(err, "zebhost: " + config + ": cannot read: No such file or directory\n");
        return;
    }
    EXPECT_NE(err.find(c.refused), std::string::npos) << err;
    EXPECT_EQ(err.rfind("zebhost: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
}

INSTANTIATE_TEST_SUITE_P(edges, zebhost_option_edge, ::testing::ValuesIn(option_edges()),
                         [](const auto &info) { return std::string(info.param.name); });

// Configuration text made to break zebhost's message: still exit 2 and one
// line, of bounded length, with no control byte a terminal would act on.
struct hostile_config {
    const char *name;
    std::string config;
};

void PrintTo(const hostile_config &c, std::ostream *os) {
    *os << c.name;
}

std::string with_server(const std::string &server) {
    // The text reaches the JSON unescaped on purpose. The C++ literal "\\n" is the JSON escape for
    // a line break, which becomes a real line break once zebhost has parsed the configuration.
    return channel_config(server);
}

std::vector<hostile_config> hostile_configs() {
    // 100000 characters against the 700 allowed for the whole line, so a message that echoed the
    // value in full would fail by a wide margin.
    const std::string huge(100000, 'a');
    return {
        {"server_with_a_forged_line_and_screen_clear", with_server("abc\\nzebhost: forged line\\u001b[2J")},
        {"unknown_key_with_a_line_break",
         channel_config(closed_address(), "\"loop\\nzebhost: forged line\\u001b[2J\": 1, ")},
        {"server_of_100_kb", with_server(huge)},
        {"plugin_of_100_kb", channel_config(closed_address(), "\"plugin\": \"/" + huge + "\", ")},
        {"plugin_with_a_line_break",
         channel_config(closed_address(), "\"plugin\": \"/x\\nzebhost: ok\\r\", ")},
    };
}

class zebhost_hostile_config : public zebhost_process,
                               public ::testing::WithParamInterface<hostile_config> {};

TEST_P(zebhost_hostile_config, gives_one_bounded_line_without_control_bytes) {
    auto zebhost = start({"--config", write_config(GetParam().config)});
    EXPECT_EQ(zebhost->wait_exit(10s), 2);
    const std::string err = zebhost->stderr_text();
    // Has to come first: for an empty text find gives npos and size() - 1 wraps to the same
    // number, so the check for one line would pass on no output at all.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
    EXPECT_EQ(err.rfind("zebhost: ", 0), 0u) << err;
    // The file's path, up to two shown texts, a loader's error and the words.
    EXPECT_LT(err.size(), 700u) << err;
    // Stops before the last character, which is the line's own break. Writing the bound as i + 1 <
    // size avoids a subtraction that would wrap for an empty text.
    for (std::size_t i = 0; i + 1 < err.size(); ++i) {
        // Where char is signed, a byte of a UTF-8 character would be negative and fail the
        // comparison with 0x20. As unsigned it passes, while ESC (0x1b) and DEL (0x7f) are caught.
        const auto b = static_cast<unsigned char>(err[i]);
        EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "control byte " << int(b) << " at " << i << ": " << err;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_hostile_config, ::testing::ValuesIn(hostile_configs()),
                         [](const auto &info) { return std::string(info.param.name); });

// The count --exchanges waits for, as the run's end says it; nothing
// answers, so the run ends at --seconds.
struct exchanges_count {
    const char *name;
    // The text as given on the command line; count is how the run must print it back in decimal.
    std::string text;
    std::string count;
};

void PrintTo(const exchanges_count &c, std::ostream *os) {
    *os << c.name;
}

// Read as octal, "010" would give 8 and "09" would not be a number at all. The last row has 16
// digits, the longest form taken: option_edges refuses 17.
const exchanges_count exchanges_counts[] = {
    {"a_leading_zero_counts_in_decimal_not_octal", "010", "10"},
    {"nine_after_a_leading_zero_is_nine", "09", "9"},
    {"sixteen_digits_with_leading_zeros_are_taken", "0000000000000019", "19"},
};

class zebhost_exchanges_count : public zebhost_process,
                                public ::testing::WithParamInterface<exchanges_count> {};

TEST_P(zebhost_exchanges_count, is_the_number_as_written) {
    // Nothing listens on the address, so no answer comes and the run ends after 0.1 s with a line
    // such as " 0 of 10 answers taken within".
    auto zebhost = start({"--config", write_config(channel_config(closed_address())), "--seconds", "0.1",
                          "--exchanges", GetParam().text});
    EXPECT_EQ(zebhost->wait_exit(10s), 1) << zebhost->stderr_text();
    // The count is enclosed by "of " and " answers", so a run that waited for 100 would not match
    // 10.
    EXPECT_NE(zebhost->stderr_text().find(" 0 of " + GetParam().count + " answers taken within"),
              std::string::npos)
        << zebhost->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(counts, zebhost_exchanges_count, ::testing::ValuesIn(exchanges_counts),
                         [](const auto &info) { return std::string(info.param.name); });

// Two runs, one per option at its limit. In the first the ten years must not keep the run from
// ending after its exchange; in the second the short time limit must end a run whose count can't
// be reached.
TEST_F(zebhost_process, the_largest_seconds_and_exchanges_are_taken) {
    canned_server server({});
    auto zebhost = start_against(server, {"--seconds", "315360000", "--exchanges", "1"});
    // 1, not 0: card 102 never comes. A run that did not end would time out here.
    EXPECT_EQ(zebhost->wait_exit(20s), 1)
        << "the run did not end after its exchange: " << zebhost->stderr_text();

    auto many = start({"--config", write_config(channel_config(closed_address())), "--seconds", "0.2",
                       "--exchanges", "9007199254740992"});
    EXPECT_EQ(many->wait_exit(20s), 1);
    EXPECT_NE(many->stderr_text().find("0 of 9007199254740992 answers taken within"), std::string::npos)
        << many->stderr_text();
}

// The counter's last value before it wraps: the plug-in's first request
// still goes out at once, and the answer comes across the wrap.
TEST_F(zebhost_process, a_clock_started_at_the_last_millisecond_before_the_wrap_is_taken) {
    canned_server server({});
    auto zebhost =
        start_against(server, {"--clock-start", "4294967295", "--exchanges", "1", "--seconds", "10"});
    // 1, not 0: card 102 never comes; 2 would be a refused option.
    EXPECT_EQ(zebhost->wait_exit(20s), 1) << zebhost->stderr_text();
    // Two points written means that the answer was taken after the 32-bit counter went from
    // 4294967295 to 0, and not merely that the request went out.
    EXPECT_NE(zebhost->stderr_text().find("2 of 3 mapped points written"), std::string::npos)
        << zebhost->stderr_text();
}

TEST_F(zebhost_process, a_task_name_in_utf8_reaches_the_plugin_as_gbk_and_is_logged_back) {
    std::string text = channel_config(closed_address());
    // The search includes the quotes, six characters in all, so it hits the value of the name
    // field. The two Chinese characters take three bytes each in UTF-8 and two in GBK, so a
    // conversion missed in either direction would garble the name in the log line.
    text.replace(text.find("\"uwb1\""), 6, "\"定位1\"");
    auto zebhost = start({"--config", write_config(text), "--log-level", "debug"});
    // The plug-in writes its lines in GBK with the task's name in them.
    EXPECT_TRUE(
        zebhost->wait_for_stderr("定位1,chanNo=1, httpclient_UWB_m,config,设备(1),SendPeriod = 1 s", 10s))
        << zebhost->stderr_text();
    EXPECT_EQ(zebhost->signal_and_wait(SIGTERM, 10s), 0);
}

// A server that closes every connection as it accepts it: without a back-off
// zebhost reconnects some fifty times a second and logs each.
TEST_F(zebhost_process, a_server_closing_on_accept_is_retried_with_a_growing_wait_and_summarised) {
    canned_server::options opts;
    opts.close_on_accept = true;
    canned_server server(opts);
    // The time is chosen to fall between the fourth connect at 7 s and the fifth at 15 s, since
    // the waits double: 1, 2, 4, then 8 s.
    auto zebhost = start_against(server, {"--seconds", "10.5"});
    // Neither --exchanges nor --once is given, so the end of the time is a normal end and the
    // status is 0 although no answer came.
    EXPECT_EQ(zebhost->wait_exit(30s), 0);
    // Connects at 0, 1, 3 and 7 s (then 15 s): a slow machine makes fewer.
    EXPECT_GE(server.connections(), 2);
    // Four connects are expected in 10.5 s; five leaves room for one more. A retry without growing
    // waits would go far beyond it.
    EXPECT_LE(server.connections(), 5);
    const std::string err = zebhost->stderr_text();
    // Prefix of the lines about this connection. The address in it keeps other lines that mention
    // a close out of the count.
    const std::string where = "chan 1: " + server.address() + ": ";
    // The server's close is a reset when the request reached it before it
    // closed, unread, and a plain close otherwise: the passes race its
    // accept, so either may come, and each is shown in full once at most.
    std::size_t shown_in_full = 0;
    for (const std::string close : {"closed by the server", "connection lost: Connection reset by peer"}) {
        std::size_t lines = 0, summaries = 0;
        // at moves one character past each hit before the next search, so the loop goes on to the
        // next line with this text and ends when find gives npos.
        for (std::size_t at = 0; (at = err.find(where + close, at)) != std::string::npos; ++at) {
            ++lines;
            const std::size_t end = err.find('\n', at);
            // A line with " in the last " sums up repeats; the others report a close in full. If
            // the last line has no break, end is npos and substr takes what remains.
            if (err.substr(at, end - at).find(" in the last ") != std::string::npos) ++summaries;
        }
        // summaries grows only together with lines, so this unsigned difference can't drop below
        // zero.
        EXPECT_LE(lines - summaries, 1u) << "\"" << close << "\" was shown in full more than once: " << err;
        EXPECT_LE(summaries, 1u) << err;
        shown_in_full += lines - summaries;
    }
    // The loop sets upper limits alone and would accept a run that logged no close, so at least
    // one full line is required here.
    EXPECT_GE(shown_in_full, 1u) << "no close was shown: " << err;
    EXPECT_EQ(err.find(where + "connection closed"), std::string::npos) << err;
}

// A listening socket that nobody accepts on: a connect to it stays in its
// queue, where the test sees it after the child has ended.
class silent_listener {
public:
    // Binds to loopback with port 0, so the kernel picks a free port, and then listens. The kernel
    // completes connects up to the backlog of 8 without an accept. The same object serves as a
    // port that is already taken in the busy port tests.
    silent_listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::listen(fd_, 8);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~silent_listener() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // On a listening socket POLLIN means that a connection waits to be accepted. The timeout of 0
    // makes poll return at once: 1 if there is one, 0 if there is none.
    bool was_connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_;
    // In host byte order, read back after the bind, since the kernel chose it.
    uint16_t port_ = 0;
};

TEST_F(zebhost_process, check_prints_each_channel_and_its_map_and_connects_nowhere) {
    silent_listener server;
    std::string text = channel_config(server.address());
    // The wrong letter case makes the attribute unknown to the plug-in, which has two effects
    // checked below: a warning with a suggestion, and a period of 300 s marked as the default
    // instead of the configured 1 s.
    text.replace(text.find("\"SendPeriod\""), 12, "\"sendperiod\"");
    const std::string config = write_config(text);
    auto zebhost = start({"--check", "--config", config});

    ASSERT_EQ(zebhost->wait_exit(10s), 0) << zebhost->stderr_text();
    EXPECT_FALSE(server.was_connected()) << "--check connected to the server";
    // The whole output is compared, so any change of wording in --check has to be made here too.
    // Three of the four points are mapped: two for card 101 and one for card 102, which has "no y"
    // because its only point has axis 1. The point without appno is listed apart, by its number 4.
    EXPECT_EQ(
        zebhost->stdout_text(),
        "chan 1: server " + server.address() +
            ", device 1, task 1 \"uwb1\"\n"
            "  settings: SendPeriod 300 s (default), MsgWaitTimeout 1000 ms (default), SendInterval 1000 "
            "ms (default), Host line \"" +
            server.address() +
            "\"\n"
            "  cards: 2 on 3 points: 101: x point 1, y point 2; 102: x point 3, no y\n"
            "  without appno, not mapped: points 4\n"
            "  status: point appno 1 mirrors the communication state (0 comm normal, 1 comm abnormal)\n" +
            config +
            ": 1 channel and the plug-in " UWB_PLUGIN_PATH " checked: no error, 1 warning (on stderr)\n");
    const std::string err = zebhost->stderr_text();
    EXPECT_NE(
        err.find(" WARN  " + config +
                 ": channels[0].task.attributes[0].name: attribute 0 \"sendperiod\" is not known to the "
                 "plug-in (letter case counts): did you mean \"SendPeriod\"?\n"),
        std::string::npos)
        << err;
    // --check creates an instance of the plug-in and does not just read the configuration, so a
    // library that loads but can't be used is found as well.
    EXPECT_NE(err.find("chan 1: instance of plug-in version 3.2.6.1.4"), std::string::npos) << err;
}

// What stdout shows by --output (and --dump) on a pipe: one run per row
// against a server answering card 101 only.
struct output_case {
    const char *name;
    std::vector<std::string> args;
    std::string first_line;  // a pattern the first stdout line matches whole
};

void PrintTo(const output_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<output_case> output_cases() {
    // A regular expression, so the dots of the numbers are escaped. Card 102 does not come, hence
    // 1 card and 1 mapped; its x and y each go to a point, hence 2 points written.
    const std::string line =
        iso_time + " chan 1 answer 1: 1 card, 1 mapped, 2 points written; 101 x=12\\.5 y=0\\.1";
    // The first ndjson line is the connect event, which comes before the first answer. The rows
    // for JSON end in .* because the pattern has to match the whole line.
    return {
        {"lines_by_default_on_a_pipe", {}, line},
        {"lines_when_asked", {"--output", "lines"}, line},
        {"ndjson_when_asked", {"--output", "ndjson"}, R"(\{"type":"connect","time":")" + iso_time + R"(".*)"},
        {"table_when_asked", {"--output", "table"}, R"(zebhost +\d+ answers? +\(Ctrl-C stops\))"},
        {"the_dump_alone_with_dump", {"--dump", "json"}, R"(\{.*)"},
    };
}

class zebhost_output : public zebhost_process, public ::testing::WithParamInterface<output_case> {};

TEST_P(zebhost_output, shows_on_stdout_what_was_asked) {
    canned_server server({});
    std::vector<std::string> args = {"--exchanges", "1", "--seconds", "10"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto zebhost = start_against(server, args);
    // The status is 1 in each mode, because card 102 is missing whichever way the run is shown.
    EXPECT_EQ(zebhost->wait_exit(20s), 1) << zebhost->stderr_text();
    const auto out = lines_of(zebhost->stdout_text());
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::regex_match(out[0], std::regex(GetParam().first_line))) << zebhost->stdout_text();
}

INSTANTIATE_TEST_SUITE_P(modes, zebhost_output, ::testing::ValuesIn(output_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --log-level: the lowest level on stderr. The run has a line of each
// level: the plug-in's own at debug, the connection at info, the
// configuration's warning and the verdict's error.
struct level_case {
    const char *name;
    std::vector<std::string> args;
    // The order must match the levels array in the test, which is walked with the same index.
    std::vector<bool> shown;  // DEBUG, INFO, WARN, ERROR
};

void PrintTo(const level_case &c, std::ostream *os) {
    *os << c.name;
}

const level_case level_cases[] = {
    {"debug_shows_every_level", {"--log-level", "debug"}, {true, true, true, true}},
    {"info_by_default_hides_debug", {}, {false, true, true, true}},
    {"info_hides_debug", {"--log-level", "info"}, {false, true, true, true}},
    {"warn_hides_info", {"--log-level", "warn"}, {false, false, true, true}},
    {"error_hides_warnings", {"--log-level", "error"}, {false, false, false, true}},
};

class zebhost_log_level : public zebhost_process, public ::testing::WithParamInterface<level_case> {};

TEST_P(zebhost_log_level, shows_that_level_and_those_above) {
    canned_server server({});
    ASSERT_TRUE(server.ok());
    std::string text = channel_config(server.address());
    // Axis 3 is accepted with a warning, and that is the run's WARN line. The missing card 102
    // gives the ERROR line, so neither level depends on chance.
    text.replace(text.find("\"axis\": 2"), 9, "\"axis\": 3");
    std::vector<std::string> args = {"--config", write_config(text), "--exchanges", "1", "--seconds", "10"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto zebhost = start(args);
    EXPECT_EQ(zebhost->wait_exit(20s), 1) << zebhost->stderr_text();
    const std::string err = zebhost->stderr_text();
    // The spaces belong to the search: they take in the padding of the level column, so the word
    // inside a message is less likely to count as a level.
    const char *levels[] = {" DEBUG ", " INFO  ", " WARN  ", " ERROR "};
    // Both directions are checked: a level that should be shown must be there, and one below the
    // limit must be absent.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(err.find(levels[i]) != std::string::npos, GetParam().shown[i]) << levels[i] << "in:\n"
                                                                                 << err;
}

INSTANTIATE_TEST_SUITE_P(levels, zebhost_log_level, ::testing::ValuesIn(level_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The status line of one GET with this Host header, or "" when none came.
std::string status_line_of(int port, const std::string &path, const std::string &host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        // Connection: close asks the server to end the connection after its reply, so the loop
        // below can also stop at the end of the stream.
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[512];
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // A reply may arrive in pieces, so data is gathered until the first line is complete or 5
        // s have passed.
        while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in steps of 100 ms brings the loop back to the deadline check when the
            // server sends nothing.
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 means that the server closed and a negative value is an error. What has arrived by
            // then is kept.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // Without a line break find gives npos and substr returns whatever came, which is the empty
    // text when the connect failed.
    return got.substr(0, got.find("\r\n"));
}

// --web-host reaches the server it goes with: the floor view or the
// metrics server answers the name, and still refuses another.
struct named_server_case {
    const char *name;
    std::string option;  // --web or --metrics
    std::string said;    // the line that gives its address, up to the port
    std::string path;
};

void PrintTo(const named_server_case &c, std::ostream *os) {
    *os << c.name;
}

const named_server_case named_server_cases[] = {
    {"floor_view", "--web", "web view on http://127.0.0.1:", "/api/state"},
    {"metrics_server", "--metrics", "metrics on http://127.0.0.1:", "/metrics"},
};

class zebhost_web_host_name : public zebhost_process,
                              public ::testing::WithParamInterface<named_server_case> {};

TEST_P(zebhost_web_host_name, is_answered_and_another_name_is_not) {
    const named_server_case &c = GetParam();
    // Port 0 lets zebhost pick a free port, which is then read from its log. The 30 s only bound
    // the run: the test ends it with SIGTERM.
    auto zebhost = start({"--config", write_config(channel_config(closed_address())), "--seconds", "30",
                          c.option, "127.0.0.1:0", "--web-host", "gateway.site.test"});
    ASSERT_TRUE(zebhost->wait_for_stderr(c.said, 10s)) << zebhost->stderr_text();
    const std::string err = zebhost->stderr_text();
    // The searched text ends in the colon before the port, so the digits start right after it and
    // atoi stops at the first character that is no digit. The assertion above guarantees that find
    // has a hit.
    const int port = std::atoi(err.c_str() + err.find(c.said) + c.said.size());
    const std::string port_text = ":" + std::to_string(port);
    EXPECT_EQ(status_line_of(port, c.path, "gateway.site.test" + port_text), "HTTP/1.1 200 OK");
    // Another letter case and no port: host names are compared without regard to case, and the
    // port in the Host header may be left out.
    EXPECT_EQ(status_line_of(port, c.path, "GATEWAY.site.test"), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line_of(port, c.path, "other.site.test" + port_text),
              "HTTP/1.1 421 Misdirected Request");
    EXPECT_EQ(zebhost->signal_and_wait(SIGTERM, 10s), 0);
}

INSTANTIATE_TEST_SUITE_P(servers, zebhost_web_host_name, ::testing::ValuesIn(named_server_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A port already listened on: the run does not start, and says which.
struct busy_port_case {
    const char *name;
    std::string option;
    std::string said;
};

void PrintTo(const busy_port_case &c, std::ostream *os) {
    *os << c.name;
}

const busy_port_case busy_port_cases[] = {
    {"floor_view", "--web", "zebhost: web view: cannot listen on 127.0.0.1:"},
    {"metrics_server", "--metrics", "zebhost: metrics: cannot listen on 127.0.0.1:"},
};

class zebhost_busy_port : public zebhost_process, public ::testing::WithParamInterface<busy_port_case> {};

TEST_P(zebhost_busy_port, exits_2_naming_the_server_and_the_port) {
    // Must live until zebhost has ended, since it keeps the port taken.
    silent_listener holder;
    const std::string port = holder.address().substr(holder.address().rfind(':') + 1);
    auto zebhost = start({"--config", write_config(channel_config(closed_address())), "--seconds", "30",
                          GetParam().option, port});
    EXPECT_EQ(zebhost->wait_exit(10s), 2);
    const std::string err = zebhost->stderr_text();
    EXPECT_NE(err.find(GetParam().said + port + " (the port is taken"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(servers, zebhost_busy_port, ::testing::ValuesIn(busy_port_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --check of two channels, without a warning, and with --server in place
// of both channels' own.
TEST_F(zebhost_process, check_counts_channels_and_warnings_and_shows_the_server_given) {
    // Put together by hand because channel_config makes a single channel. The two servers differ,
    // so replacing just one of them would be noticed.
    const std::string config = write_config(R"({"loop_ms": 5, "channels": [)" + channel_json(1, "a.site:80") +
                                            ", " + channel_json(2, "b.site:80") + "]}");
    auto zebhost = start({"--check", "--config", config, "--server", "lab.site:8080"});
    ASSERT_EQ(zebhost->wait_exit(10s), 0) << zebhost->stderr_text();
    const std::string out = zebhost->stdout_text();
    EXPECT_NE(out.find("chan 1: server lab.site:8080, device 1"), std::string::npos) << out;
    EXPECT_NE(out.find("chan 2: server lab.site:8080, device 2"), std::string::npos) << out;
    // The comma ties the search to the part "server X, device". The host attribute still holds
    // a.site:80, and where the output shows it as the Host line a quote follows it, not a comma.
    EXPECT_EQ(out.find("a.site:80,"), std::string::npos) << out;
    const std::string end =
        ": 2 channels and the plug-in " UWB_PLUGIN_PATH " checked: no error, 0 warnings\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap, and
    // substr would throw instead of the test failing with a message.
    ASSERT_GE(out.size(), end.size());
    // Compares the end of the output, because the line starts with the path of the configuration,
    // which differs from run to run.
    EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
}

// --version and --help end at once with status 0, for zebhost and its
// subcommands.
struct info_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;  // part of stdout
};

void PrintTo(const info_case &c, std::ostream *os) {
    *os << c.name;
}

// The version row ends in a line break and starts with the program's name, so a version with
// something after it does not match. The help rows look for one phrase that belongs in that
// subcommand's text.
const info_case info_cases[] = {
    {"version", {"--version"}, "zebhost " UWB_VERSION "\n"},
    {"help", {"--help"}, "Exit status:\n"},
    {"make_config_help", {"make-config", "--help"}, "Each --server starts a channel"},
    {"report_help", {"report", "--help"}, "Exit status:\n"},
};

class zebhost_info : public zebhost_process, public ::testing::WithParamInterface<info_case> {};

TEST_P(zebhost_info, is_printed_with_status_0) {
    auto zebhost = start(GetParam().args);
    EXPECT_EQ(zebhost->wait_exit(10s), 0);
    EXPECT_NE(zebhost->stdout_text().find(GetParam().out), std::string::npos) << zebhost->stdout_text();
    // Information that was asked for goes to stdout, and nothing may be mixed in on stderr.
    EXPECT_EQ(zebhost->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_info, ::testing::ValuesIn(info_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// zebhost report's own options: where the report goes. One recording of a
// short run, under the names a user gives it, reported in its folder.
struct report_output_case {
    const char *name;
    std::string recording;          // the file's name in the folder
    std::vector<std::string> args;  // after the recording
    std::string written;            // the file made in the folder; empty: the report is on stdout
    std::string starts;             // how that report starts
};

void PrintTo(const report_output_case &c, std::ostream *os) {
    *os << c.name;
}

// Without -o or --output the report is named after the recording's last path component, with its
// last extension replaced by .html, and goes to the current folder: records/2024/site.ndjson gives
// site.html there, not beside the recording. In .ndjson the leading dot belongs to the name, so
// .html is added. --json writes to stdout unless a file is given.
const report_output_case report_output_cases[] = {
    {"the_recording_name_with_html", "site.ndjson", {}, "site.html", "<!DOCTYPE html>"},
    {"only_the_last_extension_goes", "site.v2.ndjson", {}, "site.v2.html", "<!DOCTYPE html>"},
    {"a_name_without_extension_gets_one", "site", {}, "site.html", "<!DOCTYPE html>"},
    {"a_name_that_starts_with_its_dot_is_kept", ".ndjson", {}, ".ndjson.html", "<!DOCTYPE html>"},
    {"in_the_current_folder_from_another", "records/2024/site.ndjson", {}, "site.html", "<!DOCTYPE html>"},
    {"the_file_given", "site.ndjson", {"-o", "floor.html"}, "floor.html", "<!DOCTYPE html>"},
    {"stdout_for_a_dash", "site.ndjson", {"-o", "-"}, "", "<!DOCTYPE html>"},
    {"json_on_stdout", "site.ndjson", {"--json"}, "", "{"},
    {"json_in_the_file_given", "site.ndjson", {"--json", "--output", "figures.json"}, "figures.json", "{"},
};

class zebhost_report_output : public zebhost_process,
                              public ::testing::WithParamInterface<report_output_case> {};

TEST_P(zebhost_report_output, goes_where_the_options_say) {
    const report_output_case &c = GetParam();
    canned_server server({});
    const std::string recording = (dir / c.recording).string();
    // For a plain name the parent is the test's folder, which exists already, and the call changes
    // nothing. For records/2024/site.ndjson it makes both levels before zebhost opens the file.
    std::filesystem::create_directories(std::filesystem::path(recording).parent_path());
    auto host = start_against(server, {"--exchanges", "1", "--seconds", "10", "--record", recording});
    // 1 is the expected end of the recorded run, since card 102 is missing. The recording is
    // complete once the process has ended, so the report starts after this.
    ASSERT_EQ(host->wait_exit(20s), 1) << host->stderr_text();

    // The shell takes the program as $0 and the folder as $1. It changes to the folder, drops it
    // with shift, and exec replaces the shell with zebhost report and the remaining arguments, so
    // the status and output seen by the test are the report's own. The quotes around $@ keep each
    // argument whole.
    std::string command = "cd \"$1\" && shift && exec \"$0\" report \"$@\"";
    std::vector<std::string> args = {
        "/bin/sh", "-c", command, uwb_test::shell_runnable(ZEBHOST_PATH), dir.string(), c.recording};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Made directly and not through start, which would put zebhost first; here the program to run
    // is the shell.
    auto report = std::make_unique<child_process>(args);
    ASSERT_TRUE(report->started()) << report->failure();
    const auto status = report->wait_exit(20s);
    // Either status is accepted, as this test is about where the report goes and not about what it
    // finds in the recording.
    ASSERT_TRUE(status == 0 || status == 1) << report->stderr_text();
    // Besides the recording, the configuration and what the report wrote.
    std::size_t files = 0;
    // Searches subfolders too, so a report written beside the recording in records/2024 would be
    // counted. The recording is skipped by comparing paths, which works because both are built
    // from dir.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        files += entry.is_regular_file() && entry.path() != recording;
    if (c.written.empty()) {
        EXPECT_EQ(report->stdout_text().rfind(c.starts, 0), 0u) << report->stdout_text().substr(0, 200);
        // The one remaining file is config.json, so nothing was written besides stdout.
        EXPECT_EQ(files, 1u) << "a report file beside the configuration";
        return;
    }
    EXPECT_EQ(report->stdout_text(), "");
    EXPECT_EQ(uwb_test::read_file((dir / c.written).string()).rfind(c.starts, 0), 0u) << c.written;
    EXPECT_EQ(files, 2u) << "the configuration and the report alone";
    // The line about the site is checked for HTML files alone; a JSON report in a file has no such
    // check here.
    if (c.written.find(".json") == std::string::npos) {
        EXPECT_NE(report->stderr_text().find("zebhost report: " + c.written + " written: the site "),
                  std::string::npos)
            << report->stderr_text();
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_report_output, ::testing::ValuesIn(report_output_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(zebhost_process, warnings_of_the_configuration_come_at_start_of_a_run_too) {
    std::string text = channel_config(closed_address());
    // Changes the second point from axis 2 to 3. That is accepted, so the run goes on, but it must
    // be warned about.
    text.replace(text.find("\"axis\": 2"), 9, "\"axis\": 3");
    auto zebhost = start({"--config", write_config(text), "--seconds", "0.2"});
    // Nothing answers and the status is still 0: without --once or --exchanges neither missing
    // points nor a warning decide the status.
    EXPECT_EQ(zebhost->wait_exit(10s), 0) << zebhost->stderr_text();
    EXPECT_NE(zebhost->stderr_text().find(" WARN  "), std::string::npos);
    // The path counts from zero, so telemetry[1] is the point whose "no" is 2.
    EXPECT_NE(
        zebhost->stderr_text().find("channels[0].telemetry[1].axis: point 2 (card 101) has axis 3, which "
                                    "takes y"),
        std::string::npos)
        << zebhost->stderr_text();
}

// --once and the exit status that says whether every mapped point was written.
struct once_case {
    const char *name;
    std::string body;  // empty: nothing listens
    std::vector<std::string> args;
    int status;
    std::string line;  // on stderr
};

void PrintTo(const once_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<once_case> once_cases() {
    // Has the values of the three mapped points: x and y of card 101 and x of card 102. The y of
    // card 102 has no point and is not missed.
    const std::string both = R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4}]})";
    // A written point is not enough for status 0: strings and null are written as 0 and still
    // fail. A card without y is skipped as a whole, so its x is not written either. The row
    // without a server expects the missing points and the connection problem in one line. The last
    // row's empty line matches any stderr, leaving the status as its check.
    return {
        {"every_mapped_point_written",
         both,
         {"--once", "--seconds", "10"},
         0,
         "INFO  every mapped point was written from a JSON number, and no problem is active"},
        {"coordinates_as_strings",
         R"({"result":[{"card_id":101,"x":"1","y":"2"},{"card_id":102,"x":3,"y":4}]})",
         {"--once", "--seconds", "10"},
         1,
         "ERROR chan 1: card 101: x and y are strings, written as 0; problem: values not "
         "numbers"},
        {"a_card_without_y",
         R"({"result":[{"card_id":101,"x":1},{"card_id":102,"x":3,"y":4}]})",
         {"--once", "--seconds", "10"},
         1,
         "ERROR chan 1: card 101: y is missing, so the plug-in skips the card (never written); problem: "
         "cards without x or y\n"},
        {"a_card_without_y_and_one_with_x_null",
         R"({"result":[{"card_id":101,"x":1},{"card_id":102,"x":null,"y":4}]})",
         {"--once", "--seconds", "10"},
         1,
         "ERROR chan 1: card 101: y is missing, so the plug-in skips the card (never written); card 102: x "
         "is "
         "null, written as 0"},
        {"a_card_that_never_comes",
         R"({"result":[{"card_id":101,"x":1,"y":2}]})",
         {"--once", "--seconds", "10"},
         1,
         "ERROR chan 1: 1 of 3 points never written: card 102 (x)"},
        {"only_unmapped_cards",
         R"({"result":[{"card_id":999,"x":1,"y":2}]})",
         {"--once", "--seconds", "10"},
         1,
         "ERROR chan 1: 3 of 3 points never written: cards 101 (x, y), 102 (x)"},
        {"no_server",
         "",
         {"--once", "--seconds", "0.5"},
         1,
         "ERROR chan 1: no answer came; 3 of 3 points never written: cards 101 (x, y), 102 (x); problem: "
         "connection refused"},
        {"exchanges_without_a_mapped_point",
         R"({"result":[{"card_id":999,"x":1,"y":2}]})",
         {"--exchanges", "1", "--seconds", "10"},
         1,
         "ERROR 1 answer was taken and no mapped point got a value"},
        {"exchanges_with_a_card_missing",
         R"({"result":[{"card_id":102,"x":1,"y":2}]})",
         {"--exchanges", "1", "--seconds", "10"},
         1,
         "ERROR chan 1: 2 of 3 points never written: card 101 (x, y)"},
        {"exchanges_with_every_mapped_point", both, {"--exchanges", "2", "--seconds", "10"}, 0, ""},
    };
}

class zebhost_once : public zebhost_process, public ::testing::WithParamInterface<once_case> {};

TEST_P(zebhost_once, ends_with_the_status_that_the_points_earn) {
    const once_case &c = GetParam();
    canned_server::options opts;
    opts.body = c.body;
    // Held by pointer because the server exists only for rows with a body. It must outlive the
    // run, so it is declared outside the if.
    std::unique_ptr<canned_server> server;
    // The address used when there is no body: a connect to it is refused, which gives the
    // no_server row its problem text.
    std::string address = closed_address();
    if (!c.body.empty()) {
        server = std::make_unique<canned_server>(opts);
        ASSERT_TRUE(server->ok());
        address = server->address();
    }
    std::vector<std::string> args = {"--config", write_config(channel_config(address))};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto zebhost = start(args);
    // The wait is longer than the 10 s given to the runs, so a run that found no complete answer
    // ends by itself with status 1.
    EXPECT_EQ(zebhost->wait_exit(20s), c.status) << zebhost->stderr_text();
    EXPECT_NE(zebhost->stderr_text().find(c.line), std::string::npos) << zebhost->stderr_text();
    if (server) {
        EXPECT_GE(server->requests(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_once, ::testing::ValuesIn(once_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(zebhost_process, once_reaches_a_server_by_a_name_from_etc_hosts) {
    const std::string name = uwb_test::loopback_name_in_etc_hosts();
    // The lookup needs a name that this machine already maps to 127.0.0.1. Where there is none the
    // test is skipped, not failed, since that says nothing about zebhost.
    if (name.empty()) GTEST_SKIP() << "/etc/hosts names no host on 127.0.0.1 but localhost";
    canned_server::options opts;
    opts.body = R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4}]})";
    canned_server server(opts);
    ASSERT_TRUE(server.ok());
    const std::string address = name + ":" + std::to_string(server.port());
    auto zebhost = start({"--config", write_config(channel_config(address)), "--once", "--seconds", "10"});
    EXPECT_EQ(zebhost->wait_exit(20s), 0) << zebhost->stderr_text();
    // The log gives the server as the configuration names it, not the address that the name
    // resolved to.
    EXPECT_NE(zebhost->stderr_text().find("chan 1: " + address + ": connected"), std::string::npos)
        << zebhost->stderr_text();
}

TEST_F(zebhost_process, once_reaches_a_server_on_ipv6_loopback) {
    canned_server::options opts;
    opts.body = R"({"result":[{"card_id":101,"x":1,"y":2},{"card_id":102,"x":3,"y":4}]})";
    opts.ipv6 = true;
    canned_server server(opts);
    // A server that can't listen on ::1 means that the machine lacks IPv6 loopback, so this is a
    // skip where the other tests treat a failed server as an error.
    if (!server.ok()) GTEST_SKIP() << "this machine has no ::1 to listen on";
    auto zebhost =
        start({"--config", write_config(channel_config(server.address())), "--once", "--seconds", "10"});
    EXPECT_EQ(zebhost->wait_exit(20s), 0) << zebhost->stderr_text();
    // The address is shown in brackets, which keep its own colons apart from the one before the
    // port.
    EXPECT_NE(zebhost->stderr_text().find("chan 1: [::1]:" + std::to_string(server.port()) + ": connected"),
              std::string::npos)
        << zebhost->stderr_text();
}

}  // namespace
