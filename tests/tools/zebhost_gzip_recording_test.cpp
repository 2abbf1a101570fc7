// A compressed recording: the same lines as a plain one, read back by zlib
// and by the recording's own reader, and whole lines only wherever the file
// is cut, with the reader saying that it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/gunzipped.hpp"
#include "tools/zebhost/recording/recorder.hpp"
#include "tools/zebhost/recording/recording_lines.hpp"

namespace {

using zebhost::recorder;
using zebhost::recording::line_reader;

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct read_back {
    std::vector<std::string> lines;
    bool last_whole = true;
    bool failed = false;
    std::string why, note;
};

read_back read_lines(line_reader &reader) {
    read_back r;
    std::string_view line;
    for (;;) {
        bool whole = true;
        const auto got = reader.next(line, whole, r.why);
        if (got == line_reader::result::end) break;
        if (got == line_reader::result::failed) {
            r.failed = true;
            break;
        }
        r.lines.emplace_back(line);
        r.last_whole = whole;
    }
    r.note = reader.note();
    return r;
}

read_back read_file(const std::string &path) {
    line_reader reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return read_lines(reader);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t eol = text.find('\n', at);
        out.push_back(text.substr(at, eol - at));
        at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
}

// One session recorded twice with the same clocks, plain and compressed,
// in three batches; the compressed file's length after each batch kept.
class gzip_recording : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_name[] = "/tmp/zebhost_gzip_test.XXXXXX";
        ASSERT_NE(::mkdtemp(dir_name), nullptr);
        dir = dir_name;
        plain = dir + "/site.ndjson";
        packed = dir + "/site.ndjson.gz";
        record(plain, nullptr);
        record(packed, &batch_ends);
    }
    void TearDown() override {
        for (const std::string &f : {plain, packed, dir + "/cut.gz"}) ::unlink(f.c_str());
        ::rmdir(dir.c_str());
    }

    void record(const std::string &path, std::vector<std::size_t> *ends) {
        int64_t mono_ms = 1000;
        const timespec wall{1734876543, 0};
        {
            recorder rec(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), path, nullptr,
                         recorder::clocks{[&] { return mono_ms; }, [&] { return wall; }});
            rec.start("zebhost test", {{1, "127.0.0.1:8080"}});
            for (int batch = 0; batch < 3; ++batch) {
                for (int i = 0; i < 40; ++i) {
                    mono_ms += 7;
                    rec.connected(1);
                    rec.sent(1, "GET /position HTTP/1.1\r\nHost: site\r\n\r\n");
                    rec.received(1,
                                 "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"result\":[{\"card_id\":" +
                                     std::to_string(101 + i) + ",\"x\":1.5,\"y\":2}]}");
                    rec.closed(1, 0);
                }
                ASSERT_TRUE(rec.flush());
                if (ends) ends->push_back(contents(path).size());
            }
        }
        if (ends) ends->push_back(contents(path).size());
    }

    // The compressed file cut to its first `bytes`.
    std::string cut_to(std::size_t bytes) const {
        const std::string path = dir + "/cut.gz";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents(packed).substr(0, bytes);
        return path;
    }

    std::string dir, plain, packed;
    std::vector<std::size_t> batch_ends;  // after each batch, then the whole file with its end mark
};

TEST_F(gzip_recording, holds_the_plain_recordings_lines_for_zlib_and_for_the_reader) {
    const std::string text = contents(plain);
    ASSERT_GT(text.size(), 1000u);
    EXPECT_EQ(uwb_test::gunzipped(packed), text);
    EXPECT_LT(contents(packed).size() * 4, text.size()) << "a recording's lines repeat: gzip takes most away";
    const read_back r = read_file(packed);
    EXPECT_FALSE(r.failed) << r.why;
    EXPECT_EQ(r.lines, lines_of(text));
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(read_file(plain).lines, r.lines);
}

struct cut_case {
    const char *name;
    // Where the cut falls: at the end of batch `batch` (0-based, 3 for the
    // whole file), moved by `offset` bytes, or halfway into the next batch.
    int batch;
    long offset;
    bool halfway;
    // The lines read: those of the batches before, `whole_batches` of them,
    // and whether more came (a part of the next batch).
    int whole_batches;
    bool part_of_next;
    bool told_cut;
};

void PrintTo(const cut_case &c, std::ostream *os) {
    *os << c.name;
}

class gzip_cut : public gzip_recording, public ::testing::WithParamInterface<cut_case> {};

TEST_P(gzip_cut, reads_to_the_last_whole_line_and_says_it_was_cut) {
    const cut_case &c = GetParam();
    const std::size_t at = c.halfway
                               ? (batch_ends[c.batch] + batch_ends[c.batch + 1]) / 2
                               : static_cast<std::size_t>(static_cast<long>(batch_ends[c.batch]) + c.offset);
    const read_back r = read_file(cut_to(at));
    EXPECT_FALSE(r.failed) << r.why;
    const std::vector<std::string> all = lines_of(contents(plain));
    // The start line, then 160 lines a batch (connect, tx, request, rx, close: the request
    // line comes from the bytes sent).
    const std::size_t per_batch = (all.size() - 1) / 3;
    const std::size_t whole = 1 + per_batch * static_cast<std::size_t>(c.whole_batches);
    ASSERT_GE(r.lines.size(), whole) << "cut at byte " << at;
    for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ(r.lines[i], all[i]) << "line " << i;
    EXPECT_EQ(r.lines.size() > whole, c.part_of_next) << r.lines.size() << " lines";
    // A part of a batch ends in a line the reader knows to be cut, or a whole one.
    if (r.lines.size() > whole) {
        EXPECT_EQ(all[r.lines.size() - 1].rfind(r.lines.back(), 0), 0u);
    }
    EXPECT_EQ(!r.note.empty(), c.told_cut) << r.note;
}

INSTANTIATE_TEST_SUITE_P(
    cuts, gzip_cut,
    ::testing::Values(cut_case{"the_whole_file_reads_whole_and_untold", 3, 0, false, 3, false, false},
                      cut_case{"a_byte_short_of_its_end_mark_is_told_cut", 3, -1, false, 3, false, true},
                      cut_case{"cut_right_after_the_last_batch_is_told_cut", 2, 0, false, 3, false, true},
                      cut_case{"cut_right_after_the_first_batch_keeps_it_all", 0, 0, false, 1, false, true},
                      cut_case{"a_byte_short_of_the_first_batchs_end_loses_at_most_its_last_line", 0, -1,
                               false, 0, true, true},
                      cut_case{"cut_halfway_into_the_second_batch_reads_part_of_it", 0, 0, true, 1, true,
                               true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(gzip_recording, damaged_bytes_fail_the_read_after_the_lines_before_them) {
    std::string bytes = contents(packed);
    for (std::size_t i = batch_ends[1] + 10; i < batch_ends[1] + 40; ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
    line_reader reader{std::string_view(bytes)};
    const read_back r = read_lines(reader);
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.why.find("damaged"), std::string::npos) << r.why;
    EXPECT_GE(r.lines.size(), 1 + (lines_of(contents(plain)).size() - 1) / 3 * 2) << "the first two batches";
}

TEST_F(gzip_recording, a_compressed_text_given_whole_reads_as_its_file_does) {
    const std::string bytes = contents(packed);
    line_reader reader{std::string_view(bytes)};
    const read_back r = read_lines(reader);
    EXPECT_EQ(r.lines, read_file(packed).lines);
    EXPECT_EQ(r.note, "");
}

}  // namespace
