// The .deb files as an integrator receives them: their fields, what they
// hold, what the objects inside need, and the tools running from an
// unpacked tree.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/elf_reader.hpp"

namespace {

namespace elf = uwb_test::elf;
namespace fs = std::filesystem;

// The exit code and the text of one command run by shell(). A status of -1 stands for a command
// that could not be started or whose shell did not exit normally, so a check for 0 fails in those
// cases too. Standard error is mixed into `out`.
struct shell_result {
    int status = -1;
    std::string out;
};

// Inside single quotes the shell takes every character literally, apart from the quote itself.
// That one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'. Paths go through here before they join a command line; plain option and
// package names do not.
std::string shell_quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the text through popen() and so through sh: pipes, redirections and && work. The " 2>&1"
// lands at the very end of the text, after any redirection already there, so a command ending in
// "> file" sends both of its streams to that file and `out` stays empty.
shell_result shell(const std::string &command) {
    shell_result r;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    // Reads until end of file before pclose(), which closes the reading end: a command still
    // writing then would be ended by SIGPIPE. Appending with the length keeps zero bytes in the
    // output.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    // A command that sh cannot find arrives here as exit code 127, not as -1, with sh's message in
    // `out`.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Splits at any run of white space, line breaks included, so there are no empty words and blank
// text gives an empty vector. listed_files() counts on this to reach a column by its index.
std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The predicate takes unsigned char because std::isspace is undefined for negative values, which a
// plain char can have. Text of blanks alone is emptied by the first erase, and the second then has
// an empty range.
std::string trimmed(std::string s) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
    s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
    return s;
}

struct dependency {
    std::string name;
    std::string min_version;  // from ">=", empty when none is stated
};

// "libc6 (>= 2.4), libcjson1 (>= 1.7.15)"
std::vector<dependency> parse_depends(const std::string &field) {
    std::vector<dependency> out;
    std::istringstream in(field);
    for (std::string item; std::getline(in, item, ',');) {
        // Blanks around the commas do not matter, and an empty item, as from a trailing comma, is
        // left out.
        item = trimmed(item);
        if (item.empty()) continue;
        dependency d;
        // The name ends at the first blank, colon or parenthesis: "foo:any" gives foo and "libc6
        // (>= 2.4)" gives libc6. With none of them find_first_of returns npos and the whole item
        // is the name.
        d.name = item.substr(0, item.find_first_of(" (:"));
        const auto ge = item.find(">=");
        // In "libc6 (>= 2.4)" the ">=" is at 7 and the ")" at 13, so 13 - 7 - 2 = 4 characters, "
        // 2.4", are taken and trimmed to "2.4". Another relation, such as "(= 1.2)", leaves
        // min_version empty.
        if (ge != std::string::npos) d.min_version = trimmed(item.substr(ge + 2, item.find(')') - ge - 2));
        out.push_back(d);
    }
    return out;
}

// "2.14" against "2.4": numeric, part by part.
int compare_versions(const std::string &a, const std::string &b) {
    // Both texts are read in step, one part for each turn, and the first unequal pair decides. For
    // 2.14 against 2.4 the parts 2 and 2 are equal, then 14 is above 4 and the result is 1.
    std::istringstream x(a), y(b);
    for (;;) {
        std::string pa, pb;
        const bool more_a = static_cast<bool>(std::getline(x, pa, '.'));
        const bool more_b = static_cast<bool>(std::getline(y, pb, '.'));
        if (!more_a && !more_b) return 0;
        // A part that one side lacks counts as 0, so 2.3 equals 2.3.0 and is lower than 2.3.2.
        // Each part that is there must begin with a number, or std::stol throws.
        const long na = more_a ? std::stol(pa) : 0, nb = more_b ? std::stol(pb) : 0;
        if (na != nb) return na < nb ? -1 : 1;
    }
}

// One .deb with what the tests expect of it. It is also the parameter of the `deb` tests, so a new
// row in `packages` runs through all of them.
struct package {
    const char *name;
    // Debian's name of the architecture, as it stands in the file name and in the Architecture
    // field.
    const char *arch;
    const char *triplet;  // the architecture's library directory
    // The class and the machine come from the ELF header; each object found in the package must
    // match both.
    unsigned char elf_class;
    std::uint16_t machine;
    std::vector<std::string> required;   // files it must hold
    std::vector<std::string> allowed;    // prefixes every file must start with
    // Libraries exempt from the Depends check. The set is empty for the tools, which must hold
    // those libraries themselves.
    std::set<std::string> from_gateway;  // libraries the gateway itself provides
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a test;
// without it the struct would be shown as raw bytes.
void PrintTo(const package &p, std::ostream *os) {
    *os << p.name << '_' << p.arch;
}

// Follows Debian's NAME_VERSION_ARCH.deb. The reproducible build test uses the file name part
// again to find the counterpart in the copied tree.
std::string deb_path(const package &p) {
    return std::string(UWB_PACKAGE_DIR) + "/" + p.name + "_" + UWB_VERSION + "_" + p.arch + ".deb";
}

// This and the two paths below must stay above `packages`: namespace-scope objects of one source
// file are initialized in the order they are defined, and the table copies from them.
const std::set<std::string> gateway_libs{"libzebsys.so", "libzebmdi.so"};
const std::string protocol_so = "usr/lib/zeb/protocols/libhttpclient_uwb.so";
const std::string service_unit = "usr/lib/systemd/system/zebhost.service";

// copyright, changelog.gz and README.md in /usr/share/doc/PACKAGE, and `more` besides.
std::vector<std::string> with_docs(const std::string &package, std::vector<std::string> more) {
    for (const char *doc : {"copyright", "changelog.gz", "README.md"})
        more.push_back("usr/share/doc/" + package + "/" + doc);
    // `more` was taken by value, so the caller's list is untouched.
    return more;
}

// The list for the tools package, the same for both architectures. Programs, their manual pages
// and the service unit are expected when the build made the program, while the two libraries and
// the documents are expected in any case.
std::vector<std::string> tool_files() {
    std::vector<std::string> files{"usr/lib/zeb/libzebsys.so", "usr/lib/zeb/libzebmdi.so"};
    if (UWB_HAVE_ZEBHOST) files.push_back("usr/bin/zebhost");
    if (UWB_HAVE_UWB_SIM) files.push_back("usr/bin/uwb-sim");
    if (UWB_HAVE_ZEBHOST) files.push_back("usr/share/man/man1/zebhost.1.gz");
    if (UWB_HAVE_UWB_SIM) files.push_back("usr/share/man/man1/uwb-sim.1.gz");
    if (UWB_HAVE_ZEBHOST) files.push_back(service_unit);
    for (const char *doc :
         {"README.uwb-sim.md", "examples/README.md", "examples/replay-lab.sh", "examples/zebhost-alerts.yml"})
        files.push_back(std::string("usr/share/doc/httpclient-uwb-tools/") + doc);
    return with_docs("httpclient-uwb-tools", files);
}

// The order is relied on: tests pick rows by index, 0 and 1 for the plug-in, 2 and 3 for the
// tools, and the armhf row directly follows its amd64 one. The prefix "usr/lib/zeb/libzeb" lets in
// the two libraries but not the protocols folder, which belongs to the plug-in package.
const package packages[] = {
    {"httpclient-uwb-plugin",
     "amd64",
     "x86_64-linux-gnu",
     ELFCLASS64,
     EM_X86_64,
     with_docs("httpclient-uwb-plugin", {protocol_so}),
     {protocol_so, "usr/share/doc/httpclient-uwb-plugin/"},
     gateway_libs},
    {"httpclient-uwb-plugin",
     "armhf",
     "arm-linux-gnueabihf",
     ELFCLASS32,
     EM_ARM,
     with_docs("httpclient-uwb-plugin", {protocol_so}),
     {protocol_so, "usr/share/doc/httpclient-uwb-plugin/"},
     gateway_libs},
    {"httpclient-uwb-tools",
     "amd64",
     "x86_64-linux-gnu",
     ELFCLASS64,
     EM_X86_64,
     tool_files(),
     {"usr/bin/", "usr/lib/zeb/libzeb", "usr/share/doc/httpclient-uwb-tools/", "usr/share/man/man1/",
      service_unit},
     {}},
    {"httpclient-uwb-tools",
     "armhf",
     "arm-linux-gnueabihf",
     ELFCLASS32,
     EM_ARM,
     tool_files(),
     {"usr/bin/", "usr/lib/zeb/libzeb", "usr/share/doc/httpclient-uwb-tools/", "usr/share/man/man1/",
      service_unit},
     {}},
};

// A temporary directory, removed with the object.
class temp_dir {
public:
    // mkdtemp() makes the directory and writes the chosen name over the X's in place, hence the
    // writable data(). When it fails root_ stays empty, and the destructor has nothing to remove.
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "uwb-package-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
    }
    ~temp_dir() {
        // The overload with an error_code reports failure without throwing, since an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    // Two objects with one root_ would both remove it, the first while the other still uses it.
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const fs::path &root() const { return root_; }

private:
    fs::path root_;
};

// A package's files below a temporary root.
class unpacked : public temp_dir {
public:
    // Extracts the files alone, with no package database and no scripts. It may be called
    // repeatedly on one object: the packages then share the root as they would on an installed
    // system. A failure is recorded here with dpkg-deb's output, and the false result lets the
    // caller stop.
    bool add(const std::string &deb) {
        const auto r = shell("dpkg-deb -x " + shell_quoted(deb) + " " + shell_quoted(root().string()));
        if (r.status != 0) ADD_FAILURE() << "dpkg-deb -x " << deb << ": " << r.out;
        return r.status == 0;
    }
};

// Regular files and links, without the leading "./".
std::vector<std::string> listed_files(const std::string &deb) {
    const auto r = shell("dpkg-deb -c " + shell_quoted(deb));
    // EXPECT and not ASSERT, as GoogleTest's fatal assertions return without a value and so work
    // only in functions returning void. After a failure the listing is still parsed as far as it
    // goes.
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> files;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        // A listing line has the columns mode, owner/group, size, date, time and name, so the name
        // is word 5 and shorter lines are something else. A mode starting with 'd' is a directory.
        // For a symbolic link, word 5 is the link's own name and its target comes later.
        if (w.size() < 6 || w[0][0] == 'd') continue;
        files.push_back(w[5].substr(w[5].rfind("./", 0) == 0 ? 2 : 0));
    }
    // Sorted because holds_its_own_files_only looks names up with binary_search.
    std::sort(files.begin(), files.end());
    return files;
}

// Asked for one field, dpkg-deb prints its value without the field's name; trimming takes off the
// line break. When the call fails, the failure is recorded and the error text is returned as the
// value.
std::string field(const std::string &deb, const std::string &name) {
    const auto r = shell("dpkg-deb -f " + shell_quoted(deb) + " " + name);
    EXPECT_EQ(r.status, 0) << r.out;
    return trimmed(r.out);
}

// The packages on this machine that hold the library for the architecture.
std::set<std::string> owners(const std::string &soname, const std::string &triplet) {
    std::set<std::string> out;
    std::istringstream in(shell("dpkg-query -S " + shell_quoted("*/" + soname)).out);
    for (std::string line; std::getline(in, line);) {
        // Names and path are parted at the first colon followed by a blank, so the colon of an
        // architecture does not count: "libc6:armhf: /usr/lib/arm-linux-gnueabihf/libc.so.6"
        // splits after "armhf".
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(colon + 2);
        // The same library may be installed for several architectures, and the triplet directory
        // tells them apart. The file name is compared exactly as well.
        if (path.find("/" + triplet + "/") == std::string::npos || fs::path(path).filename() != soname)
            continue;
        std::istringstream names(line.substr(0, colon));
        // Several packages can share a path and are then listed with commas. Each name is cut at
        // its colon, "libc6:armhf" to "libc6", to compare with the names parse_depends() gives.
        for (std::string n; std::getline(names, n, ',');) out.insert(trimmed(n.substr(0, n.find(':'))));
    }
    return out;
}

// An ELF file of the package with its parsed image. The path is relative to the root, so it
// compares directly with names such as protocol_so.
struct object {
    std::string file;  // path in the package
    elf::image image;
};

std::vector<object> objects_in(const unpacked &tree, const std::vector<std::string> &files) {
    std::vector<object> out;
    for (const auto &f : files) {
        std::string error;
        // Files that give no image, such as documents, manual pages and the service unit, are
        // passed over, and the reader's error text is not used.
        if (auto img = elf::read_file((tree.root() / f).string(), error)) out.push_back({f, std::move(*img)});
    }
    return out;
}

// Directories of a run path, $ORIGIN taken as the object's own directory.
std::vector<fs::path> search_dirs(const fs::path &root, const object &o) {
    std::vector<fs::path> dirs;
    std::istringstream in(o.image.runpath);
    for (std::string d; std::getline(in, d, ':');) {
        // "$ORIGIN" is 7 characters long. What follows starts with a slash, and relative_path()
        // takes that off, as joining an absolute path would replace the left side. For
        // usr/bin/zebhost, "$ORIGIN/../lib/zeb" gives ROOT/usr/bin/../lib/zeb. Other entries are
        // left out here and reported by run_paths_are_relative_to_the_object.
        if (d.rfind("$ORIGIN", 0) == 0)
            dirs.push_back((root / o.file).parent_path() / fs::path(d.substr(7)).relative_path());
    }
    return dirs;
}

// Each test gets a fresh object, so the package is listed and unpacked anew and a test may write
// into its tree. A fatal failure in SetUp() keeps the test body from running, which is why the
// bodies can take `files` and `objects` as filled.
class deb : public ::testing::TestWithParam<package> {
protected:
    void SetUp() override {
        path = deb_path(GetParam());
        ASSERT_TRUE(fs::exists(path)) << path << " is missing: run `make packages`";
        files = listed_files(path);
        ASSERT_TRUE(tree.add(path));
        objects = objects_in(tree, files);
        // Most checks loop over the objects, and with an empty list they would pass without having
        // looked at anything.
        ASSERT_FALSE(objects.empty()) << path << " holds no ELF object";
    }
    std::string path;
    std::vector<std::string> files;
    unpacked tree;
    std::vector<object> objects;
};

// The file was found by a name put together from the same table, so this checks that the control
// data inside agrees with the name outside.
TEST_P(deb, fields_name_package_version_and_architecture) {
    EXPECT_EQ(field(path, "Package"), GetParam().name);
    EXPECT_EQ(field(path, "Version"), UWB_VERSION);
    EXPECT_EQ(field(path, "Architecture"), GetParam().arch);
    EXPECT_FALSE(field(path, "Maintainer").empty());
    EXPECT_FALSE(field(path, "Description").empty());
}

TEST_P(deb, holds_its_own_files_only) {
    // Two directions: what is required must be there, and whatever is there must start with an
    // allowed prefix. A further document in the package's own folder passes, a file elsewhere
    // fails. A full path such as protocol_so serves as a prefix of itself.
    for (const auto &f : GetParam().required)
        EXPECT_TRUE(std::binary_search(files.begin(), files.end(), f)) << f << " missing";
    for (const auto &f : files) {
        const bool allowed = std::any_of(GetParam().allowed.begin(), GetParam().allowed.end(),
                                         [&](const std::string &prefix) { return f.rfind(prefix, 0) == 0; });
        EXPECT_TRUE(allowed) << f << " does not belong in " << GetParam().name;
    }
}

TEST_P(deb, objects_are_built_for_the_package_architecture) {
    for (const auto &o : objects) {
        EXPECT_EQ(o.image.elf_class, GetParam().elf_class) << o.file;
        EXPECT_EQ(o.image.machine, GetParam().machine) << o.file;
        // Soft-float and hard-float ARM objects have the same class and machine, and this header
        // flag tells them apart. The bit has this meaning for ARM alone, hence the condition.
        if (GetParam().machine == EM_ARM) {
            EXPECT_NE(o.image.flags & EF_ARM_ABI_FLOAT_HARD, 0u) << o.file << " is not hard-float";
        }
    }
}

// Whatever an object needs is beside it in the package (found through its
// run path), is the gateway's own, or comes from a package in Depends.
TEST_P(deb, every_library_needed_is_held_or_depended_on) {
    const auto depends = parse_depends(field(path, "Depends"));
    std::set<std::string> depended;
    for (const auto &d : depends) depended.insert(d.name);

    for (const auto &o : objects) {
        for (const auto &lib : o.image.needed) {
            // Compared by file name, since an object's needed list names libraries without a
            // directory.
            const bool held = std::any_of(files.begin(), files.end(), [&](const std::string &f) {
                return fs::path(f).filename() == lib;
            });
            if (held) {
                // Being in the package is not enough: the dynamic loader must reach the library
                // through the run path of this very object, so the file is looked for in the
                // directories that path names.
                const auto dirs = search_dirs(tree.root(), o);
                const bool found = std::any_of(dirs.begin(), dirs.end(),
                                               [&](const fs::path &d) { return fs::exists(d / lib); });
                EXPECT_TRUE(found) << o.file << " cannot find " << lib << " through RUNPATH '"
                                   << o.image.runpath << "'";
                continue;
            }
            if (GetParam().from_gateway.count(lib)) continue;
            // Reached when the library is neither in the package nor exempt. One of the gateway's
            // libraries here means, for the tools, that the package does not carry a library it
            // should bring along.
            EXPECT_FALSE(gateway_libs.count(lib)) << o.file << " needs the gateway's " << lib;
            // The answer comes from the packages installed on the machine running the test, so the
            // libraries of the foreign architecture must be installed there too. One owner named
            // in Depends is enough.
            const auto by = owners(lib, GetParam().triplet);
            EXPECT_FALSE(by.empty()) << "no package on this machine holds " << lib << " for "
                                     << GetParam().arch;
            const bool covered =
                std::any_of(by.begin(), by.end(), [&](const auto &p) { return depended.count(p); });
            EXPECT_TRUE(covered) << o.file << " needs " << lib << ", which none of Depends provides";
        }
    }
}

TEST_P(deb, libc_symbol_versions_stay_within_the_depends) {
    const auto depends = parse_depends(field(path, "Depends"));
    const auto libc =
        std::find_if(depends.begin(), depends.end(), [](const auto &d) { return d.name == "libc6"; });
    // The loop below reads through this iterator, so a missing entry must end the test here.
    ASSERT_NE(libc, depends.end()) << "no libc6 in Depends";
    ASSERT_FALSE(libc->min_version.empty());
    for (const auto &o : objects) {
        for (const auto &v : o.image.version_needs) {
            // Versions of other libraries have other prefixes. GLIBC_PRIVATE has no number that
            // compare_versions() could read.
            if (v.version.rfind("GLIBC_", 0) != 0 || v.version.find("PRIVATE") != std::string::npos) continue;
            // "GLIBC_" is 6 characters, so GLIBC_2.34 gives 2.34. With libc6 (>= 2.34) in Depends
            // that compares as 0 and passes, while 2.38 would give 1 and fail.
            const std::string needed = v.version.substr(6);
            EXPECT_LE(compare_versions(needed, libc->min_version), 0)
                << o.file << " needs " << v.version << " but Depends has libc6 (>= " << libc->min_version
                << ")";
        }
    }
}

// A path into the build tree would work here and nowhere else.
TEST_P(deb, run_paths_are_relative_to_the_object) {
    for (const auto &o : objects) {
        std::istringstream in(o.image.runpath);
        for (std::string d; std::getline(in, d, ':');)
            EXPECT_EQ(d.rfind("$ORIGIN", 0), 0u) << o.file << " has RUNPATH entry " << d;
        // The plug-in is held to more than the others: its run path must be empty, not merely
        // relative.
        if (o.file == protocol_so) {
            EXPECT_EQ(o.image.runpath, "") << "the gateway resolves the plug-in's libraries";
        }
    }
}

// GoogleTest instantiates a whole suite at a time. A class of its own lets these tests run for the
// two plug-in packages, while the `deb` tests run for all four.
class plugin_deb : public deb {};

TEST_P(plugin_deb, needs_only_what_the_gateway_has) {
    const auto so =
        std::find_if(objects.begin(), objects.end(), [](const auto &o) { return o.file == protocol_so; });
    ASSERT_NE(so, objects.end());
    // The upper bound: nothing outside this set may be needed. The second loop is the lower bound
    // and leaves out libm.so.6, which the plug-in may need or not.
    const std::set<std::string> gateway{"libc.so.6", "libm.so.6", "libcjson.so.1", "libzebsys.so",
                                        "libzebmdi.so"};
    for (const auto &lib : so->image.needed) EXPECT_TRUE(gateway.count(lib)) << lib;
    for (const char *lib : {"libc.so.6", "libcjson.so.1", "libzebsys.so", "libzebmdi.so"})
        EXPECT_TRUE(std::count(so->image.needed.begin(), so->image.needed.end(), lib))
            << lib << " not needed";
    const auto functions = so->image.defined_functions();
    // binary_search needs the names in sorted order, so it rests on defined_functions() returning
    // them that way.
    EXPECT_TRUE(std::binary_search(functions.begin(), functions.end(), "zeb_protocol_create"));
}

TEST_P(deb, changelog_starts_with_the_package_version) {
    // The unpacked text goes to the root of the temporary tree, beside usr, and is removed with
    // it.
    const auto text = tree.root() / "changelog";
    const std::string gz = (tree.root() / "usr/share/doc" / GetParam().name / "changelog.gz").string();
    ASSERT_EQ(shell("gzip -dc " + shell_quoted(gz) + " > " + shell_quoted(text.string())).status, 0);
    // Without a range given, dpkg-parsechangelog reports the newest entry, which is the first one
    // in the file, and -S limits the output to its version.
    const auto version = shell("dpkg-parsechangelog -l " + shell_quoted(text.string()) + " -S Version");
    ASSERT_EQ(version.status, 0) << version.out;
    EXPECT_EQ(trimmed(version.out), field(path, "Version"));
}

// Paths below an installation root, apart from dpkg's own database.
std::set<std::string> installed_paths(const fs::path &root) {
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string p = fs::relative(e.path(), root).string();
        // The test makes var and var/lib itself to place the database, so they do not count as
        // installed. Directories are listed like files, so an empty folder left behind is noticed
        // as well.
        if (p == "var" || p == "var/lib" || p.rfind("var/lib/dpkg", 0) == 0) continue;
        out.insert(p);
    }
    return out;
}

