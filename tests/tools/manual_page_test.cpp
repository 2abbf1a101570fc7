// How the tools' options read: in --help, and in the manual pages that
// help2man makes from it and from docs/man, rendered by man as a reader
// gets them. An option (or any tagged paragraph's tag) that stands one space
// from its text runs into it: "--json the report's figures".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The tag as man prints it: without font changes and with plain hyphens.
std::string plain_tag(const std::string &roff) {
    std::string out;
    for (std::size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] != '\\' || i + 1 == roff.size()) {
            out += roff[i];
            continue;
        }
        const char next = roff[++i];
        if (next == 'f')
            ++i;  // \fB, \fI, \fR
        else if (next == '-')
            out += '-';
        else if (next == 'e')
            out += '\\';
        // \% and \& print nothing
    }
    return out;
}

// The rendered lines where a tag runs into its text: each tag of the page
// (the line after .TP), found in order, is followed by the line's end or by
// two spaces at least. A tag too long to be found on one line stands on a
// line of its own, its text beneath.
std::vector<std::string> tags_run_into_text(const std::string &roff, const std::string &rendered) {
    const std::vector<std::string> source = lines_of(roff);
    const std::vector<std::string> shown = lines_of(rendered);
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i + 1 < source.size(); ++i) {
        if (source[i].rfind(".TP", 0) != 0) continue;
        const std::string tag = plain_tag(source[i + 1]);
        for (std::size_t j = from; j < shown.size(); ++j) {
            const std::size_t at = shown[j].find_first_not_of(' ');
            if (at == std::string::npos || shown[j].compare(at, tag.size(), tag) != 0) continue;
            const std::string after = shown[j].substr(at + tag.size());
            if (!after.empty() && after.rfind("  ", 0) != 0) out.push_back(shown[j]);
            from = j + 1;
            break;
        }
    }
    return out;
}

// The lines of --help where an option's name runs into its text: a name
// stands two spaces at least from its text, or alone with its text beneath.
std::vector<std::string> options_run_into_text(const std::string &help) {
    const std::vector<std::string> lines = lines_of(help);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("  -", 0) != 0) continue;
        const bool apart = lines[i].find("  ", 2) != std::string::npos;
        const bool text_beneath = i + 1 < lines.size() && lines[i + 1].rfind("   ", 0) == 0;
        if (!apart && !text_beneath) out.push_back(lines[i]);
    }
    return out;
}

struct page_case {
    const char *name;
    std::string page;
};

void PrintTo(const page_case &c, std::ostream *os) {
    *os << c.name;
}

class manual_page : public ::testing::TestWithParam<page_case> {};

TEST_P(manual_page, keeps_each_tag_apart_from_its_text) {
    const std::string page = GetParam().page;
    const std::string roff = output_of("gzip -dc '" + page + "'");
    ASSERT_NE(roff.find(".TP"), std::string::npos) << page;
    for (const char *width : {"80", "100"}) {
        SCOPED_TRACE(std::string("MANWIDTH=") + width);
        const std::string rendered =
            output_of(std::string("MANWIDTH=") + width + " LC_ALL=C.UTF-8 man -l '" + page + "' 2>&1");
        ASSERT_NE(rendered.find("OPTIONS"), std::string::npos) << rendered;
        const std::vector<std::string> run = tags_run_into_text(roff, rendered);
        EXPECT_TRUE(run.empty()) << run.front();
    }
}

