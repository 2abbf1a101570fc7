// zebhost's floor view as a browser and a script meet it: zebhost --web
// against uwb-sim on loopback, asked over plain HTTP and looked at in
// headless Chromium, which must put each card where uwb-sim's /state says.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "headless_browser.hpp"
#include "support/uwb_sim_harness.hpp"
#include "support/zebhost_harness.hpp"

namespace e2e {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using uwb_sim_test::round_trip;
using uwb_sim_test::sim_process;

// Ownership of the tree goes to the returned pointer, which frees it with cJSON_Delete. Text that
// is not JSON gives a null pointer instead of a failure, so callers test the result before they
// look inside.
json_ptr parse_json(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

// cJSON returns null for a missing key and also for a null or non-object `o`, so lookups can be
// nested without a check at each level. The result points into the caller's tree and dies with it.
const cJSON *at(const cJSON *o, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

// A missing key, a JSON null and a string all come back as NAN. NAN equals nothing and is neither
// above nor below any number, so an EXPECT_EQ or EXPECT_GE on an absent value fails instead of
// passing by chance.
double number(const cJSON *o, const char *key) {
    const cJSON *m = at(o, key);
    return cJSON_IsNumber(m) ? m->valuedouble : NAN;
}

// `extra` goes in between the fixed headers as it stands, so it must be whole header lines, each
// with its own CRLF. "Connection: close" asks the server to end the connection after its answer;
// the event stream uses the same text.
std::string request(std::string_view method, std::string_view path, std::string_view extra = "") {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(extra) + "Connection: close\r\n\r\n";
}

// An event stream read off a socket of its own.
class event_stream {
public:
    // A failed connect or a request not sent whole is only noted in connected_, since a
    // constructor cannot report a test failure by its result; next() then returns nothing at once.
    // MSG_NOSIGNAL turns a peer that has already gone into an error instead of a SIGPIPE that
    // would end the test program.
    event_stream(int port, std::string_view extra_headers = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string req = request("GET", "/events", extra_headers);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                     ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    ~event_stream() { ::close(fd_); }

    // Empty until next() has read past the blank line that ends the response headers, so ask for
    // an event first.
    const std::string &head() const { return head_; }

    // The next event's id and data; empty when none came within `patience`.
    std::optional<std::pair<long, std::string>> next() {
        // An event is an id line, a single data line and a blank line, found at the start of the
        // buffer or after a newline. So in "1f\r\nid: 7\ndata: {}\n\n" the chunk size in front is
        // passed over, and the match gives 7 and "{}".
        static const std::regex event(R"((?:^|\n)id: (\d+)\ndata: ([^\n]*)\n\n)");
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (connected_) {
            std::smatch m;
            // The headers are split off once, before any event is looked for. The 4 is the length
            // of the CRLF CRLF, which is kept neither in head_ nor in text_.
            if (head_.empty() && text_.find("\r\n\r\n") != std::string::npos) {
                head_ = text_.substr(0, text_.find("\r\n\r\n"));
                text_.erase(0, head_.size() + 4);
            }
            // The buffer is searched before the socket is read, so when one recv brought several
            // events, later calls hand them out one by one without waiting.
            if (!head_.empty() && std::regex_search(text_, m, event)) {
                auto out = std::make_pair(std::stol(m[1]), m[2].str());
                // Everything up to the end of the match goes, including chunk framing in front of
                // the event. What follows may be the start of the next event and must stay.
                text_.erase(0, static_cast<std::size_t>(m.position(0) + m.length(0)));
                return out;
            }
            // The remaining time is worked out anew on each round, so a server that sends a few
            // bytes at a time cannot stretch the wait beyond `patience`.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The time is checked first because poll takes a negative timeout as "wait forever". A
            // timeout and a poll error both end the wait with no event.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means the server closed the stream, a negative value an error; in both cases no
            // further event can be completed.
            if (n <= 0) break;
            // The chunk sizes between the events do not matter here.
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    // text_ holds bytes received but not yet returned, and lives across calls to next() because an
    // event may arrive in pieces.
    std::string head_, text_;
};

// zebhost on `config` with its floor view on a port of its choosing, and that port.
void start_web_host(const std::string &config, std::unique_ptr<child_process> &host, int &port) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // number is known only from zebhost's log, which the next statement waits for.
    host = std::make_unique<child_process>(
        zebhost_command(config, {"--web", "127.0.0.1:0", "--seconds", "300"}));
    port = wait_logged_port(*host, R"(web view on http://127\.0\.0\.1:(\d+)/)");
    // A fatal assertion leaves only this function, not the test that called it. Callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE so that they stop as well.
    ASSERT_GT(port, 0) << host->stderr_text();
}

// What a test wants different from the usual run; a default-constructed one gives three
// moving-free cards on a 60 by 40 floor without a plan image.
struct run_setup {
    std::vector<std::string> sim_args;
    std::string floor = R"({"width": 60, "height": 40})";
    // When set, start() writes the image file and replaces `floor` with one that names it, so a
    // `floor` given along with it has no effect.
    bool with_plan = false;
    std::optional<int> send_period;  // seconds; the setup's own when empty
};

// The viewBox has the same 3 to 2 shape as the 60 by 40 floor. The test of /plan compares the
// served body with this text byte for byte.
const std::string plan_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 400"><rect width="600" height="400" fill="#eef"/></svg>)";

// uwb-sim with three cards at a frozen time, and zebhost mapping four (card
// 104 never comes) with its floor view on a port of its choosing.
class floor_view : public ::testing::Test {
protected:
    // The order matters: the simulator comes first because its port goes into the configuration,
    // then the files are written, and zebhost starts last because it reads them.
    void start(const run_setup &r = {}) {
        ASSERT_TRUE(dir_.ok());
        std::vector<std::string> sim_args{"--frozen-time", "100", "--cards", "3", "--port", "0"};
        // The test's own arguments are added behind the defaults, so "--max-requests 1" joins the
        // frozen time and the three cards instead of replacing them.
        sim_args.insert(sim_args.end(), r.sim_args.begin(), r.sim_args.end());
        start_sim(sim_args);
        host_setup s = setup_for_cards(sim_->port(), 4);
        s.plugin = plugin_path;
        s.floor = r.floor;
        if (r.send_period) s.set("SendPeriod", *r.send_period);
        if (r.with_plan) {
            // The image lies in the same folder as site.json and the configuration names it
            // without a path.
            ASSERT_TRUE(write_file(dir_.file("hall.svg"), plan_svg));
            s.floor = R"({"width": 60, "height": 40, "image": "hall.svg"})";
        }
        ASSERT_TRUE(write_file(dir_.file("site.json"), s.json()));
        ASSERT_NO_FATAL_FAILURE(start_web_host(dir_.file("site.json"), host_, web_port_));
    }

    void start_sim(const std::vector<std::string> &args) {
        // The old process object is destroyed before the new one is made, because a restart may
        // ask for the same port. A plain assignment would build the new one while the old one
        // still existed.
        sim_.reset();
        sim_ = std::make_unique<sim_process>(args);
        ASSERT_TRUE(sim_->ready()) << sim_->failure();
    }

    // /api/state once `holds` is true of it.
    json_ptr state_when(const std::function<bool(const cJSON *)> &holds) {
        // Each round asks over a new connection, and the deadline is looked at only after a try,
        // so the state is always asked for at least once.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto r = round_trip(web_port_, request("GET", "/api/state"));
            json_ptr root = parse_json(r.body);
            // `holds` never sees a null root, but the fields inside may still be absent early in a
            // run. Predicates therefore go through at(), number() and answers_of(), which put up
            // with that.
            if (root && holds(root.get())) return root;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the state never got there; last: " << r.raw.substr(0, 600);
                // The failure is recorded without leaving the test, since a function with a return
                // value cannot use ASSERT. Callers must check for null before using the state.
                return json_ptr(nullptr, cJSON_Delete);
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // uwb-sim's /state once it has answered at least once.
    sim_state answered_state() {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::string why;
        for (;;) {
            const auto s = fetch_state(sim_->port(), &why);
            // Before the first answer zebhost cannot have any position to show, so an earlier
            // state would be nothing to compare with.
            if (s && s->answers > 0 && !s->cards.empty()) return *s;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "uwb-sim never answered: " << why;
                // The failure is already recorded. An empty state has no cards, so a loop over
                // them checks nothing, and tests that index into the cards assert their number
                // first.
                return {};
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // Members are destroyed from the last to the first: zebhost goes before the simulator it talks
    // to, and the folder goes after both, so no process loses its files while it runs.
    temp_dir dir_;
    std::unique_ptr<sim_process> sim_;
    std::unique_ptr<child_process> host_;
    int web_port_ = 0;
};

// Null when the state has no channels yet, which at() and number() accept in turn.
const cJSON *first_channel(const cJSON *state) {
    return cJSON_GetArrayItem(at(state, "channels"), 0);
}

// -1 stands for "no such number", so it satisfies neither `>= 2` nor `== 1` in the waits below.
// The check comes before the cast because converting NaN to an integer is undefined.
long answers_of(const cJSON *state) {
    const double n = number(first_channel(state), "answers");
    return std::isnan(n) ? -1 : static_cast<long>(n);
}

// Each row becomes a test of its own. `name` ends up in the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct path_case {
    const char *name;
    const char *method;
    const char *path;
    int status;
    const char *type;  // the start of the Content-Type
};

// GoogleTest finds this by the type's namespace and uses it in its messages; without it a
// parameter would be printed as raw bytes.
void PrintTo(const path_case &c, std::ostream *os) {
    *os << c.name;
}

// The path is judged before the method: POST to /upload is 404 because nothing is there, while
// POST to / is 405 because the page exists but cannot be posted to. /plan counts as absent here
// because start() configures no image.
const path_case path_cases[] = {
    {"page", "GET", "/", 200, "text/html"},
    {"page_with_a_query", "GET", "/?view=table", 200, "text/html"},
    {"script", "GET", "/floor.js", 200, "text/javascript"},
    {"style", "GET", "/floor.css", 200, "text/css"},
    {"state", "GET", "/api/state", 200, "application/json"},
    {"head_of_the_page", "HEAD", "/", 200, "text/html"},
    {"plan_when_none_is_configured", "GET", "/plan", 404, "text/plain"},
    {"unknown_path", "GET", "/index.html", 404, "text/plain"},
    {"a_folder_above", "GET", "/../site.json", 404, "text/plain"},
    {"an_encoded_folder_above", "GET", "/%2e%2e/site.json", 404, "text/plain"},
    {"a_configuration_file", "GET", "/site.json", 404, "text/plain"},
    {"post_to_an_unknown_path", "POST", "/upload", 404, "text/plain"},
    {"post_to_the_page", "POST", "/", 405, "text/plain"},
    {"put_the_state", "PUT", "/api/state", 405, "text/plain"},
    {"delete_the_events", "DELETE", "/events", 405, "text/plain"},
    {"options_for_cors", "OPTIONS", "/api/state", 405, "text/plain"},
    {"patch_the_script", "PATCH", "/floor.js", 405, "text/plain"},
    {"trace", "TRACE", "/", 405, "text/plain"},
};

// floor_view is already a ::testing::Test, so only the parameter interface is mixed in;
// TestWithParam would bring in a second Test base.
class floor_view_paths : public floor_view, public ::testing::WithParamInterface<path_case> {};

TEST_P(floor_view_paths, answer_only_get_on_their_own_paths_with_strict_headers) {
    const path_case &c = GetParam();
    start();
    // The foreign Origin makes this look like a request from another site's script, the case in
    // which a server with CORS enabled would add the header that must be absent below.
    const auto r = round_trip(web_port_, request(c.method, c.path, "Origin: http://elsewhere.example\r\n"));
    // A HEAD answer carries headers as for GET but no body, so it is not held to being complete.
    ASSERT_TRUE(r.complete || std::string_view(c.method) == "HEAD") << r.raw.substr(0, 300);
    EXPECT_EQ(r.status(), c.status) << r.status_line;
    // rfind with position 0 is a "starts with" test: "text/html; charset=utf-8" passes for
    // "text/html". A missing header cannot match and fails too.
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind(c.type, 0), 0u)
        << r.header("Content-Type").value_or("none");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(
        r.header("Content-Security-Policy").value_or("").rfind("default-src 'none'; script-src 'self'", 0),
        0u)
        << r.header("Content-Security-Policy").value_or("none");
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << "no other site may read the view";
    if (c.status == 405) {
        EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    }
    if (std::string_view(c.method) == "HEAD") {
        EXPECT_TRUE(r.body.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(cases, floor_view_paths, ::testing::ValuesIn(path_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The simulator's time is frozen, so its cards stand still and its own /state can be compared with
// zebhost's, although the two are read at different moments.
TEST_F(floor_view, api_state_gives_the_channel_and_each_card_as_uwb_sim_sent_it) {
    start();
    const sim_state sim = answered_state();
    // uwb-sim closes a kept connection after 100 requests: a state of the
    // moment before zebhost connects again shows the link down.
    const json_ptr state = state_when([](const cJSON *s) {
        const cJSON *link = at(first_channel(s), "link");
        return answers_of(s) >= 2 && cJSON_IsString(link) && std::string_view(link->valuestring) == "up";
    });
    ASSERT_TRUE(state);
    const cJSON *floor = at(state.get(), "floor");
    EXPECT_EQ(number(floor, "width"), 60);
    EXPECT_EQ(number(floor, "height"), 40);
    EXPECT_TRUE(cJSON_IsTrue(at(floor, "configured")));
    // The key has to be there with the value null: for a missing key at() gives a null pointer,
    // and cJSON_IsNull is false for that.
    EXPECT_TRUE(cJSON_IsNull(at(floor, "image")));
    // Milliseconds and a numeric offset from UTC are both required; a time ending in "Z" would not
    // match.
    EXPECT_EQ(std::regex_search(at(state.get(), "time")->valuestring,
                                std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)")),
              true)
        << at(state.get(), "time")->valuestring;

    const cJSON *ch = first_channel(state.get());
    EXPECT_EQ(number(ch, "number"), 1);
    EXPECT_STREQ(at(ch, "server")->valuestring, ("127.0.0.1:" + std::to_string(sim_->port())).c_str());
    EXPECT_STREQ(at(ch, "link")->valuestring, "up");
    EXPECT_TRUE(cJSON_IsArray(at(ch, "diagnosis")));
    const cJSON *status = cJSON_GetArrayItem(at(ch, "status"), 0);
    EXPECT_EQ(number(status, "appno"), 1);
    EXPECT_EQ(number(status, "value"), 0);
    EXPECT_STREQ(at(status, "label")->valuestring, "comm normal");

    const cJSON *cards = at(ch, "cards");
    ASSERT_EQ(cJSON_GetArraySize(cards), 4);
    for (const sim_card &want : sim.cards) {
        // The mapped cards are 101 to 104 in that order, so the id gives the index: 103 is at 2.
        // An index outside the array gives null, and the checks below then fail on NAN.
        const cJSON *card = cJSON_GetArrayItem(cards, want.card_id - 101);
        EXPECT_EQ(number(card, "card"), want.card_id);
        // Both sides are compared as float. A decimal such as 0.1 read as a double is not the same
        // number as the float nearest to it, so comparing as doubles could fail for equal
        // positions.
        EXPECT_EQ(static_cast<float>(number(card, "x")), want.x) << "card " << want.card_id;
        EXPECT_EQ(static_cast<float>(number(card, "y")), want.y) << "card " << want.card_id;
        EXPECT_GE(number(card, "written_at"), 1);
        EXPECT_EQ(cJSON_GetArraySize(at(card, "trail")), 1) << "a card standing still leaves one place";
    }
    // A mapped card that never came still has its entry, with nulls in place of values, so a
    // reader can tell "not heard yet" from "not configured".
    const cJSON *missing = cJSON_GetArrayItem(cards, 3);
    EXPECT_EQ(number(missing, "card"), 104);
    EXPECT_TRUE(cJSON_IsNull(at(missing, "x")));
    EXPECT_TRUE(cJSON_IsNull(at(missing, "written_at")));
}

TEST_F(floor_view, the_event_stream_starts_with_the_state_and_brings_each_answer) {
    start();
    // Waits until the simulator has answered, so the stream is opened on a system that is already
    // running.
    answered_state();
    event_stream events(web_port_);
    const auto first = events.next();
    ASSERT_TRUE(first) << "no event at once";
    EXPECT_NE(events.head().find("Content-Type: text/event-stream"), std::string::npos) << events.head();
    const json_ptr a = parse_json(first->second);
    ASSERT_TRUE(a) << first->second;
    EXPECT_EQ(number(a.get(), "sequence"), first->first) << "the id is the snapshot's sequence number";
    // uwb-sim is asked again as soon as it answered; each answer is news.
    // Other news (the link's state) may come between, each with a higher id.
    long last_id = first->first;
    // Twenty events is the limit for other news in between. The test passes at the first event
    // whose answer count is above that of the opening event, and each id on the way must be higher
    // than the one before.
    for (int i = 0; i < 20; ++i) {
        const auto later = events.next();
        ASSERT_TRUE(later) << "no event after " << i << " more";
        const json_ptr b = parse_json(later->second);
        ASSERT_TRUE(b) << later->second;
        EXPECT_GT(later->first, last_id);
        last_id = later->first;
        if (answers_of(b.get()) > answers_of(a.get())) return;
    }
    ADD_FAILURE() << "20 events and none with a later answer";
}

TEST_F(floor_view, a_stream_taken_up_again_gets_the_current_state_at_once) {
    // uwb-sim answers once and ends: the channel closes, connects are
    // refused, and the state stays as it is from then on.
    run_setup once;
    // With a single answer the sequence number comes to rest, which the comparison of ids further
    // down depends on.
    once.sim_args = {"--max-requests", "1"};
    start(once);
    const json_ptr settled = state_when([](const cJSON *s) {
        // All three signs are awaited, not just the answer: the link closing and the status
        // changing are news too, and a sequence number read before them could be out of date when
        // the stream opens.
        const cJSON *status = cJSON_GetArrayItem(at(first_channel(s), "status"), 0);
        return answers_of(s) == 1 && number(status, "value") == 1 &&
               std::string_view(at(first_channel(s), "link")->valuestring) == "closed";
    });
    ASSERT_TRUE(settled);
    const long current = static_cast<long>(number(settled.get(), "sequence"));
    // The client claims to have the newest event already. A server that sent only what is newer
    // than this id would have nothing to send, so the event that arrives at once must carry this
    // very id again.
    event_stream events(web_port_, "Last-Event-ID: " + std::to_string(current) + "\r\n");
    const auto first = events.next();
    ASSERT_TRUE(first) << "a reconnect waited for news instead of getting the state";
    EXPECT_EQ(first->first, current);
    const json_ptr s = parse_json(first->second);
    ASSERT_TRUE(s);
    EXPECT_EQ(answers_of(s.get()), 1);
}

TEST_F(floor_view, a_configured_plan_is_served_as_it_is_with_its_type) {
    run_setup with_plan;
    with_plan.with_plan = true;
    start(with_plan);
    const auto r = round_trip(web_port_, request("GET", "/plan"));
    ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(r.body, plan_svg);
    EXPECT_NE(r.header("Content-Security-Policy").value_or("").find("sandbox"), std::string::npos)
        << "an SVG opened on its own must run nothing";
    // Any state that parses will do, because the floor comes from the configuration and does not
    // wait for an answer.
    const json_ptr state = state_when([](const cJSON *) { return true; });
    ASSERT_TRUE(state);
    EXPECT_STREQ(at(at(state.get(), "floor"), "image")->valuestring, "/plan");
}

TEST_F(floor_view, a_taken_port_stops_zebhost_with_a_message) {
    start();
    // The second zebhost gets a complete configuration of its own, so that the port held by the
    // first one is what stops it.
    host_setup s = setup_for_cards(sim_->port(), 1);
    s.plugin = plugin_path;
    ASSERT_TRUE(write_file(dir_.file("second.json"), s.json()));
    child_process second(zebhost_command(dir_.file("second.json"), {"--web", std::to_string(web_port_)}));
    EXPECT_EQ(second.wait_exit(patience), 2);
    EXPECT_NE(second.stderr_text().find("web view: cannot listen on 127.0.0.1:" + std::to_string(web_port_)),
              std::string::npos)
        << second.stderr_text();
}

// ---- in a browser --------------------------------------------------------------------------

struct drawn_dot {
    int card = 0, channel = 0;
    // x and y are the floor position the page noted on the dot; cx and cy are where the circle is
    // drawn in the SVG. expect_dots_at() checks the one against the other.
    double x = 0, y = 0, cx = 0, cy = 0;
    bool stale = false;
};

// scale is SVG units per unit of floor, and (ox, oy) is the point where the floor's (0, 0) is
// drawn.
struct drawn_plan {
    double scale = 0, ox = 0, oy = 0;
    std::vector<drawn_dot> dots;
};

// The script is one expression, so its value can be returned and read back as JSON. The unary plus
// turns attribute text into numbers; the keys must stay the same as those read_plan() asks for.
const char read_plan_script[] = R"((() => {
  const plan = document.getElementById("plan");
  return {
    scale: +plan.dataset.scale, ox: +plan.dataset.originX, oy: +plan.dataset.originY,
    dots: Array.from(plan.querySelectorAll("circle[data-card]")).map((c) => ({
      card: +c.dataset.card, channel: +c.dataset.channel, x: +c.dataset.x, y: +c.dataset.y,
      cx: +c.getAttribute("cx"), cy: +c.getAttribute("cy"),
      stale: c.closest("g").classList.contains("stale") })),
  };
})())";

// Nothing comes back when the script failed or its result is not JSON. The struct is filled by
// position, so the order of the values must follow the order of the members.
std::optional<drawn_plan> read_plan(headless_browser &browser, std::string *why) {
    const auto text = browser.evaluate(read_plan_script, why);
    const json_ptr root = text ? parse_json(*text) : json_ptr(nullptr, cJSON_Delete);
    if (!root) return std::nullopt;
    drawn_plan p{number(root.get(), "scale"), number(root.get(), "ox"), number(root.get(), "oy"), {}};
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, at(root.get(), "dots")) {
        p.dots.push_back({static_cast<int>(number(d, "card")), static_cast<int>(number(d, "channel")),
                          number(d, "x"), number(d, "y"), number(d, "cx"), number(d, "cy"),
                          cJSON_IsTrue(at(d, "stale")) != 0});
    }
    return p;
}

// Looks by card id alone, which is enough on a page with one channel. The pointer leads into `p`
// and is valid only as long as that plan is neither changed nor replaced.
const drawn_dot *dot_of(const drawn_plan &p, int card) {
    for (const drawn_dot &d : p.dots)
        if (d.card == card) return &d;
    return nullptr;
}

// Each of uwb-sim's cards has its dot at the server's x and y, drawn where
// the plan's scale puts them.
void expect_dots_at(const drawn_plan &plan, const std::vector<sim_card> &cards) {
    EXPECT_GT(plan.scale, 0);
    for (const sim_card &c : cards) {
        const drawn_dot *d = dot_of(plan, c.card_id);
        // The check stops at the first card without a dot, and leaves only this helper. Dots of
        // cards that are not in `cards` are not looked at, so a test can check part of a plan.
        ASSERT_TRUE(d) << "no dot for card " << c.card_id;
        EXPECT_EQ(d->channel, 1);
        EXPECT_EQ(static_cast<float>(d->x), c.x) << "card " << c.card_id;
        EXPECT_EQ(static_cast<float>(d->y), c.y) << "card " << c.card_id;
        // With a scale of 10 and an origin at (30, 430), a card at (12, 5) belongs at cx = 30 +
        // 120 = 150 and cy = 430 - 50 = 380. The tolerance allows for rounding in the attribute
        // text.
        EXPECT_NEAR(d->cx, plan.ox + c.x * plan.scale, 0.01) << "card " << c.card_id;
        EXPECT_NEAR(d->cy, plan.oy - c.y * plan.scale, 0.01) << "card " << c.card_id << ": y grows upwards";
    }
}

// Nine significant digits are enough to get the same 32-bit float back: 0.1f becomes
// "0.100000001", which Math.fround turns into 0.1f again.
std::string float_literal(float x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
    return buf;
}

// Gives the text of a JavaScript condition for wait_until. Math.fround brings both sides to float
// precision, and the null check makes the condition false, not an exception, while the card has no
// dot.
std::string card_is_at(int card, float x) {
    return "(() => { const c = document.querySelector('#plan circle[data-card=\"" + std::to_string(card) +
           "\"]'); return c !== null && Math.fround(+c.dataset.x) === Math.fround(" + float_literal(x) +
           "); })()";
}

class floor_view_in_a_browser : public floor_view, public ::testing::WithParamInterface<browser_kind> {};

// Also used for the names of the screenshot files, so the two browsers do not overwrite each
// other's pictures.
std::string browser_test_name(const ::testing::TestParamInfo<browser_kind> &info) {
    return info.param == browser_kind::chromium ? "chromium" : "firefox";
}

// Failing to read the errors is a failure of its own, so a silent browser does not count as one
// without errors. Each error is reported separately.
void expect_no_script_error(headless_browser &browser) {
    std::string why;
    const auto errors = browser.script_errors(&why);
    ASSERT_TRUE(errors) << why;
    for (const std::string &e : *errors) ADD_FAILURE() << "the page raised: " << e;
}

// The first bytes are checked so that something other than a PNG is not stored under that name.
// FLOOR_VIEW_SCREENSHOT must be a string literal naming a folder, as it is joined to the slash at
// compile time.
void save_screenshot(headless_browser &browser, const std::string &name) {
    std::string why;
    const auto png = browser.screenshot(&why);
    ASSERT_TRUE(png) << why;
    ASSERT_EQ(png->rfind("\x89PNG", 0), 0u);
    std::ofstream(std::string(FLOOR_VIEW_SCREENSHOT "/") + name, std::ios::binary) << *png;
}

TEST_P(floor_view_in_a_browser, shows_each_card_where_uwb_sim_puts_it_and_follows_a_later_answer) {
    if (browser_path(GetParam()).empty())
        GTEST_SKIP() << "Debian's " << browser_name(GetParam())
                     << " is not installed (scripts/install-deps.sh)";
    start();
    const sim_state before = answered_state();
    // The test indexes these cards up to [2] further down, so their number is settled here.
    ASSERT_EQ(before.cards.size(), 3u);

    const auto started = headless_browser::start(GetParam(), dir_.file(""), 1280, 800);
    headless_browser &browser = *started;
    ASSERT_TRUE(browser.ok()) << browser.failure();
    std::string why;
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(web_port_) + "/", &why)) << why;
    // Both conditions are needed: the dots show that a state was drawn, and "connected" that the
    // page is listening for the later answers this test relies on.
    ASSERT_TRUE(
        browser.wait_until("document.querySelectorAll('#plan circle[data-card]').length === 3 && "
                           "document.getElementById('live').dataset.state === 'connected'",
                           patience, &why))
        << why;
    std::optional<drawn_plan> plan = read_plan(browser, &why);
    ASSERT_TRUE(plan) << why;
    expect_dots_at(*plan, before.cards);
    EXPECT_FALSE(dot_of(*plan, 104)) << "a card that never came has no dot";
    const auto rows = browser.evaluate(
        "Array.from(document.querySelectorAll('#card-table tbody tr')).map((r) => r.textContent).join('|')",
        &why);
    ASSERT_TRUE(rows) << why;
    // textContent runs the cells of a row together without separators, so card 104 reads as its
    // id, the dashes of its empty cells and its state in one string. "Linkup" below comes about
    // the same way.
    EXPECT_NE(rows->find("104–––no value yet"), std::string::npos) << *rows;
    // uwb-sim ends a kept-alive connection now and then, and for the moment
    // of the reconnect the link is not up: wait for a moment when it is.
    const std::string panel_text = "document.querySelector('#channels .panel').textContent";
    EXPECT_TRUE(browser.wait_until(
        panel_text + ".includes('Linkup') && " + panel_text + ".includes('Status 1comm normal')", patience,
        &why))
        << why << ": " << browser.evaluate(panel_text, &why).value_or("");

    // Later answers from another moment, and without card 103: 101 and 102
    // move on the open page, 103 stays where it was and is dimmed.
    const int port = sim_->port();
    start_sim({"--frozen-time", "200", "--cards", "2", "--port", std::to_string(port)});
    const sim_state after = answered_state();
    ASSERT_EQ(after.cards.size(), 2u);
    // If both times gave the same position, the wait below would be satisfied by the old picture
    // and prove nothing.
    ASSERT_NE(after.cards[0].x, before.cards[0].x) << "uwb-sim's cards did not move between the two times";
    ASSERT_TRUE(browser.wait_until(
        card_is_at(101, after.cards[0].x) + " && " + card_is_at(102, after.cards[1].x), patience, &why))
        << why;
    // Waited for separately, because a card is not dimmed on the first answer that lacks it: the
    // other cards move before 103 has missed enough answers.
    ASSERT_TRUE(browser.wait_until(
        "document.querySelector('#plan circle[data-card=\"103\"]').closest('g').classList.contains('stale')",
        patience, &why))
        << why;
    plan = read_plan(browser, &why);
    ASSERT_TRUE(plan) << why;
    // 101 and 102 are checked against the new state, and 103, which that state does not have,
    // against the old one.
    expect_dots_at(*plan, after.cards);
    expect_dots_at(*plan, {before.cards[2]});
    EXPECT_FALSE(dot_of(*plan, 101)->stale);
    EXPECT_TRUE(dot_of(*plan, 103)->stale);
    const auto trail =
        browser.evaluate("document.querySelector('#plan polyline[data-card=\"101\"]') !== null", &why);
    // The script's result arrives as JSON text, hence the comparison with the word "true". If it
    // could not be run, value_or puts the reason into the message.
    EXPECT_EQ(trail.value_or(why), "true") << "card 101 shows where it came from";

    // On a narrow screen the plan is drawn again at its new scale.
    const double wide_scale = plan->scale;
    ASSERT_TRUE(browser.resize(420, 900, &why)) << why;
    // The page redraws some time after the window has changed, so a smaller scale is awaited
    // before the plan is read. The cards have not moved, but cx and cy must fit the new scale and
    // origin.
    ASSERT_TRUE(browser.wait_until(
        "+document.getElementById('plan').dataset.scale < " + std::to_string(wide_scale), patience, &why))
        << why;
    plan = read_plan(browser, &why);
    ASSERT_TRUE(plan) << why;
    expect_dots_at(*plan, after.cards);
    expect_no_script_error(browser);
}

// At SendPeriod 300 the plan stands still for minutes after the first
// answer: the channel's panel says when the next request goes out.
TEST_P(floor_view_in_a_browser, says_when_a_far_off_request_goes_out) {
    if (browser_path(GetParam()).empty())
        GTEST_SKIP() << "Debian's " << browser_name(GetParam())
                     << " is not installed (scripts/install-deps.sh)";
    run_setup slow;
    slow.send_period = 300;
    start(slow);
    // next_request is a string only once a next request has been scheduled. Waiting for that gives
    // the exact instant the panel has to show.
    const json_ptr state = state_when([](const cJSON *root) {
        return cJSON_IsString(cJSON_GetObjectItemCaseSensitive(first_channel(root), "next_request"));
    });
    ASSERT_TRUE(state);
    const auto started = headless_browser::start(GetParam(), dir_.file(""), 1280, 800);
    headless_browser &browser = *started;
    ASSERT_TRUE(browser.ok()) << browser.failure();
    std::string why;
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(web_port_) + "/", &why)) << why;
    // The time as the page's own locale writes it, for the request's instant.
    const std::string next =
        cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(first_channel(state.get()), "next_request"));
    const std::string panel_text = "(document.querySelector('#channels .panel')?.textContent ?? '')";
    EXPECT_TRUE(browser.wait_until(
        panel_text + ".includes('Next requestat ' + new Date('" + next + "').toLocaleTimeString())", patience,
        &why))
        << why << "; the panel: " << browser.evaluate(panel_text, &why).value_or(why);
    expect_no_script_error(browser);
}

INSTANTIATE_TEST_SUITE_P(browsers, floor_view_in_a_browser,
                         ::testing::Values(browser_kind::chromium, browser_kind::firefox), browser_test_name);

// ---- a site of three channels, in a browser ------------------------------------------------

// A PNG of the given size, its pixels stored without compression: enough
// for a plan the browser must show.
std::string png_image(int width, int height, const std::function<uint32_t(int, int)> &rgb_at) {
    // The CRC-32 that PNG prescribes, worked out bit by bit without a table; speed is of no
    // concern for one small image.
    const auto crc = [](std::string_view bytes) {
        uint32_t c = 0xffffffffu;
        for (const unsigned char b : bytes) {
            c ^= b;
            // `0u - (c & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is mixed in exactly when a one is shifted out.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    // PNG writes its numbers with the highest byte first: 300 becomes 00 00 01 2c.
    const auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The length counts the data only, while the checksum covers the type and the data. A browser
    // rejects a chunk where either is wrong.
    const auto chunk = [&](const char *type, const std::string &data) {
        const std::string body = type + data;
        return be32(static_cast<uint32_t>(data.size())) + body + be32(crc(body));
    };
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Every row starts with a byte for its filter, so a row of 300 pixels takes 1 + 3 * 300 =
        // 901 bytes, and 200 rows take 180200.
        raw += '\0';  // no filter
        for (int x = 0; x < width; ++x) {
            const uint32_t c = rgb_at(x, y);
            raw += {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
        }
    }
    // The two bytes of a zlib header; IDAT must hold a zlib stream even when nothing in it is
    // compressed.
    std::string z = "\x78\x01";
    // Adler-32, the checksum at the end of a zlib stream, taken over the raw rows and not over the
    // stored blocks. It starts with a = 1 and b = 0.
    uint32_t a = 1, b = 0;
    for (const unsigned char ch : raw) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block has a 16-bit length, so it holds at most 65535 bytes. The 180200 bytes of the
    // hall are split into 65535, 65535 and 49130.
    for (std::size_t at = 0; at < raw.size(); at += 65535) {
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(65535, raw.size() - at));
        // The 1 marks the last block, after which a decoder stops; the other bits stay zero, which
        // means "stored". `at + n` reaches the full size only in the final round.
        z += static_cast<char>(at + n == raw.size() ? 1 : 0);
        // The length and then its complement, each with the low byte first, unlike the numbers of
        // PNG itself. A decoder compares the two to recognise a damaged block.
        z += {static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
              static_cast<char>((~n >> 8) & 0xff)};
        z.append(raw, at, n);
    }
    // The zlib checksum is big-endian again, with b in the upper half.
    z += be32((b << 16) | a);
    // After the size come 8 bits per sample, colour type 2 for RGB, and zeros. The explicit length
    // of 5 is needed because a plain literal would end at its first zero byte.
    const std::string header = be32(static_cast<uint32_t>(width)) + be32(static_cast<uint32_t>(height)) +
                               std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

// A hall with walls: pale floor, dark outline, a wall across its left part.
std::string hall_png() {
    // 300 by 200 pixels for a floor of 60 by 40, which is 5 pixels per unit in both directions, so
    // the image is not distorted. Row 0 is the top of the picture.
    return png_image(300, 200, [](int x, int y) -> uint32_t {
        const bool outline = x < 4 || y < 4 || x >= 296 || y >= 196;
        const bool wall = x >= 118 && x < 122 && y < 130;
        const bool room = x < 118 && y >= 126 && y < 130;
        // The conditions are joined before the `?` applies: a pixel on any line gets the dark
        // colour and the others the pale one, both as 0xRRGGBB.
        return outline || wall || room ? 0x4a5260 : 0xf3ecdd;
    });
}

struct placed_card {
    int id;
    double x, y;
};

// Builds the answer file a simulator sends out. {101, 10.5, 10} becomes
// {"card_id":101,"x":10.50,"y":10.00}; positions are cut to two decimals, so the lists below must
// not use more.
std::string answer_text(const std::vector<placed_card> &cards) {
    std::string out = "{\"result\":[";
    for (const placed_card &c : cards) {
        char buf[128];
        // The first card is recognised by its address, which works because the loop goes by
        // reference; with a copy every entry would get a comma.
        std::snprintf(buf, sizeof buf, "%s{\"card_id\":%d,\"x\":%.2f,\"y\":%.2f}",
                      &c == cards.data() ? "" : ",", c.id, c.x, c.y);
        out += buf;
    }
    return out + "]}";
}

// The channels' configuration, one host_setup each, in one file with
// numbers, devices and tasks of their own.
std::string site_json(const std::vector<host_setup> &channels, const std::string &floor) {
    // The first setup's whole document becomes the site, and from the others only the channel is
    // taken. At least one setup is needed, or there is no document to print.
    json_ptr site(nullptr, cJSON_Delete);
    cJSON *all = nullptr;
    int number = 1;
    for (const host_setup &s : channels) {
        json_ptr one = parse_json(s.json());
        // The channel is detached because the document around it is freed at the end of the round;
        // left inside, it would go with it.
        cJSON *channel =
            cJSON_DetachItemFromArray(cJSON_GetObjectItemCaseSensitive(one.get(), "channels"), 0);
        // Every setup numbers its channel by itself, so number, device, task id and task name are
        // replaced with values that are distinct within the one file.
        cJSON_ReplaceItemInObjectCaseSensitive(channel, "number", cJSON_CreateNumber(number));
        cJSON_ReplaceItemInObjectCaseSensitive(channel, "device", cJSON_CreateNumber(number));
        cJSON *task = cJSON_GetObjectItemCaseSensitive(channel, "task");
        cJSON_ReplaceItemInObjectCaseSensitive(task, "id", cJSON_CreateNumber(number));
        cJSON_ReplaceItemInObjectCaseSensitive(task, "name",
                                               cJSON_CreateString(("uwb" + std::to_string(number)).c_str()));
        // Done for the first setup only. Its channel has just been detached, so the array `all`
        // points to is empty and gets it back below, followed by the others. Moving the pointer
        // does not move the tree, so `all` stays valid.
        if (!site) {
            site = std::move(one);
            cJSON_AddItemToObject(site.get(), "floor", cJSON_Parse(floor.c_str()));
            all = cJSON_GetObjectItemCaseSensitive(site.get(), "channels");
        }
        // From here the site owns the channel and frees it with the rest.
        cJSON_AddItemToArray(all, channel);
        ++number;
    }
    // cJSON_Print allocates the text, and cJSON_free must release it. The return makes a string of
    // its own before that happens.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(site.get()), cJSON_free);
    return text.get();
}

// Starts from a setup without cards and gives each card two telemetry entries, numbered on without
// a gap. For {101, 102} these are {1, 10, 101, 1}, {2, 11, 101, 2}, {3, 12, 102, 1} and {4, 13,
// 102, 2}.
host_setup channel_for(int port, const std::vector<int> &cards) {
    host_setup s = setup_for_cards(port, 0);
    s.plugin = plugin_path;
    int no = 1;
    for (const int card : cards) {
        s.telemetry.push_back({no, 9 + no, card, 1});
        ++no;
        s.telemetry.push_back({no, 9 + no, card, 2});
        ++no;
    }
    return s;
}

// Where the page put things, read in one go.
const char page_facts_script[] = R"((() => {
  const box = (e) => { const r = e.getBoundingClientRect(); return { l: r.left, t: r.top, r: r.right, b: r.bottom }; };
  // How far any text of `root` runs past its right edge (0 when none does).
  const overrun = (root) => {
    const limit = root.getBoundingClientRect().right;
    let most = 0;
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) most = Math.max(most, r.right - limit);
    }
    return most;
  };
  const plan = document.getElementById("plan");
  return {
    width: innerWidth, height: innerHeight, scroll_width: document.documentElement.scrollWidth,
    plan_box: box(document.querySelector(".plan-box")),
    floor_area: box(plan.querySelector(".floor-area")),
    legend: document.querySelector(".legend").textContent,
    label_note: document.getElementById("label-note").textContent,
    panels: Array.from(document.querySelectorAll("#channels .panel")).map((p) => ({
      channel: +p.dataset.channel, current: p.dataset.current === "true", title: box(p.querySelector("h3")),
      overrun: overrun(p), link: p.querySelector(".facts dd").textContent,
      swatch: p.querySelector(".swatch") ? getComputedStyle(p.querySelector(".swatch")).backgroundColor : "" })),
    table_head: box(document.querySelector("#card-table thead")),
    rows: Array.from(document.querySelectorAll("#card-table tbody tr")).map((r) => ({
      channel: +r.dataset.channel, card: +r.dataset.card, stale: r.classList.contains("stale"),
      state: r.lastElementChild.textContent, box: box(r) })),
    dots: Array.from(plan.querySelectorAll("circle[data-card]")).map((c) => ({
      channel: +c.dataset.channel, card: +c.dataset.card, color: getComputedStyle(c).fill,
      stale: c.closest("g").classList.contains("stale"), box: box(c) })),
    labels: Array.from(plan.querySelectorAll("text.dot-label")).map((t) => ({
      channel: +t.dataset.channel, card: +t.dataset.card, text: t.textContent, box: box(t) })),
  };
})())";