// dpkg -i, -r and -P into an empty root of its own: the packages have no
// maintainer scripts, so nothing runs chrooted there and the machine's own
// package database is never touched.
TEST_P(deb, install_remove_and_purge_leave_nothing_behind) {
    temp_dir root;
    const fs::path admin = root.root() / "var/lib/dpkg";
    // The least that dpkg accepts as a database: these folders and an empty status file, which
    // means that no package is installed.
    for (const char *d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
    std::ofstream(admin / "status").close();
    // An ordinary user may run this because of --force-not-root, and --force-depends is needed as
    // the empty root has no libc6. The log goes to /dev/null.
    const std::string dpkg = "dpkg --root=" + shell_quoted(root.root().string()) +
                             " --log=/dev/null --force-not-root --force-depends ";
    // dpkg refuses a package of an architecture it does not know, so one that is not the machine's
    // own is first registered in this root's database. The line break is part of what dpkg prints.
    if (shell("dpkg --print-architecture").out != std::string(GetParam().arch) + "\n") {
        ASSERT_EQ(shell(dpkg + "--add-architecture " + GetParam().arch).status, 0);
    }

    const auto in = shell(dpkg + "-i " + shell_quoted(path));
    ASSERT_EQ(in.status, 0) << in.out;
    const auto present = installed_paths(root.root());
    for (const auto &f : files) EXPECT_TRUE(present.count(f)) << f << " not installed";

    const auto removed = shell(dpkg + "-r " + GetParam().name);
    ASSERT_EQ(removed.status, 0) << removed.out;
    // Nothing may be left as early as this, so a configuration file that dpkg keeps until the
    // purge would fail here too.
    for (const auto &p : installed_paths(root.root())) ADD_FAILURE() << p << " left after dpkg -r";

    const auto purged = shell(dpkg + "-P " + GetParam().name);
    ASSERT_EQ(purged.status, 0) << purged.out;
    for (const auto &p : installed_paths(root.root())) ADD_FAILURE() << p << " left after dpkg -P";
    // dpkg keeps its files on a package as PACKAGE.list, PACKAGE.md5sums and so on. The dot in the
    // prefix keeps another package whose name merely starts alike from matching.
    for (const auto &e : fs::directory_iterator(admin / "info")) {
        EXPECT_NE(e.path().filename().string().rfind(std::string(GetParam().name) + ".", 0), 0u)
            << e.path() << " left in dpkg's database";
    }
    const auto status = shell("dpkg-query --admindir=" + shell_quoted(admin.string()) +
                              " -W -f '${Status}' " + GetParam().name);
    // The word is also part of "not-installed", so an entry left in that state fails as well as an
    // installed one. The exit status is not looked at, since dpkg-query fails for a name it does
    // not know.
    EXPECT_EQ(status.out.find("installed"), std::string::npos) << status.out;
}

// GoogleTest allows letters, digits and underscores in the name of an instance, so
// httpclient-uwb-plugin for amd64 becomes httpclient_uwb_plugin_amd64. Names must also be unique,
// which the architecture provides.
std::string case_name(const ::testing::TestParamInfo<package> &info) {
    std::string name = std::string(info.param.name) + "_" + info.param.arch;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}
INSTANTIATE_TEST_SUITE_P(packages, deb, ::testing::ValuesIn(packages), case_name);
// Rows 0 and 1 are the plug-in's packages; a change in the table's order must be followed here.
INSTANTIATE_TEST_SUITE_P(packages, plugin_deb, ::testing::Values(packages[0], packages[1]), case_name);

TEST(depends_field, parses_names_and_lowest_versions) {
    // Covers a comma with no blank after it, an epoch, an architecture qualifier and a name
    // without a version.
    const auto d = parse_depends("libc6 (>= 2.34), libcjson1 (>= 1.7.15),zlib1g (>= 1:1.2.0), foo:any, bar");
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0].name, "libc6");
    EXPECT_EQ(d[0].min_version, "2.34");
    EXPECT_EQ(d[1].min_version, "1.7.15");
    EXPECT_EQ(d[2].name, "zlib1g");
    EXPECT_EQ(d[3].name, "foo");
    EXPECT_EQ(d[4].name, "bar");
    EXPECT_EQ(d[4].min_version, "");
}

