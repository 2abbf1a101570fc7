// The plug-in against an HTTP server nobody here wrote: nginx serving a
// fixed position answer from a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

constexpr const char *nginx_path = "/usr/sbin/nginx";

const std::string positions =
    R"({"result":[{"card_id":101,"card_type":1,"floor_id":1,"x":12.5,"y":3.25,"battery":80,"status":1,)"
    R"("timestamp":1734876543210},{"card_id":102,"card_type":1,"floor_id":1,"x":40.71,"y":0.05,"battery":64,)"
    R"("status":1,"timestamp":1734876543210}]})";

// Everything nginx writes stays below `dir`; it runs in the foreground as one
// process, so killing it leaves nothing behind.
// With `gzip`, nginx compresses the answer as a site's default set-up does.
std::string nginx_config(const std::string &dir, int port, bool gzip) {
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    return user + "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n" +
           "error_log " + dir + "/error.log info;\nevents { worker_connections 32; }\nhttp {\n" +
           "  access_log " + dir + "/access.log;\n" + "  client_body_temp_path " + dir + "/client_body;\n" +
           "  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n" +
           "  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n" +
           "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n" +
           "    location = /position_sdk/ModularNowInfo/NowInfo/getStaticList {\n" +
           "      default_type application/json;\n" +
           (gzip ? "      gzip on;\n      gzip_types application/json;\n      gzip_min_length 1;\n"
                 : "      gzip off;\n") +
           "      alias " + dir + "/positions.json;\n" + "    }\n  }\n}\n";
}

// nginx on a free loopback port; tries a few ports, as another process may
// take the one picked before nginx binds it.
std::unique_ptr<child_process> start_nginx(const temp_dir &dir, bool gzip, int *port, std::string *why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = free_port();
        if (!write_file(dir.file("nginx.conf"), nginx_config(dir.path(), *port, gzip))) {
            *why = "cannot write nginx.conf";
            return nullptr;
        }
        auto nginx = std::make_unique<child_process>(std::vector<std::string>{
            nginx_path, "-p", dir.path() + "/", "-c", dir.file("nginx.conf"), "-e", dir.file("error.log")});
        if (nginx->started() && wait_accepting(*port, *nginx, patience)) return nginx;
        *why = nginx->failure() + nginx->stderr_text() + read_file(dir.file("error.log"));
    }
    return nullptr;
}

// nginx serving `positions`, and zebhost's configuration for it in zebhost.json.
class nginx_interop : public ::testing::Test {
protected:
    void serve(bool gzip) {
        if (!std::filesystem::exists(nginx_path)) GTEST_SKIP() << nginx_path << " is not installed";
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(write_file(dir.file("positions.json"), positions));
        int port = 0;
        nginx = start_nginx(dir, gzip, &port, &why);
        ASSERT_TRUE(nginx) << "nginx did not start: " << why;
        host_setup setup = setup_for_cards(port, 2);
        setup.plugin = plugin_path;
        ASSERT_TRUE(write_file(dir.file("zebhost.json"), setup.json()));
    }

    temp_dir dir;
    std::unique_ptr<child_process> nginx;
    std::string why;
};

TEST_F(nginx_interop, position_file_served_by_nginx_reaches_the_points) {
    serve(false);
    if (IsSkipped() || HasFatalFailure()) return;
    child_process host(
        zebhost_command(dir.file("zebhost.json"), {"--exchanges", "2", "--seconds", "20", "--dump", "json"}));
    ASSERT_TRUE(host.started()) << host.failure();
    ASSERT_EQ(host.wait_exit(patience), 0)
        << host.stderr_text() << "\nnginx: " << read_file(dir.file("error.log"));

    const auto dump = parse_dump(host.stdout_text(), &why);
    ASSERT_TRUE(dump) << why;
    ASSERT_EQ(dump->size(), 1u);
    const dumped_channel &channel = (*dump)[0];
    EXPECT_GE(channel.answers, 2);
    const auto cards = cards_of_answer(positions);
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_EQ(channel.points.size(), 4u);
    for (const auto &point : channel.points) {
        SCOPED_TRACE("point appno " + std::to_string(point.appno));
        const sim_card &card = cards[point.card == 101 ? 0 : 1];
        ASSERT_EQ(point.card, card.card_id);
        ASSERT_TRUE(point.value);
        EXPECT_EQ(static_cast<float>(*point.value), point.axis == 1 ? card.x : card.y);
        EXPECT_EQ(point.writes, channel.answers);
    }
    // nginx logged the plug-in's requests, so the answers came from it.
    EXPECT_GE(
        count_of(read_file(dir.file("access.log")), "GET /position_sdk/ModularNowInfo/NowInfo/getStaticList"),
        2u);
}

// The chunked gzip answer is never framed, so the plug-in itself says
// nothing: zebhost's diagnosis has to name the cause and the fix.
TEST_F(nginx_interop, gzip_on_is_named_as_the_cause_with_its_fix) {
    serve(true);
    if (IsSkipped() || HasFatalFailure()) return;
    child_process host(zebhost_command(dir.file("zebhost.json"), {"--seconds", "2", "--dump", "json"}));
    ASSERT_TRUE(host.started()) << host.failure();
    ASSERT_EQ(host.wait_exit(patience), 0) << host.stderr_text();

    const std::string line = line_with(host.stderr_text(), "Content-Encoding: gzip");
    EXPECT_TRUE(names_level(line, "chan 1: ", "warn")) << host.stderr_text();
    for (const char *words : {"chunked", "does not decode", "gzip off;"})
        EXPECT_NE(line.find(words), std::string::npos) << words << " in " << line;
    const auto dump = parse_dump(host.stdout_text(), &why);
    ASSERT_TRUE(dump) << why;
    ASSERT_EQ(dump->size(), 1u);
    EXPECT_EQ((*dump)[0].answers, 0);
    ASSERT_FALSE((*dump)[0].problems.empty()) << host.stdout_text();
    EXPECT_EQ((*dump)[0].problems[0].kind, "compressed");
    EXPECT_TRUE((*dump)[0].problems[0].active);
}

}  // namespace
}  // namespace e2e