// A rectangle as getBoundingClientRect gives it: pixels from the window's top left corner, with t
// above b. A box can therefore be compared directly with the window's width and height.
struct page_box {
    double l = 0, t = 0, r = 0, b = 0;
    double width() const { return r - l; }
    double height() const { return b - t; }
    // Boxes overlap only when they reach into each other by more than half a pixel both ways. Of
    // two boxes side by side with the first ending at 10, a second starting at 9.8 does not count,
    // one starting at 9.4 does.
    bool overlaps(const page_box &o) const {
        constexpr double slack = 0.5;  // edges that touch do not hide each other
        return l < o.r - slack && o.l < r - slack && t < o.b - slack && o.t < b - slack;
    }
};

std::string describe(const page_box &b) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.1f, %.1f)-(%.1f, %.1f)", b.l, b.t, b.r, b.b);
    return buf;
}

// An edge that is missing becomes NAN, and an EXPECT_LE on it fails.
page_box box_of(const cJSON *o) {
    return {number(o, "l"), number(o, "t"), number(o, "r"), number(o, "b")};
}

std::string text_of(const cJSON *o, const char *key) {
    const cJSON *m = at(o, key);
    return cJSON_IsString(m) ? m->valuestring : "";
}

// What page_facts_script returns, as C++ values. A field added here needs its key in the script
// and its place in read_page().
struct page_facts {
    struct panel {
        int channel;
        bool current;
        page_box title;
        // How many pixels the text runs past the panel's right edge; zero when all of it is
        // inside.
        double overrun;
        std::string link, swatch;
    };
    struct row {
        // Rows are kept in the order of the page's table, which the test of the sorting relies on.
        int channel, card;
        bool stale;
        std::string state;
        page_box box;
    };
    struct mark {
        int channel, card;
        std::string text;  // a dot's colour, a label's text
        // Read for dots only; read_page() sets it to false for labels.
        bool stale;
        page_box box;
    };
    double width = 0, height = 0, scroll_width = 0;
    page_box plan_box, floor_area, table_head;
    std::string legend, label_note;
    std::vector<panel> panels;
    std::vector<row> rows;
    std::vector<mark> dots, labels;