TEST(depends_field, compares_versions_part_by_part) {
    // As text "2.4" would sort after "2.14", because '4' is above '1'; as numbers 4 is below 14.
    EXPECT_LT(compare_versions("2.4", "2.14"), 0);
    EXPECT_GT(compare_versions("2.34", "2.4"), 0);
    EXPECT_EQ(compare_versions("2.2.5", "2.2.5"), 0);
    EXPECT_LT(compare_versions("2.2.5", "2.3"), 0);
    EXPECT_GT(compare_versions("2.3.2", "2.3"), 0);
}

// zebhost opens the plug-in by name, which dpkg-shlibdeps cannot see: the
// dependency is stated, on the plug-in of the same release.
TEST(tools_deb, depends_on_the_plugin_of_its_own_release) {
    const std::string tools = deb_path(packages[2]);
    const std::string depends = field(tools, "Depends");
    // The version is read from the amd64 plug-in package and not taken from the build's macro, so
    // the two files are compared with each other.
    EXPECT_NE(depends.find("httpclient-uwb-plugin (= " + field(deb_path(packages[0]), "Version") + ")"),
              std::string::npos)
        << depends;
    // The plug-in must stand in Depends alone, as a recommended package can be left out of an
    // installation.
    EXPECT_EQ(field(tools, "Recommends").find("httpclient-uwb-plugin"), std::string::npos);
}

