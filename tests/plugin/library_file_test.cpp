// What the built plug-in file offers the host and what it needs from it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/elf_reader.hpp"

namespace {

// Compares the symbol table and library list of the built plug-in with fixed expectations. SetUp
// reads the file named by UWB_PLUGIN_FILE into `image`, and the tests then look at one side of it
// each: the functions it defines, the kinds of symbol it exposes, the libraries it needs and the
// allocators it imports. The set returned here is compared exactly, so adding or removing an
// exported function means changing it too.
std::set<std::string> exported_functions() {
    return {"zeb_protocol_create",
            "zeb_protocol_loop",
            "zeb_protocol_reset",
            "zeb_protocol_free",
            "init_default_config",
            "init_config",
            "init_point",
            "point_compare",
            "get_yc_point",
            "protocol_tx",
            "protocol_rx",
            "moveCode",
            "rx_data",
            "rx_body_text",
            "tx_request_cardinfo",
            "post",
            "parse_respone",
            "set_commstate",
            "protocol_free"};
}

class library_file : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto read = uwb_test::elf::read_file(UWB_PLUGIN_FILE, error);
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on an
        // empty image, and `*read` is reached only when there is a value.
        ASSERT_TRUE(read) << UWB_PLUGIN_FILE << ": " << error;
        image = *read;
    }
    uwb_test::elf::image image;
};

TEST_F(library_file, exports_exactly_the_plugin_functions) {
    auto defined = image.defined_functions();
    std::set<std::string> names(defined.begin(), defined.end());
    EXPECT_EQ(names, exported_functions());
}

TEST_F(library_file, exports_no_data_and_no_cxx_symbols) {
    for (const auto &s : image.symbols) {
        // Undefined symbols are imports and local ones are not visible to the host, so neither
        // counts as an export.
        if (!s.defined || s.binding == STB_LOCAL) continue;
        // With start position 0, rfind can match only at the front: `_ZN1aE` gives 0 and fails,
        // `moveCode` gives npos.
        EXPECT_EQ(s.name.rfind("_Z", 0), std::string::npos) << s.name;
        if (s.type == STT_OBJECT) ADD_FAILURE() << "exported data: " << s.name;
    }
}

TEST_F(library_file, needs_only_the_c_library_cjson_and_the_host) {
    std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "libcjson.so.1", "libzebsys.so",
                                     "libzebmdi.so"};
#ifdef UWB_SANITIZED
    // Sanitizer runtimes are the build's own, not the gateway's.
    for (const auto &n : image.needed)
        if (n.rfind("libasan", 0) == 0 || n.rfind("libubsan", 0) == 0) allowed.insert(n);
#endif
    // libm.so.6 is allowed but not required, so the plug-in may link it or not.
    std::set<std::string> required = {"libc.so.6", "libcjson.so.1", "libzebsys.so", "libzebmdi.so"};
#ifdef UWB_SANITIZED
    required.erase("libc.so.6");  // reached through the sanitizer runtime there
#endif
    const std::set<std::string> needed(image.needed.begin(), image.needed.end());
    for (const auto &n : needed) EXPECT_TRUE(allowed.count(n)) << "unexpected NEEDED " << n;
    for (const auto &r : required) EXPECT_TRUE(needed.count(r)) << "missing NEEDED " << r;
}

TEST_F(library_file, allocates_only_through_calloc) {
    // The handle, the state and the map come from calloc; cJSON allocates on
    // its own side of the boundary. Anything else would be a hidden allocation.
    const std::set<std::string> forbidden = {
        "malloc", "realloc", "reallocarray", "aligned_alloc", "posix_memalign", "memalign", "valloc",
        "strdup", "strndup", "_Znwm",        "_Znam",         "_Znwj",          "_Znaj"};
    const auto imported = image.undefined_symbols();
    for (const auto &name : imported) EXPECT_FALSE(forbidden.count(name)) << "imports " << name;
    // Without this check an empty import list would pass the loop above.
    EXPECT_TRUE(std::set<std::string>(imported.begin(), imported.end()).count("calloc"));
}

}  // namespace