    // Both numbers are needed to find a card, since the page shows several channels. The pointer
    // leads into this object, and null means that the table has no such row.
    const row *row_of(int channel, int card) const {
        for (const row &r : rows)
            if (r.channel == channel && r.card == card) return &r;
        return nullptr;
    }
    const mark *dot_of(int channel, int card) const {
        for (const mark &d : dots)
            if (d.channel == channel && d.card == card) return &d;
        return nullptr;
    }
};

// Nothing comes back when the script could not be run or its result does not parse.
std::optional<page_facts> read_page(headless_browser &browser, std::string *why) {
    const json_ptr root = parse_json(browser.evaluate(page_facts_script, why).value_or(""));
    if (!root) return std::nullopt;
    page_facts f;
    f.width = number(root.get(), "width");
    f.height = number(root.get(), "height");
    f.scroll_width = number(root.get(), "scroll_width");
    f.plan_box = box_of(at(root.get(), "plan_box"));
    f.floor_area = box_of(at(root.get(), "floor_area"));
    f.table_head = box_of(at(root.get(), "table_head"));
    f.legend = text_of(root.get(), "legend");
    f.label_note = text_of(root.get(), "label_note");
    const cJSON *o = nullptr;
    // The loop runs zero times over a missing array, so a key that went astray shows up as an
    // empty list. Tests therefore check the number of entries before they rely on a loop over
    // them.
    cJSON_ArrayForEach(o, at(root.get(), "panels")) {
        // The structs are filled by position; a changed order of members must be followed here.
        f.panels.push_back({static_cast<int>(number(o, "channel")), cJSON_IsTrue(at(o, "current")) != 0,
                            box_of(at(o, "title")), number(o, "overrun"), text_of(o, "link"),
                            text_of(o, "swatch")});
    }
    cJSON_ArrayForEach(o, at(root.get(), "rows")) {
        f.rows.push_back({static_cast<int>(number(o, "channel")), static_cast<int>(number(o, "card")),
                          cJSON_IsTrue(at(o, "stale")) != 0, text_of(o, "state"), box_of(at(o, "box"))});
    }
    cJSON_ArrayForEach(o, at(root.get(), "dots")) {
        f.dots.push_back({static_cast<int>(number(o, "channel")), static_cast<int>(number(o, "card")),
                          text_of(o, "color"), cJSON_IsTrue(at(o, "stale")) != 0, box_of(at(o, "box"))});
    }
    cJSON_ArrayForEach(o, at(root.get(), "labels")) {
        f.labels.push_back({static_cast<int>(number(o, "channel")), static_cast<int>(number(o, "card")),
                            text_of(o, "text"), false, box_of(at(o, "box"))});
    }
    return f;
}

