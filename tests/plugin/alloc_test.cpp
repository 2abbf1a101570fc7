// What the instance allocates and releases, watched by interposing malloc,
// calloc, realloc and free in this test program. Only the calls made from
// the plug-in's library and from cJSON's count: the platform and the test
// allocate too, and failing theirs would test nothing of the plug-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/plugin_fixture.hpp"

// The interposer runs before AddressSanitizer has mapped its shadow memory
// (its start-up looks up symbols, which allocates): nothing on that path may
// be instrumented.
#define NOT_SANITIZED __attribute__((no_sanitize("address", "undefined")))

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);

malloc_fn next_malloc = nullptr;
calloc_fn next_calloc = nullptr;
realloc_fn next_realloc = nullptr;
free_fn next_free = nullptr;

// dlsym may itself allocate before the real functions are known.
alignas(std::max_align_t) unsigned char bootstrap[4096];
size_t bootstrap_used = 0;
bool resolving = false;

// Address ranges of the libraries whose allocations are watched.
struct code_range {
    uintptr_t begin = 0, end = 0;
};
code_range watched_code[2];

constexpr int tracked_blocks = 4096;

struct watch {
    bool armed = false;
    int fail_at = -1;         // index of the watched allocation to fail, -1 none
    bool fail_after = false;  // fail every one from fail_at on
    int callocs = 0;          // watched calls of calloc
    int allocations = 0;      // watched calls of malloc, calloc and realloc
    int failed = 0;           // allocations refused
    size_t sizes[16] = {};    // of the first watched callocs
    void *blocks[16] = {};
    int frees[16] = {};
    void *live[tracked_blocks] = {};  // watched blocks not yet freed
    int live_count = 0;
};
watch w;

NOT_SANITIZED void resolve() {
    if (next_malloc || resolving) return;
    resolving = true;
    next_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
    next_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
    next_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    next_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

NOT_SANITIZED void *from_bootstrap(size_t bytes) {
    bytes = (bytes + 15) & ~size_t{15};
    if (bootstrap_used + bytes > sizeof bootstrap) return nullptr;
    void *p = bootstrap + bootstrap_used;
    bootstrap_used += bytes;
    return p;  // static storage starts zeroed
}

NOT_SANITIZED bool in_bootstrap(const void *p) {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= bootstrap && b < bootstrap + sizeof bootstrap;
}

int note_library(dl_phdr_info *info, size_t, void *) {
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    int slot = -1;
    if (std::strstr(name, "libhttpclient_uwb")) slot = 0;
    if (std::strstr(name, "libcjson")) slot = 1;
    if (slot < 0) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = begin + ph.p_memsz;
        code_range &r = watched_code[slot];
        if (r.begin == 0 || begin < r.begin) r.begin = begin;
        if (end > r.end) r.end = end;
    }
    return 0;
}

NOT_SANITIZED bool watched_caller(const void *return_address) {
    const auto a = reinterpret_cast<uintptr_t>(return_address);
    for (const code_range &r : watched_code)
        if (a >= r.begin && a < r.end) return true;
    return false;
}

// Whether this watched allocation is refused; counts it either way.
NOT_SANITIZED bool refuse() {
    const int index = w.allocations++;
    const bool fail = w.fail_at >= 0 && (index == w.fail_at || (w.fail_after && index > w.fail_at));
    if (fail) ++w.failed;
    return fail;
}

NOT_SANITIZED void note_block(void *p) {
    if (!p) return;
    for (void *&slot : w.live)
        if (!slot) {
            slot = p;
            ++w.live_count;
            return;
        }
    std::abort();  // more live blocks than a life of the instance can hold
}

NOT_SANITIZED void forget_block(void *p) {
    if (!p) return;
    for (void *&slot : w.live)
        if (slot == p) {
            slot = nullptr;
            --w.live_count;
            return;
        }
}

}  // namespace

