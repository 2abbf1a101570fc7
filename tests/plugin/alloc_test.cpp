// What the instance allocates and releases, watched by interposing calloc
// and free in this test program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "support/plugin_fixture.hpp"

namespace {

using calloc_fn = void *(*)(size_t, size_t);
using free_fn = void (*)(void *);

calloc_fn next_calloc = nullptr;
free_fn next_free = nullptr;

// dlsym may itself call calloc before the real one is known.
alignas(std::max_align_t) unsigned char bootstrap[4096];
size_t bootstrap_used = 0;

struct watch {
    bool armed = false;
    int fail_at = -1;  // index of the watched calloc to fail, -1 none
    int callocs = 0;
    size_t sizes[16] = {};
    void *blocks[16] = {};
    int frees[16] = {};
};
watch w;

void resolve() {
    if (!next_calloc) {
        next_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
        next_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
    }
}

bool in_bootstrap(void *p) {
    auto *b = static_cast<unsigned char *>(p);
    return b >= bootstrap && b < bootstrap + sizeof bootstrap;
}

}  // namespace

extern "C" void *calloc(size_t n, size_t size) {
    static bool resolving = false;
    if (!next_calloc) {
        if (resolving) {
            size_t bytes = (n * size + 15) & ~size_t{15};
            void *p = bootstrap + bootstrap_used;
            bootstrap_used += bytes;
            return p;  // static storage starts zeroed
        }
        resolving = true;
        resolve();
        resolving = false;
    }
    if (!w.armed) return next_calloc(n, size);
    const int index = w.callocs++;
    if (index == w.fail_at) return nullptr;
    void *p = next_calloc(n, size);
    if (index < 16) {
        w.sizes[index] = n * size;
        w.blocks[index] = p;
    }
    return p;
}

extern "C" void free(void *p) {
    if (!p || in_bootstrap(p)) return;
    resolve();
    if (w.armed)
        for (int i = 0; i < 16 && i < w.callocs; ++i)
            if (w.blocks[i] == p) ++w.frees[i];
    next_free(p);
}

namespace {

class allocation : public uwb_test::plugin_fixture {
protected:
    void SetUp() override { w = watch{}; }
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

}  // namespace