// No label covers another or a dot; a label left out is counted in the note.
void expect_labels_apart(const page_facts &f) {
    for (std::size_t i = 0; i < f.labels.size(); ++i) {
        // Starting at i + 1 compares each pair once and no label with itself.
        for (std::size_t j = i + 1; j < f.labels.size(); ++j)
            EXPECT_FALSE(f.labels[i].box.overlaps(f.labels[j].box))
                << f.labels[i].text << " and " << f.labels[j].text
                << " overlap: " << describe(f.labels[i].box) << " and " << describe(f.labels[j].box);
        // The label's own dot is included: a label must stand beside its dot and not on it.
        for (const auto &d : f.dots)
            EXPECT_FALSE(f.labels[i].box.overlaps(d.box))
                << f.labels[i].text << " covers the dot of card " << d.card;
    }
    // A dot has at most one label, so the difference is what was left out. With 59 dots and 57
    // labels the note has to begin with "2 labels left out"; what comes after that is not checked.
    const std::size_t left = f.dots.size() - f.labels.size();
    if (left == 0)
        EXPECT_EQ(f.label_note, "");
    else
        EXPECT_EQ(
            f.label_note.rfind(std::to_string(left) + (left == 1 ? " label " : " labels ") + "left out", 0),
            0u)
            << f.label_note;
}

