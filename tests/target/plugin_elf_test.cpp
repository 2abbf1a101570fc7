// The plug-in as the gateway's loader sees it: a 32-bit ARM hard-float
// object that needs nothing the gateway lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/elf_reader.hpp"

namespace {

namespace elf = uwb_test::elf;

// A failed read is recorded as a non-fatal failure and an empty image is returned, so the calling
// test runs on. One unreadable file can therefore cause several failures; the first names the path
// and the reason.
elf::image read_or_fail(const std::string &path) {
    std::string error;
    auto img = elf::read_file(path, error);
    if (!img) ADD_FAILURE() << path << ": " << error;
    return img.value_or(elf::image{});
}

bool holds(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(plugin_elf, is_an_eabi5_hard_float_arm_shared_object) {
    const auto so = read_or_fail(UWB_PLUGIN_SO);
    EXPECT_EQ(so.elf_class, ELFCLASS32);
    EXPECT_EQ(so.type, ET_DYN);
    EXPECT_EQ(so.machine, EM_ARM);
    // The top byte of the flags holds the EABI version. With flags 0x05000400, the mask leaves
    // 0x05000000, bit 0x400 marks hard float and bit 0x200, soft float, is clear. The cast gives
    // both sides of the comparison the same signedness.
    EXPECT_EQ(so.flags & EF_ARM_EABIMASK, unsigned(EF_ARM_EABI_VER5)) << std::hex << so.flags;
    EXPECT_NE(so.flags & EF_ARM_ABI_FLOAT_HARD, 0u) << std::hex << so.flags;
    EXPECT_EQ(so.flags & EF_ARM_ABI_FLOAT_SOFT, 0u) << std::hex << so.flags;
}

TEST(plugin_elf, needs_only_what_the_gateway_has) {
    const std::set<std::string> gateway{"libc.so.6", "libm.so.6", "libcjson.so.1", "libzebsys.so",
                                        "libzebmdi.so"};
    const auto so = read_or_fail(UWB_PLUGIN_SO);
    // With an empty list the loop below would pass without checking anything, so the test stops
    // here.
    ASSERT_FALSE(so.needed.empty());
    for (const auto &lib : so.needed) EXPECT_TRUE(gateway.count(lib)) << lib << " is not on the gateway";
    // The converse check: these must actually be listed. libm.so.6 is left out because it is
    // allowed but not required.
    for (const char *lib : {"libc.so.6", "libzebsys.so", "libzebmdi.so", "libcjson.so.1"})
        EXPECT_TRUE(holds(so.needed, lib)) << lib << " missing from NEEDED";
}

TEST(plugin_elf, exports_the_entry_points_the_host_looks_up) {
    // Names are compared whole, so an entry point exported under a mangled C++ name would not
    // match.
    const auto functions = read_or_fail(UWB_PLUGIN_SO).defined_functions();
    for (const char *entry :
         {"zeb_protocol_create", "zeb_protocol_loop", "zeb_protocol_reset", "zeb_protocol_free"})
        EXPECT_TRUE(holds(functions, entry)) << entry;
}

// The reader is what the checks above stand on: it has to see a C++
// runtime where there is one, and the platform's own dependencies.
TEST(elf_reader, sees_the_cxx_runtime_a_test_program_needs) {
    const auto self = read_or_fail(UWB_SELF);
    EXPECT_EQ(self.machine, EM_ARM);
    EXPECT_TRUE(holds(self.needed, "libstdc++.so.6"));
    // An exact match, so the reader has to give the bare symbol name without a version suffix.
    EXPECT_TRUE(holds(self.undefined_symbols(), "__libc_start_main"));
}

TEST(elf_reader, tells_imports_from_definitions) {
    const auto plugin = read_or_fail(UWB_PLUGIN_SO);
    // The same symbol is checked from both sides: imported by the plug-in here, defined by the
    // zebsys library below.
    EXPECT_TRUE(holds(plugin.undefined_symbols(), "zeb_get_sec"));
    EXPECT_FALSE(holds(plugin.defined_functions(), "zeb_get_sec"));
    EXPECT_FALSE(holds(plugin.undefined_symbols(), "zeb_protocol_create"));
    EXPECT_TRUE(holds(read_or_fail(UWB_ZEBSYS_SO).defined_functions(), "zeb_get_sec"));
}

TEST(elf_reader, sees_the_stand_in_libraries_depend_on_each_other) {
    const auto mdi = read_or_fail(UWB_ZEBMDI_SO);
    EXPECT_EQ(mdi.soname, "libzebmdi.so");
    EXPECT_TRUE(holds(mdi.needed, "libzebsys.so"));
    // A library's own name and the names it needs are both entries in the dynamic section; mixing
    // them up would list the library as its own dependency.
    EXPECT_FALSE(holds(mdi.needed, "libzebmdi.so"));
}

TEST(elf_reader, lists_the_glibc_versions_required) {
    const auto so = read_or_fail(UWB_PLUGIN_SO);
    const bool glibc = std::any_of(so.version_needs.begin(), so.version_needs.end(), [](const auto &v) {
        // rfind with position 0 tests only the prefix: GLIBC_2.4 matches, GLIBC_PRIVATE does not.
        return v.file == "libc.so.6" && v.version.rfind("GLIBC_2.", 0) == 0;
    });
    EXPECT_TRUE(glibc);
}

// Damaged copies of the plug-in: each must come back as an error that says
// what is wrong, without reading outside the buffer.
using bytes = std::vector<std::byte>;

// Copies the header out, since the buffer is plain bytes. The caller must pass at least
// sizeof(Elf32_Ehdr), 52 bytes; the size is not checked here.
Elf32_Ehdr header_of(const bytes &b) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    return eh;
}
void set_header(bytes &b, const Elf32_Ehdr &eh) {
    std::memcpy(b.data(), &eh, sizeof eh);
}

// Rewrites the header of the first section of the given type.
void edit_section(bytes &b, Elf32_Word type, const std::function<void(Elf32_Shdr &)> &edit) {
    const auto eh = header_of(b);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        // Entry i starts at e_shoff + i * e_shentsize, using the entry size the file states.
        std::byte *at = b.data() + eh.e_shoff + i * eh.e_shentsize;
        std::memcpy(&sh, at, sizeof sh);
        if (sh.sh_type != type) continue;
        // The callback edits a local copy that is written back afterwards, and only the first
        // section of the type is touched.
        edit(sh);
        std::memcpy(at, &sh, sizeof sh);
        return;
    }
    // Without this, a case whose section is absent would go on with an undamaged copy and fail for
    // a misleading reason.
    ADD_FAILURE() << "no section of type " << type;
}