// What is not machine code (manual pages, documents, examples, the service
// unit) is the same in both architectures' packages, byte for byte: an
// integrator reads one on the laptop and runs the other on the gateway.
TEST(both_architectures, hold_the_same_files_beside_their_machine_code) {
    // Indices of the amd64 rows; each one's armhf counterpart is the next row.
    for (const std::size_t amd64 : {std::size_t{0}, std::size_t{2}}) {
        const package &a = packages[amd64], &b = packages[amd64 + 1];
        SCOPED_TRACE(a.name);
        unpacked ta, tb;
        ASSERT_TRUE(ta.add(deb_path(a)));
        ASSERT_TRUE(tb.add(deb_path(b)));
        // Maps path to content for the files that are not ELF. Machine code differs between the
        // architectures by nature and is told by the first four bytes, not by its place or name.
        const auto not_code = [](const unpacked &tree, const std::vector<std::string> &files) {
            std::map<std::string, std::string> out;
            for (const std::string &f : files) {
                const std::string bytes = uwb_test::read_file((tree.root() / f).string());
                // The literal is split because a hex escape takes as many hex digits as follow,
                // and 'E' is one: "\x7fELF" would be read as the escape \x7fE followed by "LF".
                if (bytes.rfind("\x7f"
                                "ELF",
                                0) != 0)
                    out[f] = bytes;
            }
            return out;
        };
        const auto in_a = not_code(ta, listed_files(deb_path(a)));
        const auto in_b = not_code(tb, listed_files(deb_path(b)));
        ASSERT_FALSE(in_a.empty());
        // Contents are compared in this pass, and the second pass needs only to find names that
        // the armhf package alone has. The equality is tested as a bool so that a failure prints
        // the file's name and not both contents.
        for (const auto &[file, bytes] : in_a) {
            const auto other = in_b.find(file);
            if (other == in_b.end())
                ADD_FAILURE() << file << " is in the " << a.arch << " package alone";
            else
                EXPECT_TRUE(other->second == bytes)
                    << file << " differs between " << a.arch << " and " << b.arch;
        }
        for (const auto &[file, bytes] : in_b)
            if (!in_a.count(file)) ADD_FAILURE() << file << " is in the " << b.arch << " package alone";
    }
}

