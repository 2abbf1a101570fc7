// The recorder's file: whole lines only, however a write fails. A disk that
// fills part way through a line is played by a file size limit
// (RLIMIT_FSIZE) in a child process: the write that crosses it is cut where
// the limit falls, as on a full disk, and the next one fails with EFBIG.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/zebhost/recording/line_file.hpp"

namespace {

struct cut_case {
    const char *name;
    std::string before;                // in the file already
    std::vector<std::string> batches;  // each handed to one write()
    rlim_t limit;                      // bytes the file may grow to
    std::string after;                 // what the file holds in the end
    bool fails;
    bool blocks = false;  // each batch a compressed block, taken all or nothing
};

void PrintTo(const cut_case &c, std::ostream *os) {
    *os << c.name;
}

const cut_case cut_cases[] = {
    {"room_for_all", "", {"one\n", "two\nthree\n"}, 1 << 20, "one\ntwo\nthree\n", false},
    {"cut_in_the_first_line", "", {"one\ntwo\n"}, 2, "", true},
    {"cut_at_a_line_end", "", {"one\n", "two\n"}, 4, "one\n", true},
    {"cut_in_a_later_write", "", {"one\n", "two\nthree\n"}, 10, "one\ntwo\n", true},
    {"cut_one_byte_short_of_a_whole_write", "", {"one\ntwo\n"}, 7, "one\n", true},
    {"lines_of_before_are_kept", "old\n", {"one\ntwo\n"}, 9, "old\none\n", true},
    {"lines_of_before_and_of_earlier_writes_are_kept",
     "old\n",
     {"one\n", "two\nthree\n"},
     12,
     "old\none\ntwo\n",
     true},
    {"a_write_that_fills_the_room_exactly_is_whole",
     "old\n",
     {"one\n", "two\n"},
     12,
     "old\none\ntwo\n",
     false},
    // Compressed bytes hold no line breaks of their own: a block goes back whole.
    {"a_block_cut_part_way_is_taken_back_whole",
     "old\n",
     {"aa\nbb", "cc\ndd"},
     13,
     "old\naa\nbb",
     true,
     true},
    {"a_block_that_fills_the_room_exactly_is_kept",
     "old\n",
     {"aa\nbb", "cc\nd"},
     13,
     "old\naa\nbbcc\nd",
     false,
     true},
};

class line_file_cut : public ::testing::TestWithParam<cut_case> {
protected:
    void SetUp() override {
        char name[] = "/tmp/zebhost_line_file_test.XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path = name;
    }
    void TearDown() override { ::unlink(path.c_str()); }
    std::string written() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path;
};

// The child's exit status: 0 all written; 1 a write failed with EFBIG, the
// file was closed and later writes refused; 2 anything else.
int write_under_limit(const std::string &path, const cut_case &c) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{c.limit, c.limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    zebhost::line_file file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    for (const std::string &batch : c.batches) {
        const int error = c.blocks ? file.write_block(batch) : file.write(batch);
        if (error == 0) continue;
        return error == EFBIG && !file.is_open() && file.write("more\n") != 0 ? 1 : 2;
    }
    return file.is_open() ? 0 : 2;
}

TEST_P(line_file_cut, ends_the_file_at_its_last_whole_line) {
    const cut_case &c = GetParam();
    std::ofstream(path, std::ios::binary) << c.before;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(write_under_limit(path, c));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.fails ? 1 : 0);
    EXPECT_EQ(written(), c.after);
}

INSTANTIATE_TEST_SUITE_P(cases, line_file_cut, ::testing::ValuesIn(cut_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