// Channel 1 maps 101 to 104 and channel 2 maps 201 to 203; each hears its
// cards once, then an answer without its third card twice (channel 1) or
// three times (channel 2), and its server is gone. Card 104 never comes.
// Channel 3 maps 53 cards, twelve of them standing close together, and
// keeps answering: sixty cards on the site.
// Cards of channels 1 and 2 stand close to each other too.
const std::vector<placed_card> first_of_1{{101, 10, 10}, {102, 30, 20}, {103, 45, 30}};
// 103 is missing here, so it grows one answer older with each of these, as 203 does in the later
// answers of channel 2.
const std::vector<placed_card> later_of_1{{101, 10.5, 10}, {102, 30, 20.5}};
const std::vector<placed_card> first_of_2{{201, 10.8, 10.6}, {202, 30.6, 19.4}, {203, 50, 8}};
// In the end 201 stands at (11, 10.6) and 101 at (10.5, 10), close enough for their labels to get
// into each other's way.
const std::vector<placed_card> later_of_2{{201, 11, 10.6}, {202, 30.6, 19.8}};

std::vector<placed_card> cards_of_3() {
    std::vector<placed_card> out;
    // Cards 301 to 312 in three rows of four, 1.2 apart, from (18, 28) to (21.6, 30.4). The
    // division i / 4 is meant to drop its remainder: it gives the row.
    for (int i = 0; i < 12; ++i) out.push_back({301 + i, 18 + 1.2 * (i % 4), 28 + 1.2 * (i / 4)});
    // The rest of sixty cards, spread over the floor.
    for (int i = 0; i < 41; ++i) out.push_back({313 + i, 4 + 7.0 * (i % 8), 4 + 6.0 * (i / 8)});
    return out;
}