INSTANTIATE_TEST_SUITE_P(pages, manual_page,
                         ::testing::Values(page_case{"zebhost", UWB_MAN_DIR "/zebhost.1.gz"},
                                           page_case{"uwb_sim", UWB_MAN_DIR "/uwb-sim.1.gz"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct help_case {
    const char *name;
    const char *program;
    std::string arguments;
};

void PrintTo(const help_case &c, std::ostream *os) {
    *os << c.name;
}

class option_help : public ::testing::TestWithParam<help_case> {};

TEST_P(option_help, keeps_each_option_apart_from_its_text) {
    // Through the emulator, where the tests run under one.
    const std::string help =
        output_of("'" + uwb_test::shell_runnable(GetParam().program) + "' " + GetParam().arguments + " 2>&1");
    ASSERT_NE(help.find("--help  "), std::string::npos) << help;
    const std::vector<std::string> run = options_run_into_text(help);
    EXPECT_TRUE(run.empty()) << run.front();
}

// The options named after "Needs:" or "Excludes:" on a line of the help,
// one list for each, as they stand.
std::vector<std::vector<std::string>> named_lists(const std::string &help) {
    std::vector<std::vector<std::string>> out;
    for (const std::string &line : lines_of(help))
        for (const char *label : {" Needs:", " Excludes:"}) {
            std::size_t at = line.find(label);
            if (at == std::string::npos) continue;
            at += std::char_traits<char>::length(label);
            std::vector<std::string> names;
            while (line.compare(at, 2, " -") == 0) {
                const std::size_t end = line.find(' ', at + 1);
                names.push_back(line.substr(at + 1, end == std::string::npos ? end : end - at - 1));
                at = end == std::string::npos ? line.size() : end;
            }
            out.push_back(names);
        }
    return out;
}

// In the order of their names: the same in every build, so that the
// manual pages of the amd64 and armhf packages are the same.
TEST_P(option_help, names_what_an_option_needs_or_excludes_in_order) {
    const std::string help =
        output_of("'" + uwb_test::shell_runnable(GetParam().program) + "' " + GetParam().arguments + " 2>&1");
    for (std::vector<std::string> names : named_lists(help)) {
        ASSERT_FALSE(names.empty()) << help;
        const std::vector<std::string> shown = names;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(shown, names);
    }
}

INSTANTIATE_TEST_SUITE_P(helps, option_help,
                         ::testing::Values(help_case{"zebhost", ZEBHOST_PATH, "--help"},
                                           help_case{"make_config", ZEBHOST_PATH, "make-config --help"},
                                           help_case{"report", ZEBHOST_PATH, "report --help"},
                                           help_case{"uwb_sim", UWB_SIM_PATH, "--help"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The checks themselves, on texts that run together and texts that do not.
struct layout_case {
    const char *name;
    std::string text;
    bool runs;
};

void PrintTo(const layout_case &c, std::ostream *os) {
    *os << c.name;
}

class help_layout : public ::testing::TestWithParam<layout_case> {};

TEST_P(help_layout, is_told_apart) {
    EXPECT_EQ(options_run_into_text(GetParam().text).size(), GetParam().runs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    lines, help_layout,
    ::testing::Values(layout_case{"two_spaces_keep_apart", "  --json  the figures\n", false},
                      layout_case{"one_space_runs_together", "  --monitor Excludes: --check show it\n", true},
                      layout_case{"text_beneath_keeps_apart",
                                  "  --monitor Excludes: --check\n                              show it\n",
                                  false}),
    [](const auto &info) { return std::string(info.param.name); });

struct tag_case {
    const char *name;
    std::string roff;
    std::string rendered;
    bool runs;
};

void PrintTo(const tag_case &c, std::ostream *os) {
    *os << c.name;
}

class tag_layout : public ::testing::TestWithParam<tag_case> {};

TEST_P(tag_layout, is_told_apart) {
    EXPECT_EQ(tags_run_into_text(GetParam().roff, GetParam().rendered).size(), GetParam().runs ? 1u : 0u);
}

const std::string json_tag = ".TP\n\\fB\\-\\-json\\fR\nthe figures\n";

INSTANTIATE_TEST_SUITE_P(
    lines, tag_layout,
    ::testing::Values(tag_case{"one_space_runs_together", json_tag, "       --json the figures\n", true},
                      tag_case{"two_spaces_keep_apart", json_tag, "       --json  the figures\n", false},
                      tag_case{"text_beneath_keeps_apart", json_tag,
                               "       --json\n              the figures\n", false},
                      tag_case{"a_tag_found_after_the_one_before", ".TP\n0\nzero\n.TP\n1\none\n",
                               "       0  zero\n       1  one\n       1 one again in the text\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