// The gateway's tools, unpacked with its plug-in, start under qemu-arm with
// the armhf libraries of their Depends and the stand-ins by their run path.
TEST(armhf_tools, start_under_qemu_and_print_the_package_version) {
    unpacked tree;
    ASSERT_TRUE(tree.add(deb_path(packages[1])));
    ASSERT_TRUE(tree.add(deb_path(packages[3])));
    // With -L, qemu-arm looks for the program's dynamic loader below that folder. With -E the
    // library path is set for the emulated program, not for qemu-arm itself, which needs the
    // machine's own libraries.
    const std::string qemu =
        "qemu-arm -L /usr/arm-linux-gnueabihf"
        " -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf ";
    for (const std::string name : {"zebhost", "uwb-sim"}) {
        // Both streams are in the output, and it is compared whole below, so a loader warning in
        // front of the version would fail as well.
        const auto r = shell(qemu + shell_quoted((tree.root() / "usr/bin" / name).string()) + " --version");
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        EXPECT_EQ(r.out, name + " " + UWB_VERSION + "\n")
            << "qemu-arm: scripts/install-deps.sh armhf installs it";
    }
}

TEST(lintian, finds_no_error_or_warning_in_the_packages) {
    // All packages go to one lintian run, so its output may speak of any of them.
    std::string debs;
    for (const auto &p : packages) debs += " " + shell_quoted(deb_path(p));
    // --fail-on makes warnings count in the exit status too, and a display limit of 0 lists each
    // occurrence of a tag.
    const auto r = shell("lintian --fail-on error,warning --tag-display-limit 0" + debs);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("command not found"), std::string::npos)
        << "lintian: scripts/install-deps.sh installs it";
}

// cmp exits with 1 for different files and 2 when it cannot read one, so a missing file counts as
// different.
bool same_bytes(const std::string &a, const std::string &b) {
    return shell("cmp -s " + shell_quoted(a) + " " + shell_quoted(b)).status == 0;
}

// What a .deb holds: the member listing (modes, owners, times) and, unpacked
// with dpkg-deb -R, control and data files compared byte for byte.
void expect_same_contents(const std::string &ours, const std::string &theirs) {
    EXPECT_EQ(shell("dpkg-deb -c " + shell_quoted(ours)).out,
              shell("dpkg-deb -c " + shell_quoted(theirs)).out)
        << ours;
    temp_dir a, b;
    // A fatal failure here leaves this helper alone; the calling test goes on with its next check.
    ASSERT_EQ(shell("dpkg-deb -R " + shell_quoted(ours) + " " + shell_quoted(a.root().string())).status, 0);
    ASSERT_EQ(shell("dpkg-deb -R " + shell_quoted(theirs) + " " + shell_quoted(b.root().string())).status, 0);
    const auto diff =
        shell("diff -r " + shell_quoted(a.root().string()) + " " + shell_quoted(b.root().string()));
    EXPECT_EQ(diff.status, 0) << ours << " and " << theirs << " hold different files:\n" << diff.out;
}

// The tree as it stands (tracked and new files, no build output) copied into
// a folder of another name and depth, and built there by the same script as
// `make packages`: the plug-ins, debug information included, and the
// packages must come out byte for byte the same.
TEST(reproducible_build, a_copy_in_another_folder_builds_the_same_plugins_and_packages) {
    temp_dir work;
    const fs::path src = work.root() / "another" / "checkout";
    fs::create_directories(src);
    // In a git checkout the list holds tracked and untracked files but no ignored ones, parted by
    // zero bytes so that any file name survives. A tracked file deleted from the working tree is
    // still listed, and --ignore-failed-read lets tar go on past it. Outside git the whole folder
    // except ./build is copied.
    const auto copied =
        shell("cd " + shell_quoted(UWB_SOURCE_DIR) +
              " && if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then"
              " git ls-files -z --cached --others --exclude-standard |"
              " tar --null --ignore-failed-read -T - -cf -; else tar --exclude=./build -cf - .; fi"
              " | tar -xf - -C " +
              shell_quoted(src.string()));
    ASSERT_EQ(copied.status, 0) << copied.out;
    const std::string log = (work.root() / "build.log").string();
    // hardware_concurrency() may return 0 when the number is unknown, and the maximum makes that
    // one job. Both output streams go to the log, whose last 40 lines are shown when the build
    // fails.
    const auto built =
        shell("JOBS=" + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " " +
              shell_quoted((src / "scripts/build-packages.sh").string()) + " > " + shell_quoted(log));
    ASSERT_EQ(built.status, 0) << shell("tail -n 40 " + shell_quoted(log)).out;

    // The build's own file first, then its counterpart in the copy.
    const std::pair<std::string, fs::path> plugins[] = {
        {UWB_NATIVE_PLUGIN_SO, src / "build/pkg/lib/libhttpclient_uwb.so"},
        {UWB_ARMHF_PLUGIN_SO, src / "build/armhf/lib/libhttpclient_uwb.so"},
    };
    // cmp -l prints a line for each differing byte and wc counts them. The text is put together
    // only when the check fails, so matching files cost a single comparison.
    for (const auto &[ours, theirs] : plugins) {
        EXPECT_TRUE(same_bytes(ours, theirs.string()))
            << ours << " and " << theirs.string() << " differ in "
            << trimmed(
                   shell("cmp -l " + shell_quoted(ours) + " " + shell_quoted(theirs.string()) + " | wc -l")
                       .out)
            << " bytes";
    }
    for (const auto &p : packages) {
        const std::string ours = deb_path(p);
        const std::string theirs = (src / "build/packages" / fs::path(ours).filename()).string();
        // Contents first, as this names the files that differ. The comparison of the whole
        // archives after it also catches a difference in compression or in the archive's own
        // headers.
        expect_same_contents(ours, theirs);
        EXPECT_TRUE(same_bytes(ours, theirs)) << ours << " and " << theirs << " differ";
    }
}