class floor_view_site : public ::testing::TestWithParam<browser_kind> {
protected:
    // Brings the site to a known end state before the browser opens: the cards of channels 1 and 2
    // have a fixed age, and only channel 3 goes on changing. A skip or fatal failure here keeps
    // the test body from running.
    void SetUp() override {
        if (browser_path(GetParam()).empty())
            GTEST_SKIP() << "Debian's " << browser_name(GetParam())
                         << " is not installed (scripts/install-deps.sh)";
        ASSERT_TRUE(dir_.ok());
        const auto crowd = cards_of_3();
        for (const auto &[name, cards] : {std::pair{"first-1.json", first_of_1},
                                          {"later-1.json", later_of_1},
                                          {"first-2.json", first_of_2},
                                          {"later-2.json", later_of_2},
                                          {"crowd-3.json", crowd}})
            ASSERT_TRUE(write_file(dir_.file(name), answer_text(cards)));
        ASSERT_TRUE(write_file(dir_.file("hall.png"), hall_png()));
        ASSERT_NO_FATAL_FAILURE(
            start_sim(0, {"--answer-file", dir_.file("first-1.json"), "--max-requests", "1"}));
        ASSERT_NO_FATAL_FAILURE(
            start_sim(1, {"--answer-file", dir_.file("first-2.json"), "--max-requests", "1"}));
        // Ten answers a second: answers keep coming without flooding the page.
        ASSERT_NO_FATAL_FAILURE(
            start_sim(2, {"--answer-file", dir_.file("crowd-3.json"), "--delay-ms", "100"}));
        // All of channel 3's cards are mapped from the same list its answers are made from, so
        // none of them is without a value.
        std::vector<int> third;
        for (const placed_card &c : crowd) third.push_back(c.id);
        // The simulators have to be running by now, because their ports go into the configuration.
        const std::string site =
            site_json({channel_for(sims_[0]->port(), {101, 102, 103, 104}),
                       channel_for(sims_[1]->port(), {201, 202, 203}), channel_for(sims_[2]->port(), third)},
                      R"({"width": 60, "height": 40, "image": "hall.png"})");
        ASSERT_TRUE(write_file(dir_.file("site.json"), site));
        ASSERT_NO_FATAL_FAILURE(start_web_host(dir_.file("site.json"), host_, web_port_));
        // Each server of channels 1 and 2 answers once and ends; the next on
        // its port answers its last answers and ends too.
        for (const auto &[index, file, answers] :
             {std::tuple{0, "later-1.json", "2"}, {1, "later-2.json", "3"}}) {
            // The server exits once it has given its single answer, so zebhost has been served
            // before the next one takes over. In total channel 1 gets 1 + 2 = 3 answers and
            // channel 2 gets 1 + 3 = 4, the counts the page is waited for below.
            ASSERT_EQ(sims_[index]->wait_exit(patience), 0) << sims_[index]->log_text();
            // Taken before start_sim() destroys the process that knows it.
            const std::string port = std::to_string(sims_[index]->port());
            ASSERT_NO_FATAL_FAILURE(start_sim(
                index, {"--answer-file", dir_.file(file), "--max-requests", answers, "--port", port}));
        }
        // Their ports are held from here on: zebhost keeps connecting there,
        // and a server of another test that took one up would answer it.
        for (const int index : {0, 1}) {
            // The port can be taken only after the last server has left it, so the exit is awaited
            // first.
            ASSERT_EQ(sims_[index]->wait_exit(patience), 0) << sims_[index]->log_text();
            held_ports_.push_back(std::make_unique<refused_port>(sims_[index]->port()));
        }

        // Opened last, so the page does not have to live through the change of servers.
        browser_ = headless_browser::start(GetParam(), dir_.file(""), 1280, 800);
        ASSERT_TRUE(browser_->ok()) << browser_->failure();
        std::string why;
        ASSERT_TRUE(browser_->open("http://127.0.0.1:" + std::to_string(web_port_) + "/", &why)) << why;
        // The page has the settled answers of channels 1 and 2, and the plan.
        const bool settled = browser_->wait_until(
            "(() => { const n = (c) => document.querySelector(`#channels .panel[data-channel=\"${c}\"]`); "
            "return n(1)?.dataset.answers === '3' && n(2)?.dataset.answers === '4' && "
            "+n(3)?.dataset.answers > 0 && document.getElementById('plan-image')?.dataset.loaded === 'true'; "
            "})()",
            patience, &why);
        ASSERT_TRUE(settled) << why << "; answers and plan: "
                             << browser_
                                    ->evaluate(
                                        "Array.from(document.querySelectorAll('#channels .panel'), "
                                        "(p) => p.dataset.answers).join(', ') + '; ' + "
                                        "document.getElementById('plan-image')?.dataset.loaded",
                                        &why)
                                    .value_or(why);
    }