extern "C" NOT_SANITIZED void *malloc(size_t size) {
    resolve();
    if (!next_malloc) return from_bootstrap(size);
    if (!w.armed || !watched_caller(__builtin_return_address(0))) return next_malloc(size);
    if (refuse()) return nullptr;
    void *p = next_malloc(size);
    note_block(p);
    return p;
}

extern "C" NOT_SANITIZED void *calloc(size_t n, size_t size) {
    resolve();
    if (!next_calloc) return from_bootstrap(n * size);
    if (!w.armed || !watched_caller(__builtin_return_address(0))) return next_calloc(n, size);
    const int index = w.callocs++;
    if (refuse()) return nullptr;
    void *p = next_calloc(n, size);
    if (index < 16) {
        w.sizes[index] = n * size;
        w.blocks[index] = p;
    }
    note_block(p);
    return p;
}

extern "C" NOT_SANITIZED void *realloc(void *old, size_t size) {
    resolve();
    if (in_bootstrap(old)) {  // handed out while resolving: moves to the real heap
        const auto room =
            static_cast<size_t>(bootstrap + sizeof bootstrap - static_cast<unsigned char *>(old));
        void *p = malloc(size);
        if (p) std::memcpy(p, old, std::min(size, room));
        return p;
    }
    if (!next_realloc) return from_bootstrap(size);
    if (!w.armed || !watched_caller(__builtin_return_address(0))) return next_realloc(old, size);
    if (refuse()) return nullptr;
    void *p = next_realloc(old, size);
    if (p) {
        forget_block(old);
        note_block(p);
    }
    return p;
}

extern "C" NOT_SANITIZED void free(void *p) {
    if (!p || in_bootstrap(p)) return;
    resolve();
    if (w.armed) {
        for (int i = 0; i < 16 && i < w.callocs; ++i)
            if (w.blocks[i] == p) ++w.frees[i];
        forget_block(p);
    }
    next_free(p);
}

namespace {

// Finds the watched libraries once they are loaded (both are linked in).
void locate_watched_code() {
    if (watched_code[0].end == 0) dl_iterate_phdr(note_library, nullptr);
    ASSERT_NE(watched_code[0].end, 0u) << "the plug-in's library is not loaded";
    ASSERT_NE(watched_code[1].end, 0u) << "cJSON's library is not loaded";
}

class allocation : public uwb_test::plugin_fixture {
protected:
    void SetUp() override {
        w = watch{};
        locate_watched_code();
    }
    void TearDown() override {
        w.armed = false;
        plugin_fixture::TearDown();
    }
    protocol_handle *create_watched() {
        w.armed = true;
        protocol_handle *h = create();
        w.armed = false;
        return h;
    }
    void free_watched() {
        w.armed = true;
        destroy();
        w.armed = false;
    }
};

TEST_F(allocation, instance_takes_handle_state_and_map_and_frees_each_once) {
    host.add_yc(device, 1, 10, 101, 1);
    host.add_yc(device, 2, 11, 101, 2);
    ASSERT_NE(create_watched(), nullptr);
    ASSERT_EQ(w.callocs, 3);
    EXPECT_EQ(w.sizes[0], sizeof(protocol_handle));
    EXPECT_EQ(w.sizes[1], sizeof(channel_state));
    EXPECT_EQ(w.sizes[2], 2 * sizeof(point_map_entry));
    free_watched();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.frees[i], 1) << "block " << i;
}

TEST_F(allocation, passes_and_resets_allocate_nothing) {
    wire.set_open(true);
    task.set_attr(0, "SendPeriod", 0);
    create();
    w.armed = true;
    for (int i = 0; i < 5; ++i) pass();
    zeb_protocol_reset(handle, 2);
    w.armed = false;
    EXPECT_EQ(w.callocs, 0);
}

struct failure_case {
    int fail_at;
    bool instance;  // whether an instance still comes back
    int callocs;    // calls made
};