#if UWB_HAVE_ZEBHOST || UWB_HAVE_UWB_SIM
// The amd64 packages unpacked together: the tools start from there, with
// nothing from the build tree or the environment to find their libraries.
class unpacked_tools : public ::testing::Test {
protected:
    void SetUp() override {
        // A library path inherited from the caller could make up for a wrong run path. It must go
        // before a tool is started, as child processes inherit the environment.
        unsetenv("LD_LIBRARY_PATH");
        for (const auto &p : packages) {
            // The plug-in and the tools share one root, so paths from one package to the other are
            // as they would be once installed.
            if (std::string(p.arch) == "amd64") {
                ASSERT_TRUE(tree.add(deb_path(p)));
            }
        }
    }
    std::string tool(const std::string &name) const { return (tree.root() / "usr/bin" / name).string(); }
    unpacked tree;
};

TEST_F(unpacked_tools, start_and_print_their_usage) {
    std::vector<std::string> tools;
    if (UWB_HAVE_ZEBHOST) tools.push_back("zebhost");
    if (UWB_HAVE_UWB_SIM) tools.push_back("uwb-sim");
    for (const auto &name : tools) {
        const auto r = shell(shell_quoted(tool(name)) + " --help");
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << name << " printed no usage: " << r.out;
    }
}

// Made from --help, a manual page names every option that --help lists.
TEST_F(unpacked_tools, manual_pages_name_every_option_of_the_help) {
    std::vector<std::string> tools;
    if (UWB_HAVE_ZEBHOST) tools.push_back("zebhost");
    if (UWB_HAVE_UWB_SIM) tools.push_back("uwb-sim");
    for (const auto &name : tools) {
        std::string help = shell(shell_quoted(tool(name)) + " --help").out;
        // zebhost's subcommands have a help text of their own, and their options must be in the
        // same manual page.
        if (name == "zebhost")
            for (const char *command : {"make-config", "report"})
                help += shell(shell_quoted(tool(name)) + " " + command + " --help").out;
        const auto page = shell(
            "gzip -dc " + shell_quoted((tree.root() / "usr/share/man/man1" / (name + ".1.gz")).string()));
        ASSERT_EQ(page.status, 0) << page.out;
        std::set<std::string> options;
        // An option is cut at the first character that cannot be part of its name: in
        // "--config=FILE" that is the '=' at 8, and 8 - 2 = 6 characters give "config". With no
        // such character the rest of the word is taken.
        for (const auto &w : words(help)) {
            if (w.rfind("--", 0) == 0)
                options.insert(
                    w.substr(2, w.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", 2) - 2));
            // A short and a long form written together: in "-h,--help" the comma is at 2, and the
            // name starts 3 characters later.
            const auto comma = w.find(",--");
            if (comma != std::string::npos) options.insert(w.substr(comma + 3));
        }
        // Shows that the splitting above found options; an empty set would let the loop below pass
        // unnoticed.
        EXPECT_TRUE(options.count("help")) << name << ": " << help;
        for (const auto &o : options) {
            std::string escaped;  // roff writes every hyphen of an option as \-
            for (char c : "--" + o) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.out.find(escaped), std::string::npos) << name << "'s manual page lacks --" << o;
        }
    }
}

#if UWB_HAVE_ZEBHOST
TEST_F(unpacked_tools, zebhost_version_is_the_package_version) {
    const auto r = shell(shell_quoted(tool("zebhost")) + " --version");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "zebhost " + field(deb_path(packages[2]), "Version") + "\n");
}

// The page as a reader gets it: plain text, one line per paragraph.
std::string rendered_page(const fs::path &page) {
    // At this width man breaks no ordinary paragraph, so a test can search for a whole sentence as
    // one piece. The fixed locale keeps the output independent of the machine's settings.
    return shell("MANWIDTH=10000 LC_ALL=C.UTF-8 man -l " + shell_quoted(page.string())).out;
}

TEST_F(unpacked_tools, manual_pages_hold_their_sections_and_render_without_warnings) {
    struct page_case {
        const char *tool;
        std::vector<std::string> sections;
    };
    std::vector<page_case> pages{
        {"zebhost",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "CONFIGURATION",
          "MAKING A CONFIGURATION", "COMMISSIONING REPORT", "RUNNING AS A SERVICE", "SIGNALS", "DIAGNOSTICS",
          "ENVIRONMENT", "FILES", "SEE ALSO"}}};
    if (UWB_HAVE_UWB_SIM)
        pages.push_back({"uwb-sim",
                         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SIGNALS", "EXIT STATUS", "FILES",
                          "EXAMPLES", "SEE ALSO"}});
    for (const page_case &p : pages) {
        SCOPED_TRACE(p.tool);
        const fs::path page = tree.root() / "usr/share/man/man1" / (std::string(p.tool) + ".1.gz");
        const auto warned =
            shell("LC_ALL=C.UTF-8 man --warnings -l " + shell_quoted(page.string()) + " 2>&1 >/dev/null");
        EXPECT_EQ(warned.out, "");
        const std::string text = rendered_page(page);
        // A heading must be a line by itself; the same words inside a paragraph do not count.
        for (const std::string &section : p.sections)
            EXPECT_NE(text.find("\n" + section + "\n"), std::string::npos) << section << " missing:\n"
                                                                           << text;
        // The description says more than the name line, and says it once.
        const auto description = text.find("\nDESCRIPTION\n");
        ASSERT_NE(description, std::string::npos);
        // "\nDESCRIPTION\n" is 13 characters long, so this is the first line after the heading. It
        // must begin with man's indent of seven blanks, the tool's name and a blank.
        const std::string first =
            text.substr(description + 13, text.find('\n', description + 13) - description - 13);
        EXPECT_EQ(first.rfind("       " + std::string(p.tool) + " ", 0), 0u) << first;
        // From the description's heading up to that of the options. No paragraph in between may
        // open with the tool's name and a colon.
        const std::string section = text.substr(description, text.find("\nOPTIONS\n") - description);
        EXPECT_EQ(section.find("\n       " + std::string(p.tool) + ": "), std::string::npos) << section;
    }
}