    // A port is chosen by the system unless the caller names one, as the restarts do. The old
    // process object goes first so that its port is free for the new one.
    void start_sim(int index, std::vector<std::string> args) {
        if (std::find(args.begin(), args.end(), "--port") == args.end())
            args.insert(args.end(), {"--port", "0"});
        sims_[index].reset();
        sims_[index] = std::make_unique<sim_process>(args);
        ASSERT_TRUE(sims_[index]->ready()) << sims_[index]->failure();
    }

    // A page that cannot be read is recorded as a failure and gives empty facts, so the caller
    // goes on; tests that index into the lists assert their sizes first.
    page_facts facts() {
        std::string why;
        auto f = read_page(*browser_, &why);
        EXPECT_TRUE(f) << why;
        return f.value_or(page_facts{});
    }

    void screenshot(const std::string &what) {
        save_screenshot(*browser_, "floor-view-" + what + "-" + browser_test_name({GetParam(), 0}) + ".png");
    }

    // Destroyed from the bottom up: the browser, then zebhost, then the held ports and the
    // simulators, and the folder they all use at the very end.
    temp_dir dir_;
    std::unique_ptr<sim_process> sims_[3];
    std::vector<std::unique_ptr<refused_port>> held_ports_;
    std::unique_ptr<child_process> host_;
    std::unique_ptr<headless_browser> browser_;
    int web_port_ = 0;
};

TEST_P(floor_view_site, dims_a_card_three_answers_old_and_not_one_two_answers_old) {
    const page_facts f = facts();
    EXPECT_NE(f.legend.find("value 3 or more answers old"), std::string::npos) << f.legend;
    // 103 was in the first of channel 1's three answers, so its value is two answers old and still
    // current. 203 was in the first of channel 2's four, three answers old, which reaches the
    // limit in the legend. 101 came in every answer.
    for (const auto &[channel, card, dimmed, state] : {std::tuple{1, 103, false, "current"},
                                                       {2, 203, true, "3 answers old"},
                                                       {1, 101, false, "current"}}) {
        const auto *dot = f.dot_of(channel, card);
        const auto *row = f.row_of(channel, card);
        ASSERT_TRUE(dot && row) << "card " << card;
        EXPECT_EQ(dot->stale, dimmed) << "card " << card;
        EXPECT_EQ(row->stale, dimmed) << "card " << card;
        EXPECT_EQ(row->state, state) << "card " << card;
    }
    screenshot("site");
    if (GetParam() == browser_kind::chromium) save_screenshot(*browser_, "floor-view.png");
    expect_no_script_error(*browser_);
}

TEST_P(floor_view_site, lists_cards_never_written_first_then_the_oldest) {
    const page_facts f = facts();
    ASSERT_GE(f.rows.size(), 3u);
    // 104 has no value at all, 203 is three answers old and 103 two, which gives the order of the
    // first three rows. Age is what counts, not the channel, as channel 2 comes between two cards
    // of channel 1.
    EXPECT_EQ(std::pair(f.rows[0].channel, f.rows[0].card), std::pair(1, 104));
    EXPECT_EQ(f.rows[0].state, "no value yet");
    EXPECT_EQ(std::pair(f.rows[1].channel, f.rows[1].card), std::pair(2, 203));
    EXPECT_EQ(std::pair(f.rows[2].channel, f.rows[2].card), std::pair(1, 103));
    expect_no_script_error(*browser_);
}

