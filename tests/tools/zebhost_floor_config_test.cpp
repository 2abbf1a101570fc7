// The "floor" of zebhost's configuration: its sizes, and the plan image that
// is checked when the configuration loads, relative to the file's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/zebhost/config/config.hpp"

namespace {

namespace fs = std::filesystem;

// 32 bytes in all: the 8 of the PNG signature and 24 zeros. hall.png holds no more than this and
// is accepted, so the loader does not decode the picture. The sizes in SetUp count on this length.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
// The XML declaration comes first, so "<svg" has to be searched for and is not at byte 0.
const std::string svg_bytes =
    R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="60" height="40"/>)";

// Pastes `floor` in as raw JSON, so that a case can pass a value of the wrong kind, such as "[60,
// 40]". The channel is the same one that loads without a floor in the first test, so an error can
// only come from the floor.
std::string with_floor(const std::string &floor) {
    return R"({"floor": )" + floor +
           R"(, "channels": [{"number": 1, "server": "127.0.0.1:80", "device": 1, "task": {"id": 1, "name": "t"}}]})";
}

// A configuration folder with plan files of every kind a case names.
class zebhost_floor : public ::testing::Test {
protected:
    void SetUp() override {
        const char *base = std::getenv("TMPDIR");
        // A TMPDIR that is set but empty counts as unset; otherwise the folder would be made at
        // the root.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zebhost_floor_XXXXXX";
        // mkdtemp writes the name it chose over the X's in place, so `dir_` can be set only after
        // this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "plans");
        write("plans/hall.png", png_bytes);
        write("plans/HALL.SVG", svg_bytes);
        // This file and the next have their contents swapped against their names, to show that the
        // bytes are checked and not the extension alone.
        write("plans/fake.png", svg_bytes);
        write("plans/fake.svg", png_bytes);
        // 32 bytes over the limit, as the whole limit is added after the signature block.
        write("plans/big.png", png_bytes + std::string(zebhost::plan_size_max, '\0'));
        // Exactly the limit: 32 bytes and then plan_size_max - 32 zeros. The file after it has one
        // zero more and is the first size refused.
        write("plans/largest.png", png_bytes + std::string(zebhost::plan_size_max - png_bytes.size(), '\0'));
        write("plans/one_byte_over.png",
              png_bytes + std::string(zebhost::plan_size_max - png_bytes.size() + 1, '\0'));
        // The kind is told from the first 1024 bytes.
        write("plans/late.svg", std::string(1020, ' ') + "<svg/>");
        // "<svg" takes four bytes: after 1020 blanks it ends at byte 1024 and is found, after 1021
        // it ends at byte 1025, and its last letter falls outside what is read.
        write("plans/too_late.svg", std::string(1021, ' ') + "<svg/>");
        write("plans/hall.jpg", "\xff\xd8\xff");
        // A folder with a .png ending, so that it gets past the check of the name and is refused
        // for not being a file.
        fs::create_directory(dir_ / "plans/folder.png");
    }
    void TearDown() override {
        // The error_code form does not throw, so trouble in cleaning up cannot fail a test that
        // passed.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Binary mode keeps the bytes and the counted sizes exact. The stream is a temporary, closed
    // when the statement ends, and the folder in `name` has to exist already.
    void write(const std::string &name, const std::string &bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // No such file is written: parse_config gets its text directly and uses this path to open its
    // messages and to find the folder that images are relative to.
    std::string origin() const { return (dir_ / "site.json").string(); }
    // The loader's message for `what` ("floor.image: \"DIR/...\" ..."), DIR the folder.
    std::string message(std::string what) const {
        // Replaces the first DIR only, which is enough for messages that name one path; a message
        // without it passes through unchanged.
        if (const auto at = what.find("DIR"); at != std::string::npos) what.replace(at, 3, dir_.string());
        return origin() + ": " + what;
    }

    fs::path dir_;
};

TEST_F(zebhost_floor, is_empty_when_the_configuration_sets_none) {
    std::string error;
    auto c = zebhost::parse_config(
        R"({"channels": [{"number": 1, "server": "127.0.0.1:80", "device": 1, "task": {"id": 1, "name": "t"}}]})",
        origin(), &error);
    ASSERT_TRUE(c) << error;
    // A floor left out is not an error: the configuration loads and the optional stays empty,
    // rather than holding a floor of size 0.
    EXPECT_FALSE(c->floor) << "the web view then sizes the floor from the positions it sees";
}

struct good_floor {
    const char *name;
    const char *floor;
    double width, height;
    const char *image;  // relative to the configuration's folder; "" for none
    const char *type;
};

void PrintTo(const good_floor &c, std::ostream *os) {
    *os << c.name;
}

const good_floor good_floors[] = {
    {"sizes_alone", R"({"width": 60, "height": 40})", 60, 40, "", ""},
    {"fractions_of_a_metre", R"({"width": 12.5, "height": 0.75})", 12.5, 0.75, "", ""},
    {"a_png_plan", R"({"width": 60, "height": 40, "image": "plans/hall.png"})", 60, 40, "plans/hall.png",
     "image/png"},
    {"an_svg_plan_in_capitals", R"({"width": 60, "height": 40, "image": "plans/HALL.SVG"})", 60, 40,
     "plans/HALL.SVG", "image/svg+xml"},
};

// Takes the folder and its files from zebhost_floor and adds just the parameter, so the plans are
// written afresh for each row.
class zebhost_floor_good : public zebhost_floor, public ::testing::WithParamInterface<good_floor> {};

TEST_P(zebhost_floor_good, loads_with_the_image_found_from_the_configuration_folder) {
    const good_floor &g = GetParam();
    std::string error;
    auto c = zebhost::parse_config(with_floor(g.floor), origin(), &error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->floor);
    // Compared exactly, without a tolerance: 60, 40, 12.5 and 0.75 all have exact binary values,
    // so reading them must not change them.
    EXPECT_EQ(c->floor->width, g.width);
    EXPECT_EQ(c->floor->height, g.height);
    // `*g.image` is the first character, zero for "". "plans/hall.png" is expected back as
    // "DIR/plans/hall.png", while a floor without an image keeps an empty path and is not given
    // the bare folder.
    EXPECT_EQ(c->floor->image, *g.image ? (dir_ / g.image).string() : "");
    EXPECT_EQ(c->floor->image_type, g.type);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_floor_good, ::testing::ValuesIn(good_floors),
                         [](const auto &info) { return std::string(info.param.name); });

struct bad_floor {
    const char *name;
    const char *floor;
    const char *message;  // what follows "site.json: "
};

void PrintTo(const bad_floor &c, std::ostream *os) {
    *os << c.name;
}

// Each row has one thing wrong, so its message does not depend on the order of the loader's
// checks. The image rows keep a valid width and height for the same reason.
const bad_floor bad_floors[] = {
    {"not_an_object", "[60, 40]", "floor: expected an object, got [60,40]"},
    {"unknown_member", R"({"width": 60, "height": 40, "scale": 2})", "floor.scale: unknown field"},
    {"width_missing", R"({"height": 40})", "floor.width: missing, expected a number of metres"},
    {"height_missing", R"({"width": 60})", "floor.height: missing, expected a number of metres"},
    {"height_negative", R"({"width": 60, "height": -4})",
     "floor.height: expected a number of metres above 0 and up to 100000, got -4"},
    {"width_as_text", R"({"width": "60", "height": 40})",
     "floor.width: expected a number of metres above 0 and up to 100000, got \"60\""},
    {"image_not_a_text", R"({"width": 60, "height": 40, "image": 5})",
     "floor.image: expected the path of a .png or .svg plan, got 5"},
    {"image_empty", R"({"width": 60, "height": 40, "image": ""})",
     "floor.image: expected the path of a .png or .svg plan, got \"\""},
    {"image_of_another_kind", R"({"width": 60, "height": 40, "image": "plans/hall.jpg"})",
     "floor.image: expected a .png or .svg file, got \"plans/hall.jpg\""},
    {"image_missing", R"({"width": 60, "height": 40, "image": "plans/none.png"})",
     "floor.image: \"DIR/plans/none.png\" does not exist"},
    {"image_a_folder", R"({"width": 60, "height": 40, "image": "plans/folder.png"})",
     "floor.image: \"DIR/plans/folder.png\" is not a file"},
    {"image_too_large", R"({"width": 60, "height": 40, "image": "plans/big.png"})",
     "floor.image: \"DIR/plans/big.png\" is larger than 8 MB"},
    {"png_name_on_an_svg", R"({"width": 60, "height": 40, "image": "plans/fake.png"})",
     "floor.image: \"DIR/plans/fake.png\" is not a PNG image"},
    {"svg_name_on_a_png", R"({"width": 60, "height": 40, "image": "plans/fake.svg"})",
     "floor.image: \"DIR/plans/fake.svg\" is not an SVG image (no <svg near its start)"},
};

class zebhost_floor_bad : public zebhost_floor, public ::testing::WithParamInterface<bad_floor> {};

TEST_P(zebhost_floor_bad, is_refused_with_a_message_naming_the_field) {
    const bad_floor &b = GetParam();
    std::string error;
    EXPECT_FALSE(zebhost::parse_config(with_floor(b.floor), origin(), &error));
    // The whole text is compared, so the file's path, the field's name and the value quoted back
    // are all fixed by these rows.
    EXPECT_EQ(error, message(b.message));
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_floor_bad, ::testing::ValuesIn(bad_floors),
                         [](const auto &info) { return std::string(info.param.name); });

// The last value of a floor taken (`refusal` empty) beside the first refused.
struct floor_limit {
    const char *name;
    const char *floor;
    const char *refusal;  // what follows "site.json: "
};

void PrintTo(const floor_limit &f, std::ostream *os) {
    *os << f.name;
}

// The rows come in pairs around each limit: 0.001 is taken and 0 refused, 100000 is taken and
// 100000.001 refused. The last of these must also be quoted back with its decimals, not rounded to
// the limit.
const floor_limit floor_limits[] = {
    {"a_width_of_a_millimetre_is_taken", R"({"width": 0.001, "height": 40})", ""},
    {"a_width_of_0_is_refused", R"({"width": 0, "height": 40})",
     "floor.width: expected a number of metres above 0 and up to 100000, got 0"},
    {"a_width_of_100000_is_taken", R"({"width": 100000, "height": 40})", ""},
    {"a_width_past_100000_is_refused", R"({"width": 100000.001, "height": 40})",
     "floor.width: expected a number of metres above 0 and up to 100000, got 100000.001"},
    {"a_height_of_a_millimetre_is_taken", R"({"width": 60, "height": 0.001})", ""},
    {"a_height_of_0_is_refused", R"({"width": 60, "height": 0})",
     "floor.height: expected a number of metres above 0 and up to 100000, got 0"},
    {"a_height_of_100000_is_taken", R"({"width": 60, "height": 100000})", ""},
    {"a_height_past_100000_is_refused", R"({"width": 60, "height": 100000.001})",
     "floor.height: expected a number of metres above 0 and up to 100000, got 100000.001"},
    {"a_plan_of_8_mb_is_taken", R"({"width": 60, "height": 40, "image": "plans/largest.png"})", ""},
    {"a_plan_a_byte_over_8_mb_is_refused",
     R"({"width": 60, "height": 40, "image": "plans/one_byte_over.png"})",
     "floor.image: \"DIR/plans/one_byte_over.png\" is larger than 8 MB"},
    {"an_svg_tag_ending_at_byte_1024_is_found", R"({"width": 60, "height": 40, "image": "plans/late.svg"})",
     ""},
    {"an_svg_tag_past_byte_1024_is_not", R"({"width": 60, "height": 40, "image": "plans/too_late.svg"})",
     "floor.image: \"DIR/plans/too_late.svg\" is not an SVG image (no <svg near its start)"},
};

class zebhost_floor_limits : public zebhost_floor, public ::testing::WithParamInterface<floor_limit> {};

TEST_P(zebhost_floor_limits, take_the_last_value_and_refuse_the_next) {
    const floor_limit &f = GetParam();
    std::string error;
    const auto c = zebhost::parse_config(with_floor(f.floor), origin(), &error);
    // One body serves both halves of a pair: an empty refusal asks for a configuration and an
    // `error` left empty, any other for no configuration and exactly that message.
    EXPECT_EQ(c.has_value(), *f.refusal == '\0');
    EXPECT_EQ(error, *f.refusal ? message(f.refusal) : "");
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_floor_limits, ::testing::ValuesIn(floor_limits),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