std::string block_name(int index) {
    const char *names[] = {"handle", "state", "map"};
    return names[index];
}

void PrintTo(const failure_case &c, std::ostream *os) {
    *os << block_name(c.fail_at);
}

class allocation_failure : public allocation, public ::testing::WithParamInterface<failure_case> {};

TEST_P(allocation_failure, failed_block_is_handled) {
    host.add_yc(device, 1, 10, 101, 1);
    w.fail_at = GetParam().fail_at;
    protocol_handle *h = create_watched();
    EXPECT_EQ(h != nullptr, GetParam().instance);
    EXPECT_EQ(w.callocs, GetParam().callocs);
    if (GetParam().fail_at == 1) {
        EXPECT_EQ(w.frees[0], 1);  // the handle is given back
    }
    if (h) {
        EXPECT_EQ(state().map, nullptr);
        EXPECT_EQ(state().map_count, 0);
        EXPECT_EQ(device.ext_reads, 0);  // no point was visited
    }
}

INSTANTIATE_TEST_SUITE_P(blocks, allocation_failure,
                         ::testing::Values(failure_case{0, false, 1}, failure_case{1, false, 2},
                                           failure_case{2, true, 3}),
                         [](const auto &info) { return block_name(info.param.fail_at); });

TEST_F(allocation, map_failure_reports_zero_from_init_point) {
    host.add_yc(device, 1, 10, 101, 1);
    create();
    w.fail_at = 0;
    w.armed = true;
    EXPECT_EQ(init_point(&state()), 0);
    w.armed = false;
    EXPECT_EQ(state().map, nullptr);
    EXPECT_EQ(state().map_count, 0);
}

// ---- a whole instance life, with each allocation failing in turn -------------------------

struct card_values {
    float x_a, y_a, x_b, y_b;  // cards 101 and 102
};

std::string body_of(const card_values &v) {
    char text[256];
    std::snprintf(text, sizeof text,
                  R"({"result":[{"card_id":101,"x":%.2f,"y":%.2f},{"card_id":102,"x":%.2f,"y":%.2f}]})",
                  v.x_a, v.y_a, v.x_b, v.y_b);
    return text;
}