// One way to damage the file. The name becomes part of the test name, so it must be unique and
// hold only letters, digits and underscores; the error must equal the reader's message exactly.
struct damage {
    const char *name;
    std::function<void(bytes &)> apply;
    const char *error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const damage &d, std::ostream *os) {
    *os << d.name;
}

class damaged_plugin : public ::testing::TestWithParam<damage> {};

TEST_P(damaged_plugin, is_refused_with_the_reason) {
    auto b = elf::read_bytes(UWB_PLUGIN_SO);
    ASSERT_TRUE(b.has_value());
    // The file is read afresh for each case, so no damage carries over to the next.
    GetParam().apply(*b);
    std::string error;
    EXPECT_FALSE(elf::read(*b, error).has_value());
    EXPECT_EQ(error, GetParam().error);
}

// The sizes are chosen to stop partway through a structure: 40 bytes cover the 16-byte
// identification but not the 52-byte header, e_shoff + 8 leaves 8 bytes of the first 40-byte
// section header, and a version section of 8 bytes is shorter than one 16-byte need record.
const damage damages[] = {
    {"empty", [](bytes &b) { b.clear(); }, "not an ELF file"},
    {"bad_magic", [](bytes &b) { b[1] = std::byte{'F'}; }, "not an ELF file"},
    {"big_endian", [](bytes &b) { b[EI_DATA] = std::byte{ELFDATA2MSB}; }, "not little-endian"},
    {"unknown_class", [](bytes &b) { b[EI_CLASS] = std::byte{7}; }, "unknown ELF class"},
    {"cut_inside_header", [](bytes &b) { b.resize(40); }, "header lies outside the file"},
    {"cut_before_section_headers", [](bytes &b) { b.resize(header_of(b).e_shoff + 8); },
     "section header lies outside the file"},
    {"section_headers_past_end",
     [](bytes &b) {
         auto eh = header_of(b);
         // Near the top of the 32-bit range on purpose: adding a 40-byte entry gives 0x100000018,
         // which would wrap to 0x18 in 32 bits and look in range.
         eh.e_shoff = 0xFFFFFFF0u;
         set_header(b, eh);
     },
     "section header lies outside the file"},
    {"no_section_headers",
     [](bytes &b) {
         auto eh = header_of(b);
         eh.e_shnum = 0;
         set_header(b, eh);
     },
     "no section headers"},
    {"dynamic_contents_past_end",
     [](bytes &b) { edit_section(b, SHT_DYNAMIC, [](Elf32_Shdr &sh) { sh.sh_size = 0x7FFFFFFF; }); },
     "section contents lie outside the file"},
    {"dynamic_linked_to_itself",
     [](bytes &b) {
         // The buffer is captured as well, because finding the section's own index takes a second
         // walk over the headers.
         edit_section(b, SHT_DYNAMIC, [&](Elf32_Shdr &sh) {
             // Point sh_link at the .dynamic section's own index.
             const auto eh = header_of(b);
             for (unsigned i = 0; i < eh.e_shnum; ++i) {
                 Elf32_Shdr other;
                 std::memcpy(&other, b.data() + eh.e_shoff + i * eh.e_shentsize, sizeof other);
                 if (other.sh_type == SHT_DYNAMIC) sh.sh_link = i;
             }
         });
     },
     "section is not linked to a string table"},
    {"dynamic_strings_cut_short",
     [](bytes &b) {
         // .dynstr is the string table .dynamic links to; a one-byte table
         // leaves every NEEDED name outside it.
         Elf32_Word link = 0;
         // Used here only as a lookup: the callback copies sh_link out and the header is written
         // back unchanged.
         edit_section(b, SHT_DYNAMIC, [&](Elf32_Shdr &sh) { link = sh.sh_link; });
         const auto eh = header_of(b);
         Elf32_Shdr strtab;
         std::byte *at = b.data() + eh.e_shoff + link * eh.e_shentsize;
         std::memcpy(&strtab, at, sizeof strtab);
         // Only the recorded size shrinks; the string bytes stay in the file, so the table itself
         // still lies within it.
         strtab.sh_size = 1;
         std::memcpy(at, &strtab, sizeof strtab);
     },
     "string offset past its table"},
    {"version_needs_past_section",
     [](bytes &b) { edit_section(b, SHT_GNU_verneed, [](Elf32_Shdr &sh) { sh.sh_size = 8; }); },
     "version need record lies outside its section"},
};

// The last argument names each case after its damage instead of a running index.
INSTANTIATE_TEST_SUITE_P(target, damaged_plugin, ::testing::ValuesIn(damages),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