TEST_P(floor_view_site, says_each_cards_channel_by_colour_and_label_and_keeps_labels_apart) {
    const page_facts f = facts();
    std::map<int, std::set<std::string>> colours;
    // For a dot, `text` is its fill colour as the browser computed it, so it can be compared with
    // the swatch's computed background.
    for (const auto &d : f.dots) colours[d.channel].insert(d.text);
    ASSERT_EQ(colours.size(), 3u);
    std::set<std::string> all;
    for (const auto &[channel, set] : colours) {
        EXPECT_EQ(set.size(), 1u) << "channel " << channel << " has cards of several colours";
        all.insert(set.begin(), set.end());
    }
    // Each channel has exactly one colour by now, so fewer than three in the union means that two
    // channels have the same.
    EXPECT_EQ(all.size(), 3u) << "two channels share a colour";
    for (const auto &p : f.panels) {
        // Looking up an unknown channel creates an empty set, so the size is asserted before the
        // first element is read.
        ASSERT_EQ(colours[p.channel].size(), 1u);
        EXPECT_EQ(p.swatch, *colours[p.channel].begin()) << "channel " << p.channel << "'s panel";
    }
    for (const auto &l : f.labels)
        EXPECT_EQ(l.text, "ch" + std::to_string(l.channel) + ":" + std::to_string(l.card));
    // At 1280 by 800 there is room for every label, even among the twelve cards standing close
    // together. On narrower windows labels may be left out, and only the note has to say so.
    EXPECT_EQ(f.labels.size(), f.dots.size()) << "labels were left out: " << f.label_note;
    expect_labels_apart(f);
    expect_no_script_error(*browser_);
}

TEST_P(floor_view_site, fits_plan_channels_and_cards_in_the_window_and_keeps_text_in_its_panel) {
    page_facts f = facts();
    ASSERT_EQ(f.panels.size(), 3u);
    EXPECT_LE(f.scroll_width, f.width) << "the page scrolls sideways";
    EXPECT_LE(f.plan_box.b, f.height);
    for (const auto &p : f.panels) {
        // Only the heading of each panel has to be visible without scrolling; its details may
        // reach below the window.
        EXPECT_LE(p.title.b, f.height) << "channel " << p.channel << " is below the window";
        EXPECT_LE(p.overrun, 0.5) << "text of channel " << p.channel << "'s panel runs out of it";
    }
    ASSERT_GE(f.rows.size(), 1u);
    EXPECT_LE(f.rows[0].box.b, f.height) << "the cards table starts below the window";
    screenshot("1280x800");

    // Every problem opened, with what to do and its full time: still inside.
    std::string why;
    ASSERT_TRUE(browser_->evaluate(
        "document.querySelectorAll('#channels details').forEach((d) => { d.open = true; })", &why))
        << why;
    // The count of at least four matters: "none is closed" alone would also be true of a page
    // without any problems to open.
    ASSERT_TRUE(
        browser_->wait_until("document.querySelectorAll('#channels details:not([open])').length === 0 && "
                             "document.querySelectorAll('#channels details[open]').length >= 4",
                             patience, &why))
        << why;
    f = facts();
    EXPECT_LE(f.scroll_width, f.width) << "the page scrolls sideways";
    for (const auto &p : f.panels)
        EXPECT_LE(p.overrun, 0.5) << "text of channel " << p.channel << "'s panel runs out of it";
    screenshot("problems-open");

    // A taller window gives the plan the floor's shape and no band of empty plan.
    ASSERT_TRUE(browser_->resize(1280, 1200, &why)) << why;
    // innerHeight shows that the new size has reached the page. The box may be 64 pixels taller
    // than the floor drawn in it, give or take 2: around a floor of 500 a box of 564 passes and
    // one of 600 does not.
    ASSERT_TRUE(browser_->wait_until(
        "(() => { const b = document.querySelector('.plan-box').getBoundingClientRect(); "
        "const a = document.querySelector('#plan .floor-area').getBoundingClientRect(); "
        "return innerHeight === 1200 && b.height > 500 && Math.abs(b.height - (a.height + 64)) < 2; })()",
        patience, &why))
        << why;
    f = facts();
    EXPECT_LE(f.rows[0].box.b, f.height) << "the cards table starts below the window";
    expect_no_script_error(*browser_);
}

// Drawn for the new size of the window, too.
const char plan_drawn_for_its_size[] =
    "(() => { const p = document.getElementById('plan'); "
    "return p.viewBox.baseVal.width === p.clientWidth && p.viewBox.baseVal.height === p.clientHeight; })()";

TEST_P(floor_view_site, draws_the_plan_image_once_and_the_cards_over_it_on_each_answer) {
    std::string why;
    // The image element is kept in a variable of the page, so that later checks can tell the same
    // element from a new one that looks alike.
    const auto sequence = browser_->evaluate(
        "(() => { window.planImage = document.getElementById('plan-image'); return "
        "+document.body.dataset.sequence; })()",
        &why);
    ASSERT_TRUE(sequence) << why;
    // Four things at once: it is the same element, still in the document, still loaded, and before
    // the circles. SVG paints in document order, so what follows the image lies over it.
    const std::string same_image =
        "document.getElementById('plan-image') === window.planImage && window.planImage.isConnected && "
        "window.planImage.dataset.loaded === 'true' && "
        "window.planImage.compareDocumentPosition(document.querySelector('#plan circle[data-card]')) === "
        "Node.DOCUMENT_POSITION_FOLLOWING";
    // Channel 3 keeps answering, so the sequence goes on rising by itself; three steps are enough
    // for the page to have redrawn its cards in the meantime.
    ASSERT_TRUE(
        browser_->wait_until("+document.body.dataset.sequence >= " + *sequence + " + 3", patience, &why))
        << why;
    EXPECT_EQ(browser_->evaluate(same_image, &why).value_or(why), "true")
        << "an answer drew the plan image anew, or drew it over the cards";

    // A plan drawn again at another size moves its image rather than load it again.
    ASSERT_TRUE(browser_->resize(1100, 800, &why)) << why;
    // innerWidth alone would be too early: the window can have its new size before the plan has
    // been drawn for it.
    ASSERT_TRUE(browser_->wait_until(std::string("innerWidth === 1100 && ") + plan_drawn_for_its_size,
                                     patience, &why))
        << why;
    EXPECT_EQ(browser_->evaluate(same_image, &why).value_or(why), "true")
        << "a new size drew the plan image anew, or drew it over the cards";
    expect_no_script_error(*browser_);
}

TEST_P(floor_view_site, resizes_below_the_narrow_width_without_a_script_error) {
    std::string why;
    // Down in steps and then back to 1280 in one go, so that the page is also tried while growing.
    for (const int width : {1000, 899, 860, 700, 420, 1280}) {
        ASSERT_TRUE(browser_->resize(width, 800, &why)) << why;
        ASSERT_TRUE(browser_->wait_until(
            "innerWidth === " + std::to_string(width) + " && " + plan_drawn_for_its_size, patience, &why))
            << why;
        // How many labels fit depends on the width, so this checks that they stay apart and that
        // the note counts those left out, not that all are shown.
        expect_labels_apart(facts());
        if (width == 420) screenshot("420x800");
    }
    expect_no_script_error(*browser_);
}

TEST_P(floor_view_site, shows_every_channel_and_card_as_not_current_once_live_updates_are_lost) {
    page_facts f = facts();
    // Everything must be current first; otherwise the checks after the loss could pass on a page
    // that never was.
    for (const auto &p : f.panels) EXPECT_TRUE(p.current) << "channel " << p.channel;
    // Ends zebhost while the page stays open, which cuts the event stream. The page has to notice
    // this by itself, as no message tells it.
    host_.reset();
    std::string why;
    ASSERT_TRUE(browser_->wait_until("document.body.dataset.current === 'false'", patience, &why)) << why;
    f = facts();
    ASSERT_EQ(f.panels.size(), 3u);
    for (const auto &p : f.panels) {
        EXPECT_FALSE(p.current) << "channel " << p.channel;
        EXPECT_NE(p.link.find("live updates lost"), std::string::npos)
            << "channel " << p.channel << ": " << p.link;
    }
    // Without a dot the loop below would check nothing and pass.
    ASSERT_FALSE(f.dots.empty());
    for (const auto &d : f.dots) EXPECT_TRUE(d.stale) << "card " << d.card << " is drawn current";
    for (const auto &r : f.rows) {
        EXPECT_TRUE(r.stale) << "card " << r.card;
        EXPECT_NE(r.state, "current") << "card " << r.card;
    }
    screenshot("lost");
    expect_no_script_error(*browser_);
}

INSTANTIATE_TEST_SUITE_P(browsers, floor_view_site,
                         ::testing::Values(browser_kind::chromium, browser_kind::firefox), browser_test_name);

}  // namespace
}  // namespace e2e