// The code texts of the first column of a README table, under `heading`.
std::vector<std::string> first_cells(const std::string &readme, const std::string &heading) {
    std::vector<std::string> out;
    std::istringstream in(readme);
    bool inside = false, head_row = true;
    for (std::string line; std::getline(in, line);) {
        // Any heading, of whatever level, ends the section before it; the wanted one must match as
        // a whole line, "#" signs included.
        if (line.rfind("#", 0) == 0) {
            inside = line == heading;
            head_row = true;
            continue;
        }
        if (!inside || line.rfind("| ", 0) != 0) continue;
        // The first table row after a heading holds the column titles. The rule below it is
        // dropped either way: written "|---" it lacks the blank after the bar, written "| ---" it
        // holds no code text.
        if (head_row) {
            head_row = false;
            continue;
        }
        // For "| `abc` | meaning |" the separator is found at 7, so 7 - 2 = 5 characters remain,
        // the code text with its backquotes. Only the first code text of a cell is taken, and a
        // cell without one adds nothing.
        const std::string cell = line.substr(2, line.find(" | ") - 2);
        const auto open = cell.find('`');
        if (open != std::string::npos)
            out.push_back(cell.substr(open + 1, cell.find('`', open + 1) - open - 1));
    }
    return out;
}

// The packaged README's tables of log lines and problems, each line in the
// manual page with what it means.
TEST_F(unpacked_tools, zebhost_manual_holds_every_log_line_of_the_readme) {
    const std::string readme =
        uwb_test::read_file((tree.root() / "usr/share/doc/httpclient-uwb-tools/README.md").string());
    const std::string text = rendered_page(tree.root() / "usr/share/man/man1/zebhost.1.gz");
    for (const char *heading : {"### The plug-in's lines", "### zebhost's lines", "### The diagnosis"}) {
        const auto lines = first_cells(readme, heading);
        // A renamed heading gives an empty list, with which the loop below would check nothing.
        EXPECT_GT(lines.size(), 3u) << heading << " not found in the README";
        for (const std::string &line : lines)
            EXPECT_NE(text.find(line), std::string::npos)
                << heading << ": " << line << " not in the manual page";
    }
    EXPECT_NE(text.find("likely cause: a compressed body"), std::string::npos);
}

