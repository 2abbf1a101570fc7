// zebhost in steady state allocates nothing per exchange: the runner, the
// console printing a line per answer, the stand-in platform, the TCP channel
// and the plug-in, driven here as zebhost's run loop drives them.
//
// This program interposes malloc, calloc, realloc and the aligned
// allocations (operator new comes through them too). Only the test's own
// thread counts: the server's thread allocates as it likes. The plug-in's
// cJSON parses every answer into allocated nodes; cJSON takes its memory
// through the hooks set below, which mark the allocation as cJSON's, so it
// is counted apart from everything else.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/runner_fixture.hpp"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {

thread_local bool counting = false;
thread_local bool in_cjson = false;
thread_local unsigned long others = 0;
thread_local unsigned long by_cjson = 0;

void note() {
    if (!counting) return;
    ++(in_cjson ? by_cjson : others);
}

void *cjson_malloc(size_t n) {
    in_cjson = true;
    void *p = std::malloc(n);
    in_cjson = false;
    return p;
}

}  // namespace

extern "C" void *malloc(size_t n) {
    note();
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n) {
    note();
    return __libc_realloc(p, n);
}

extern "C" void *aligned_alloc(size_t alignment, size_t n) {
    note();
    return __libc_memalign(alignment, n);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t n) {
    note();
    void *p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

namespace {

using uwb_test::answer_of;
using uwb_test::both_axes_of;
using uwb_test::canned_server;

class zebhost_allocation : public uwb_test::runner_fixture {
protected:
    void SetUp() override {
        cJSON_Hooks hooks{cjson_malloc, std::free};
        cJSON_InitHooks(&hooks);
    }
    void TearDown() override {
        counting = false;
        cJSON_InitHooks(nullptr);
        runner_fixture::TearDown();
    }
    static void arm() {
        others = by_cjson = 0;
        counting = true;
    }
};

TEST_F(zebhost_allocation, the_watch_sees_this_threads_allocations_and_tells_cjsons_apart) {
    arm();
    std::vector<int> *v = new std::vector<int>(100);
    cJSON *root = cJSON_Parse(R"({"result":[1,2]})");
    counting = false;
    EXPECT_EQ(others, 2u) << "the vector and its elements";
    EXPECT_GE(by_cjson, 3u) << "an object, an array and its two numbers";
    cJSON_Delete(root);
    delete v;
}

TEST_F(zebhost_allocation, exchanges_after_the_first_allocate_nothing_but_cjsons_nodes) {
    canned_server::options opts;
    opts.body = answer_of(50);
    start(opts, both_axes_of(40), 60000);
    // The first exchanges grow what is kept for good: the stdio buffer of
    // the lines, the channel's queue, the poll set.
    ASSERT_TRUE(run_on_events(20, 200));

    arm();
    const bool ran = run_on_events(520, 5000);
    counting = false;
    ASSERT_TRUE(ran) << host->total_taken() << " answers";
    EXPECT_EQ(others, 0u) << "allocations during 500 exchanges besides cJSON's";
    EXPECT_GE(by_cjson, 500u) << "the answers were not parsed under the watch";
    EXPECT_EQ(channel().yc[79]->write_count, 520u);
    EXPECT_NE(printed().find("chan 1 answer 520: 50 cards, 40 mapped, 80 points written; 101 x=0.5 y=0"),
              std::string::npos);
}

}  // namespace
