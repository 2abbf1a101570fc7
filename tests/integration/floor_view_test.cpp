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
#include <memory>
#include <regex>
#include <thread>

#include "headless_browser.hpp"
#include "uwb_sim_harness.hpp"
#include "zebhost_harness.hpp"

namespace e2e {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using uwb_sim_test::round_trip;
using uwb_sim_test::sim_process;

json_ptr parse_json(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

const cJSON *at(const cJSON *o, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

double number(const cJSON *o, const char *key) {
    const cJSON *m = at(o, key);
    return cJSON_IsNumber(m) ? m->valuedouble : NAN;
}

std::string request(std::string_view method, std::string_view path, std::string_view extra = "") {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(extra) + "Connection: close\r\n\r\n";
}

// An event stream read off a socket of its own.
class event_stream {
public:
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

    const std::string &head() const { return head_; }

    // The next event's id and data; empty when none came within `patience`.
    std::optional<std::pair<long, std::string>> next() {
        static const std::regex event(R"((?:^|\n)id: (\d+)\ndata: ([^\n]*)\n\n)");
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (connected_) {
            std::smatch m;
            if (head_.empty() && text_.find("\r\n\r\n") != std::string::npos) {
                head_ = text_.substr(0, text_.find("\r\n\r\n"));
                text_.erase(0, head_.size() + 4);
            }
            if (!head_.empty() && std::regex_search(text_, m, event)) {
                auto out = std::make_pair(std::stol(m[1]), m[2].str());
                text_.erase(0, static_cast<std::size_t>(m.position(0) + m.length(0)));
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            // The chunk sizes between the events do not matter here.
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string head_, text_;
};

struct run_setup {
    std::vector<std::string> sim_args;
    std::string floor = R"({"width": 60, "height": 40})";
    bool with_plan = false;
};

const std::string plan_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600 400"><rect width="600" height="400" fill="#eef"/></svg>)";

// uwb-sim with three cards at a frozen time, and zebhost mapping four (card
// 104 never comes) with its floor view on a port of its choosing.
class floor_view : public ::testing::Test {
protected:
    void start(const run_setup &r = {}) {
        ASSERT_TRUE(dir_.ok());
        std::vector<std::string> sim_args{"--frozen-time", "100", "--cards", "3", "--port", "0"};
        sim_args.insert(sim_args.end(), r.sim_args.begin(), r.sim_args.end());
        start_sim(sim_args);
        host_setup s = setup_for_cards(sim_->port(), 4);
        s.plugin = plugin_path;
        s.floor = r.floor;
        if (r.with_plan) {
            ASSERT_TRUE(write_file(dir_.file("hall.svg"), plan_svg));
            s.floor = R"({"width": 60, "height": 40, "image": "hall.svg"})";
        }
        ASSERT_TRUE(write_file(dir_.file("site.json"), s.json()));
        host_ = std::make_unique<child_process>(
            zebhost_command(dir_.file("site.json"), {"--web", "127.0.0.1:0", "--seconds", "120"}));
        static const std::regex line(R"(web view on http://127\.0\.0\.1:(\d+)/)");
        // The port is taken out while the text it stands in still lives.
        ASSERT_TRUE(host_->wait_for_stderr(
            [&](const std::string &t) {
                std::smatch m;
                if (std::regex_search(t, m, line)) web_port_ = std::stoi(m[1]);
                return web_port_ > 0;
            },
            patience))
            << host_->stderr_text();
    }

    void start_sim(const std::vector<std::string> &args) {
        sim_.reset();
        sim_ = std::make_unique<sim_process>(args);
        ASSERT_TRUE(sim_->ready()) << sim_->failure();
    }

    // /api/state once `holds` is true of it.
    json_ptr state_when(const std::function<bool(const cJSON *)> &holds) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto r = round_trip(web_port_, request("GET", "/api/state"));
            json_ptr root = parse_json(r.body);
            if (root && holds(root.get())) return root;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the state never got there; last: " << r.raw.substr(0, 600);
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
            if (s && s->answers > 0 && !s->cards.empty()) return *s;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "uwb-sim never answered: " << why;
                return {};
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    temp_dir dir_;
    std::unique_ptr<sim_process> sim_;
    std::unique_ptr<child_process> host_;
    int web_port_ = 0;
};

const cJSON *first_channel(const cJSON *state) {
    return cJSON_GetArrayItem(at(state, "channels"), 0);
}

long answers_of(const cJSON *state) {
    const double n = number(first_channel(state), "answers");
    return std::isnan(n) ? -1 : static_cast<long>(n);
}

struct path_case {
    const char *name;
    const char *method;
    const char *path;
    int status;
    const char *type;  // the start of the Content-Type
};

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

class floor_view_paths : public floor_view, public ::testing::WithParamInterface<path_case> {};

TEST_P(floor_view_paths, answer_only_get_on_their_own_paths_with_strict_headers) {
    const path_case &c = GetParam();
    start();
    const auto r = round_trip(web_port_, request(c.method, c.path, "Origin: http://elsewhere.example\r\n"));
    ASSERT_TRUE(r.complete || std::string_view(c.method) == "HEAD") << r.raw.substr(0, 300);
    EXPECT_EQ(r.status(), c.status) << r.status_line;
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

TEST_F(floor_view, api_state_gives_the_channel_and_each_card_as_uwb_sim_sent_it) {
    start();
    const sim_state sim = answered_state();
    const json_ptr state = state_when([](const cJSON *s) { return answers_of(s) >= 2; });
    ASSERT_TRUE(state);
    const cJSON *floor = at(state.get(), "floor");
    EXPECT_EQ(number(floor, "width"), 60);
    EXPECT_EQ(number(floor, "height"), 40);
    EXPECT_TRUE(cJSON_IsTrue(at(floor, "configured")));
    EXPECT_TRUE(cJSON_IsNull(at(floor, "image")));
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
        const cJSON *card = cJSON_GetArrayItem(cards, want.card_id - 101);
        EXPECT_EQ(number(card, "card"), want.card_id);
        EXPECT_EQ(static_cast<float>(number(card, "x")), want.x) << "card " << want.card_id;
        EXPECT_EQ(static_cast<float>(number(card, "y")), want.y) << "card " << want.card_id;
        EXPECT_GE(number(card, "written_at"), 1);
        EXPECT_EQ(cJSON_GetArraySize(at(card, "trail")), 1) << "a card standing still leaves one place";
    }
    const cJSON *missing = cJSON_GetArrayItem(cards, 3);
    EXPECT_EQ(number(missing, "card"), 104);
    EXPECT_TRUE(cJSON_IsNull(at(missing, "x")));
    EXPECT_TRUE(cJSON_IsNull(at(missing, "written_at")));
}

TEST_F(floor_view, the_event_stream_starts_with_the_state_and_brings_each_answer) {
    start();
    answered_state();
    event_stream events(web_port_);
    const auto first = events.next();
    ASSERT_TRUE(first) << "no event at once";
    EXPECT_NE(events.head().find("Content-Type: text/event-stream"), std::string::npos) << events.head();
    const json_ptr a = parse_json(first->second);
    ASSERT_TRUE(a) << first->second;
    EXPECT_EQ(number(a.get(), "sequence"), first->first) << "the id is the snapshot's sequence number";
    // uwb-sim is asked again as soon as it answered; each answer is news.
    const auto later = events.next();
    ASSERT_TRUE(later);
    const json_ptr b = parse_json(later->second);
    ASSERT_TRUE(b) << later->second;
    EXPECT_GT(later->first, first->first);
    EXPECT_GT(answers_of(b.get()), answers_of(a.get()));
}

TEST_F(floor_view, a_stream_taken_up_again_gets_the_current_state_at_once) {
    // uwb-sim answers once and ends: the channel closes, connects are
    // refused, and the state stays as it is from then on.
    run_setup once;
    once.sim_args = {"--max-requests", "1"};
    start(once);
    const json_ptr settled = state_when([](const cJSON *s) {
        const cJSON *status = cJSON_GetArrayItem(at(first_channel(s), "status"), 0);
        return answers_of(s) == 1 && number(status, "value") == 1 &&
               std::string_view(at(first_channel(s), "link")->valuestring) == "closed";
    });
    ASSERT_TRUE(settled);
    const long current = static_cast<long>(number(settled.get(), "sequence"));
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
    const json_ptr state = state_when([](const cJSON *) { return true; });
    ASSERT_TRUE(state);
    EXPECT_STREQ(at(at(state.get(), "floor"), "image")->valuestring, "/plan");
}

TEST_F(floor_view, a_taken_port_stops_zebhost_with_a_message) {
    start();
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
    double x = 0, y = 0, cx = 0, cy = 0;
    bool stale = false;
};

struct drawn_plan {
    double scale = 0, ox = 0, oy = 0;
    std::vector<drawn_dot> dots;
};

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
        ASSERT_TRUE(d) << "no dot for card " << c.card_id;
        EXPECT_EQ(d->channel, 1);
        EXPECT_EQ(static_cast<float>(d->x), c.x) << "card " << c.card_id;
        EXPECT_EQ(static_cast<float>(d->y), c.y) << "card " << c.card_id;
        EXPECT_NEAR(d->cx, plan.ox + c.x * plan.scale, 0.01) << "card " << c.card_id;
        EXPECT_NEAR(d->cy, plan.oy - c.y * plan.scale, 0.01) << "card " << c.card_id << ": y grows upwards";
    }
}

std::string float_literal(float x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
    return buf;
}

std::string card_is_at(int card, float x) {
    return "(() => { const c = document.querySelector('#plan circle[data-card=\"" + std::to_string(card) +
           "\"]'); return c !== null && Math.fround(+c.dataset.x) === Math.fround(" + float_literal(x) +
           "); })()";
}

class floor_view_in_a_browser : public floor_view, public ::testing::WithParamInterface<browser_kind> {};

std::string browser_test_name(const ::testing::TestParamInfo<browser_kind> &info) {
    return info.param == browser_kind::chromium ? "chromium" : "firefox";
}

void expect_no_script_error(headless_browser &browser) {
    std::string why;
    const auto errors = browser.script_errors(&why);
    ASSERT_TRUE(errors) << why;
    for (const std::string &e : *errors) ADD_FAILURE() << "the page raised: " << e;
}

[[maybe_unused]] void save_screenshot(headless_browser &browser, const std::string &name) {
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
    ASSERT_EQ(before.cards.size(), 3u);

    const auto started = headless_browser::start(GetParam(), dir_.file(""), 1280, 800);
    headless_browser &browser = *started;
    ASSERT_TRUE(browser.ok()) << browser.failure();
    std::string why;
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(web_port_) + "/", &why)) << why;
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
    EXPECT_NE(rows->find("104–––no value yet"), std::string::npos) << *rows;
    const auto panel = browser.evaluate("document.querySelector('#channels .panel').textContent", &why);
    ASSERT_TRUE(panel) << why;
    EXPECT_NE(panel->find("Linkup"), std::string::npos) << *panel;
    EXPECT_NE(panel->find("Status 1comm normal"), std::string::npos) << *panel;

    // Later answers from another moment, and without card 103: 101 and 102
    // move on the open page, 103 stays where it was and is dimmed.
    const int port = sim_->port();
    start_sim({"--frozen-time", "200", "--cards", "2", "--port", std::to_string(port)});
    const sim_state after = answered_state();
    ASSERT_EQ(after.cards.size(), 2u);
    ASSERT_NE(after.cards[0].x, before.cards[0].x) << "uwb-sim's cards did not move between the two times";
    ASSERT_TRUE(browser.wait_until(
        card_is_at(101, after.cards[0].x) + " && " + card_is_at(102, after.cards[1].x), patience, &why))
        << why;
    ASSERT_TRUE(browser.wait_until(
        "document.querySelector('#plan circle[data-card=\"103\"]').closest('g').classList.contains('stale')",
        patience, &why))
        << why;
    plan = read_plan(browser, &why);
    ASSERT_TRUE(plan) << why;
    expect_dots_at(*plan, after.cards);
    expect_dots_at(*plan, {before.cards[2]});
    EXPECT_FALSE(dot_of(*plan, 101)->stale);
    EXPECT_TRUE(dot_of(*plan, 103)->stale);
    const auto trail =
        browser.evaluate("document.querySelector('#plan polyline[data-card=\"101\"]') !== null", &why);
    EXPECT_EQ(trail.value_or(why), "true") << "card 101 shows where it came from";

    // On a narrow screen the plan is drawn again at its new scale.
    const double wide_scale = plan->scale;
    ASSERT_TRUE(browser.resize(420, 900, &why)) << why;
    ASSERT_TRUE(browser.wait_until(
        "+document.getElementById('plan').dataset.scale < " + std::to_string(wide_scale), patience, &why))
        << why;
    plan = read_plan(browser, &why);
    ASSERT_TRUE(plan) << why;
    expect_dots_at(*plan, after.cards);
    expect_no_script_error(browser);
}

INSTANTIATE_TEST_SUITE_P(browsers, floor_view_in_a_browser,
                         ::testing::Values(browser_kind::chromium, browser_kind::firefox), browser_test_name);

}  // namespace
}  // namespace e2e