std::string content_length_answer(const std::string &status_line, const std::string &body) {
    return status_line +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string chunked_answer(const std::string &body, std::size_t chunk) {
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string part = body.substr(at, chunk);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The text in `count` reads of about equal size.
std::vector<std::string> pieces(const std::string &text, std::size_t count) {
    std::vector<std::string> out;
    const std::size_t size = (text.size() + count - 1) / count;
    for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
    return out;
}

using point_values = std::vector<std::optional<float>>;

// What one step of the life did.
struct step_record {
    std::string name;
    int first_allocation = 0;  // watched allocations made before the step
    int parse_failures = 0;    // parse-failure lines the step logged
    int not_found = 0;         // lines saying the answer holds no "result"
    point_values points;       // after the step
};

const std::string parse_failed_text =
    "uwb1,chanNo=5,httpclient_UWB_m,son\xbd\xe2\xce\xf6\xca\xa7\xb0\xdc\n"; /* son解析失败 */
const std::string not_found_text =
    "uwb1,chanNo=5,DevNo=3, \xc3\xbb\xd3\xd0\xd5\xd2\xb5\xbd" /* 没有找到 */ "result";

constexpr card_values first_values{1.25f, 2.5f, 3.75f, 4.5f};
constexpr card_values chunked_values{11.5f, 12.25f, 13.5f, 14.75f};
constexpr card_values last_values{21.5f, 22.25f, 23.5f, 24.75f};

// One instance from create to free on a fresh host: an answer framed by
// Content-Length and one chunked, each arriving in pieces; a 503 held and
// thrown away; an answer without "result"; a reset with reason 2 and one with
// reason 0 (the channel closed and opened again); a last answer; free.
class instance_life {
public:
    instance_life() {
        host.add_yc(device, 1, 10, 101, 1);
        host.add_yc(device, 2, 11, 101, 2);
        host.add_yc(device, 3, 12, 102, 1);
        host.add_yc(device, 4, 13, 102, 2);
        task.set_attr(0, "SendPeriod", 0);
        task.set_attr(1, "MsgWaitTimeout", 100);
        wire.set_open(true);
    }

    // The steps up to free, or up to create when it gave no instance.
    std::vector<step_record> run() {
        begin("create");
        handle_ = zeb_protocol_create(task.object(), device.number_address(), channel.object());
        end();
        if (!handle_) return steps_;
        answer("content_length_in_pieces",
               pieces(content_length_answer("HTTP/1.1 200 OK", body_of(first_values)), 3));
        answer("chunked_in_pieces", pieces(chunked_answer(body_of(chunked_values), 17), 4));
        answer("status_503", {content_length_answer("HTTP/1.1 503 Service Unavailable", R"({"error":1})")});
        answer("without_result", pieces(content_length_answer("HTTP/1.1 200 OK", R"({"cards":[1,2,3]})"), 2));
        begin("reset_2");
        zeb_protocol_reset(handle_, 2);
        end();
        begin("reset_0");
        wire.set_open(false);
        zeb_protocol_reset(handle_, 0);
        zeb_protocol_loop(handle_);
        end();
        answer("content_length_after_the_resets",
               pieces(content_length_answer("HTTP/1.1 200 OK", body_of(last_values)), 3));
        begin("free");
        zeb_protocol_free(handle_);
        handle_ = nullptr;
        end();
        return steps_;
    }

    bool created() const { return created_; }
    bool had_map() const { return had_map_; }

private:
    void begin(const char *name) {
        step_record step;
        step.name = name;
        step.first_allocation = w.allocations;
        steps_.push_back(step);
        log_mark_ = host.logs().size();
        w.armed = true;
    }
    void end() {
        w.armed = false;
        step_record &step = steps_.back();
        for (std::size_t i = log_mark_; i < host.logs().size(); ++i) {
            if (host.logs()[i].text == parse_failed_text) ++step.parse_failures;
            if (host.logs()[i].text == not_found_text) ++step.not_found;
        }
        for (int appno = 10; appno <= 13; ++appno) {
            const zeb::yc_point *point = host.find_yc(uwb_test::task_id, appno);
            step.points.push_back(point && point->has_value ? std::optional<float>(point->last.value)
                                                            : std::nullopt);
        }
        if (step.name == "create" && handle_) {
            created_ = true;
            had_map_ = handle_->state->map != nullptr;
        }
    }

    // A request, then the pieces one read each, then passes on a moving
    // clock until the answer is taken in or thrown away.
    void answer(const char *name, const std::vector<std::string> &arrivals) {
        begin(name);
        host.clock().advance(2100);  // past the response window of a thrown-away answer
        zeb_protocol_loop(handle_);
        const std::size_t shown = received();
        for (const std::string &piece : arrivals) {
            wire.push(piece);
            zeb_protocol_loop(handle_);
        }
        for (int i = 0; i < 20 && received() == shown; ++i) {
            host.clock().advance(100);
            zeb_protocol_loop(handle_);
        }
        end();
    }

    std::size_t received() const {
        std::size_t n = 0;
        for (const auto &m : host.monitor()) n += m.dir == zeb::direction::rx;
        return n;
    }

    zeb::platform host;
    zeb::task &task = host.add_task(uwb_test::task_id, uwb_test::task_name);
    zeb::device &device = host.add_device(uwb_test::dev_no, task);
    zeb::channel &channel = host.add_scripted_channel(uwb_test::chan_no);
    zeb::scripted_channel &wire = channel.scripted();
    protocol_handle *handle_ = nullptr;
    std::vector<step_record> steps_;
    std::size_t log_mark_ = 0;
    bool created_ = false;
    bool had_map_ = false;
};

point_values values_of(const card_values &v) {
    return {v.x_a, v.y_a, v.x_b, v.y_b};
}

// The life without a failure: what every failing life is measured against.
class allocation_life : public ::testing::Test {
protected:
    void SetUp() override {
        w = watch{};
        locate_watched_code();
        instance_life life;
        clean = life.run();
        total = w.allocations;
    }
    void TearDown() override { w.armed = false; }

    // The step of the clean life that made allocation `index`.
    std::size_t step_of(int index) const {
        std::size_t s = 0;
        while (s + 1 < clean.size() && clean[s + 1].first_allocation <= index) ++s;
        return s;
    }
    bool allocates(std::size_t s) const {
        const int next = s + 1 < clean.size() ? clean[s + 1].first_allocation : total;
        return next > clean[s].first_allocation;
    }

    void check_failing_life(int fail_at, bool fail_after);

    std::vector<step_record> clean;
    int total = 0;
};

TEST_F(allocation_life, without_failures_takes_every_answer_and_gives_back_every_block) {
    ASSERT_EQ(clean.size(), 9u);
    EXPECT_EQ(clean[1].first_allocation, 3) << "create takes the handle, the state and the map";
    EXPECT_TRUE(allocates(1) && allocates(2) && allocates(4)) << "cJSON parses each 200 answer";
    EXPECT_EQ(clean[1].points, values_of(first_values));
    EXPECT_EQ(clean[2].points, values_of(chunked_values));
    EXPECT_EQ(clean[3].points, values_of(chunked_values)) << "the 503 wrote a point";
    EXPECT_EQ(clean[4].not_found, 1);
    EXPECT_EQ(clean[7].points, values_of(last_values));
    for (const auto &step : clean) EXPECT_EQ(step.parse_failures, 0) << step.name;
    EXPECT_EQ(w.live_count, 0) << "blocks still held after free";
}

void allocation_life::check_failing_life(int fail_at, bool fail_after) {
    w = watch{};
    w.fail_at = fail_at;
    w.fail_after = fail_after;
    instance_life life;
    const std::vector<step_record> got = life.run();
    const std::size_t failing = step_of(fail_at);
    SCOPED_TRACE("allocation " + std::to_string(fail_at) + (fail_after ? " and all after it" : " alone") +
                 ", made in step " + clean[failing].name);

    EXPECT_EQ(w.live_count, 0) << "blocks still held at the end";
    const bool handle_or_state = fail_at < 2;  // the first two of create
    ASSERT_EQ(life.created(), !handle_or_state);
    if (!life.created()) {
        EXPECT_EQ(got.size(), 1u);
        return;
    }
    EXPECT_EQ(life.had_map(), fail_at != 2);
    ASSERT_EQ(got.size(), clean.size());

    point_values expected(4);
    for (std::size_t s = 1; s < clean.size(); ++s) {
        SCOPED_TRACE("step " + clean[s].name);
        // Which parses of this step ran out of memory.
        const bool refused = s == failing || (fail_after && s > failing && allocates(s));
        const int failures = refused && allocates(s) ? 1 : 0;
        EXPECT_EQ(got[s].parse_failures, failures);
        EXPECT_EQ(got[s].not_found, failures ? 0 : clean[s].not_found);
        if (life.had_map() && !failures && clean[s].points != clean[s - 1].points) expected = clean[s].points;
        EXPECT_EQ(got[s].points, expected);
    }
}

TEST_F(allocation_life, each_allocation_failing_alone_costs_that_answer_only) {
    ASSERT_GT(total, 3);
    RecordProperty("allocations", total);
    for (int k = 0; k < total; ++k) check_failing_life(k, false);
}

TEST_F(allocation_life, each_allocation_failing_with_all_after_it_leaves_nothing_held) {
    for (int k = 0; k < total; ++k) check_failing_life(k, true);
}

}  // namespace