// `systemd-analyze verify` of the unit as packaged but for its zebhost,
// which is the unpacked one, and with the unpacked manual pages, which its
// Documentation names.
TEST_F(unpacked_tools, service_unit_verifies_and_is_hardened) {
    const fs::path unit = tree.root() / service_unit;
    ASSERT_TRUE(fs::exists(unit));
    if (shell("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    std::string text = uwb_test::read_file(unit.string());
    // The blank at the end is part of the search, so the arguments after the program's path stay
    // as packaged.
    const std::string installed = "ExecStart=/usr/bin/zebhost ";
    ASSERT_NE(text.find(installed), std::string::npos) << text;
    text.replace(text.find(installed), installed.size(), "ExecStart=" + tool("zebhost") + " ");
    temp_dir check;
    // systemd tells the type of a unit by the suffix of its file name, so the copy keeps it.
    const fs::path copy = check.root() / "zebhost.service";
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before systemd-analyze reads it.
    std::ofstream(copy) << text;
    const auto verified =
        shell("MANPATH=" + shell_quoted((tree.root() / "usr/share/man").string()) +
              " SYSTEMD_LOG_LEVEL=warning systemd-analyze verify " + shell_quoted(copy.string()));
    EXPECT_EQ(verified.status, 0) << verified.out;
    // A warning can leave the exit status at 0, so the output must be empty as well.
    EXPECT_EQ(verified.out, "");
    // With --offline=yes the file itself is rated, with no running service manager. This takes the
    // packaged unit, not the changed copy.
    const auto security =
        shell("systemd-analyze security --offline=yes --no-pager " + shell_quoted(unit.string()));
    const std::string overall = "Overall exposure level for zebhost.service: ";
    const auto at = security.out.find(overall);
    ASSERT_NE(at, std::string::npos) << security.out;
    // std::stod reads the number and stops at the text after it: "1.8 OK" gives 1.8.
    const double exposure = std::stod(security.out.substr(at + overall.size()));
    // 10 is a service without any hardening; below 2 systemd calls it OK.
    EXPECT_LT(exposure, 2.0) << security.out;
}

// The unit's command line as zebhost takes it, with the configuration from
// a test folder and a free port in place of 8080: it runs, and its web view
// listens on loopback only.
TEST_F(unpacked_tools, service_command_line_runs_zebhost_with_the_web_view_on_loopback) {
    std::string exec;
    {
        std::istringstream in(uwb_test::read_file((tree.root() / service_unit).string()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("ExecStart=", 0) == 0) exec = line.substr(10);
    }
    const std::string etc_config = "/etc/zebhost/zebhost.json", web = "--web 127.0.0.1:8080";
    // The three parts are replaced below. Checking them first gives a failure that shows the
    // command line; replace() at npos would throw instead.
    ASSERT_EQ(exec.rfind("/usr/bin/zebhost ", 0), 0u) << exec;
    ASSERT_NE(exec.find("--config " + etc_config), std::string::npos) << exec;
    ASSERT_NE(exec.find(web), std::string::npos) << exec;
    const fs::path config = tree.root() / "zebhost.json";
    std::ofstream(config) << R"({"channels":[{"number":1,"server":"127.0.0.1:9","device":1,)"
                          << R"("task":{"id":1,"name":"uwb1"}}]})";
    exec.replace(exec.find(etc_config), etc_config.size(), shell_quoted(config.string()));
    // Port 0 lets the system pick a free one, so tests running side by side do not collide.
    exec.replace(exec.find(web), web.size(), "--web 127.0.0.1:0");
    // The path was found at position 0 above, and neither earlier replacement touches the
    // beginning.
    exec.replace(0, std::string("/usr/bin/zebhost").size(), shell_quoted(tool("zebhost")));
    // Its log lines, without the summary on stdout.
    const auto r = shell("{ " + exec + " --seconds 0.2 2>&1 >/dev/null; echo status=$?; }");
    EXPECT_NE(r.out.find("status=0"), std::string::npos) << exec << "\n" << r.out;
    EXPECT_NE(r.out.find("web view on http://127.0.0.1:"), std::string::npos) << r.out;
}

// A configuration that names no plug-in gets the one the plug-in package
// installs, found from zebhost's own place.
TEST_F(unpacked_tools, zebhost_loads_the_packaged_plugin_by_default) {
    const fs::path config = tree.root() / "zebhost.json";
    std::ofstream(config) << R"({"channels":[{"number":1,"server":"127.0.0.1:9","device":1,)"
                          << R"("task":{"id":1,"name":"uwb1"}}]})";
    // The path expected in the output is normalized, so one printed with ".." left in it would not
    // match.
    const auto r =
        shell(shell_quoted(tool("zebhost")) + " --check --config " + shell_quoted(config.string()));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("the plug-in " + (tree.root() / protocol_so).lexically_normal().string() + " checked"),
        std::string::npos)
        << r.out;
}

// Without the plug-in package, zebhost says which package to install and
// where it looked.
TEST(tools_without_plugin, zebhost_names_the_package_and_where_it_looked) {
    unsetenv("LD_LIBRARY_PATH");
    unpacked tree;
    // The tools package alone; the plug-in's place in this root stays empty.
    ASSERT_TRUE(tree.add(deb_path(packages[2])));
    const fs::path config = tree.root() / "zebhost.json";
    std::ofstream(config) << R"({"channels":[{"number":1,"server":"127.0.0.1:9","device":1,)"
                          << R"("task":{"id":1,"name":"uwb1"}}]})";
    const auto r = shell(shell_quoted((tree.root() / "usr/bin/zebhost").string()) + " --check --config " +
                         shell_quoted(config.string()));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find((tree.root() / protocol_so).lexically_normal().string()), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("install the package httpclient-uwb-plugin " + field(deb_path(packages[0]), "Version")),
        std::string::npos)
        << r.out;
}
#endif

#if UWB_HAVE_ZEBHOST && UWB_HAVE_UWB_SIM
using namespace std::chrono_literals;

// Owns a parsed tree and frees it with the object; items taken from it are pointers into the tree
// and must not outlive it. Text that is not JSON gives a null root, which cJSON_Delete() and the
// cJSON getters accept, so a test can go on to its check for null.
struct cjson_tree {
    explicit cjson_tree(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~cjson_tree() { cJSON_Delete(root); }
    cjson_tree(const cjson_tree &) = delete;
    cjson_tree &operator=(const cjson_tree &) = delete;
    cJSON *root;
};

// The packaged zebhost loads the packaged plug-in from /usr/lib/zeb/protocols
// and polls the packaged uwb-sim until card 101's x and y stand in its points.
TEST_F(unpacked_tools, zebhost_runs_the_packaged_plugin_against_uwb_sim) {
    // The simulator picks its own port, which is then read from what it prints. Its limit of 50
    // requests leaves room for zebhost's polls and for the curl call further down.
    uwb_test::child_process sim(
        {tool("uwb-sim"), "--port", "0", "--cards", "2", "--frozen-time", "10", "--max-requests", "50"});
    ASSERT_TRUE(sim.started()) << sim.failure();
    std::string line, why;
    const auto port = sim.wait_listening_port(10s, &line, &why);
    ASSERT_TRUE(port.has_value()) << why;
    const std::string server = "127.0.0.1:" + std::to_string(*port);

    const auto config = tree.root() / "zebhost.json";
    {
        std::ofstream out(config);
        // The simulator's address stands in the configuration twice, as the channel's server and
        // as the task's "host" attribute. The two telemetry points are both of card 101, axis 1
        // for x and axis 2 for y.
        out << R"({"plugin":")" << (tree.root() / protocol_so).string() << R"(","loop_ms":10,"channels":[)"
            << R"({"number":1,"server":")" << server << R"(","device":1,)"
            << R"("task":{"id":1,"name":"uwb1","attributes":[{"name":"SendPeriod","value":0},)"
            << R"({"name":"host","value":")" << server << R"("}]},)"
            << R"("telemetry":[{"no":1,"appno":10,"card":101,"axis":1},{"no":2,"appno":11,"card":101,"axis":2}],)"
            << R"("status":[]}]})";
    }
    uwb_test::child_process host({tool("zebhost"), "--config", config.string(), "--exchanges", "2",
                                  "--seconds", "20", "--dump", "json"});
    ASSERT_TRUE(host.started()) << host.failure();
    // The wait is longer than the 20 given as --seconds, so zebhost's own limit comes first and
    // the test sees an exit status instead of a timeout.
    ASSERT_EQ(host.wait_exit(30s), std::optional<int>(0)) << host.stderr_text();
    // The instance the packaged plug-in made tells its handle's version.
    const std::string version = field(deb_path(packages[0]), "Version");
    EXPECT_NE(host.stderr_text().find("instance of plug-in version " + version + " on "), std::string::npos)
        << "the plug-in's handle does not say " << version << ":\n"
        << host.stderr_text();

    const std::string dump = host.stdout_text();
    // Parsing starts at the dump object, past anything printed before it. When the object is
    // missing, the minimum turns npos into the text's length, since substr() throws beyond that;
    // the empty text then gives a null root, and the check for the channel fails with the whole
    // output shown.
    cjson_tree points(dump.substr(std::min(dump.find("{\"channels\""), dump.size())));
    const cJSON *channel = cJSON_GetArrayItem(cJSON_GetObjectItem(points.root, "channels"), 0);
    ASSERT_NE(channel, nullptr) << dump;
    // Two answers, as asked for with --exchanges 2; the same number is expected below as the
    // writes of each point.
    EXPECT_EQ(cJSON_GetObjectItem(channel, "answers")->valueint, 2);

    // With its clock frozen the simulator answers the same positions again.
    const auto answer =
        shell("curl -s --max-time 5 http://" + server + "/position_sdk/ModularNowInfo/NowInfo/getStaticList");
    ASSERT_EQ(answer.status, 0) << answer.out;
    cjson_tree sim_answer(answer.out);
    const cJSON *card = cJSON_GetArrayItem(cJSON_GetObjectItem(sim_answer.root, "result"), 0);
    ASSERT_NE(card, nullptr) << answer.out;
    // The configuration's points belong to card 101, so the comparison makes sense only if the
    // first card of the answer is that one.
    ASSERT_EQ(cJSON_GetObjectItem(card, "card_id")->valueint, 101);

    const cJSON *written = cJSON_GetObjectItem(channel, "points");
    ASSERT_EQ(cJSON_GetArraySize(written), 2) << dump;
    for (int i = 0; i < 2; ++i) {
        const cJSON *p = cJSON_GetArrayItem(written, i);
        const char *coordinate = cJSON_GetObjectItem(p, "axis")->valueint == 1 ? "x" : "y";
        const cJSON *value = cJSON_GetObjectItem(p, "value");
        ASSERT_TRUE(cJSON_IsNumber(value)) << dump;
        // The written value need not equal the JSON number to the last digit, so a distance of up
        // to 0.005 passes: 12.349 against 12.345 is accepted, 12.351 is not.
        EXPECT_NEAR(value->valuedouble, cJSON_GetObjectItem(card, coordinate)->valuedouble, 0.005)
            << coordinate;
        EXPECT_EQ(cJSON_GetObjectItem(p, "writes")->valueint, 2) << coordinate;
    }
}
#endif
#endif

}  // namespace
