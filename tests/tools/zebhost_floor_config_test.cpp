// The "floor" of zebhost's configuration: its sizes, and the plan image that
// is checked when the configuration loads, relative to the file's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/zebhost/config.hpp"

namespace {

namespace fs = std::filesystem;

// The first 8 bytes are the PNG signature and the 24 zeros only add length, so this is no image
// that could be decoded. The case a_png_plan still loads it, so the check rests on the start of
// the file. The zeros are built with a count because a plain literal would end at the first one.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
const std::string svg_bytes =
    R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="60" height="40"/>)";

// The text is pasted in as it stands, so a case can also pass something that is no object, such as
// [60, 40]. The rest is a complete configuration, which leaves the floor as the only possible
// ground for an error.
std::string with_floor(const std::string &floor) {
    return R"({"floor": )" + floor +
           R"(, "channels": [{"number": 1, "server": "127.0.0.1:80", "device": 1, "task": {"id": 1, "name": "t"}}]})";
}

// A configuration folder with plan files of every kind a case names.
class zebhost_floor : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty TMPDIR counts as unset; otherwise the folder would be created directly under
        // the root.
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zebhost_floor_XXXXXX";
        // mkdtemp overwrites the XXXXXX in the string's own buffer, so the pattern holds the real
        // name only after this call and dir_ is set from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "plans");
        write("plans/hall.png", png_bytes);
        write("plans/HALL.SVG", svg_bytes);
        // The next two files have their contents swapped, so that name and bytes disagree and only
        // a look into the file can tell.
        write("plans/fake.png", svg_bytes);
        write("plans/fake.svg", png_bytes);
        // The valid signature comes first and the total is 32 bytes over the limit, so size is the
        // only thing wrong with this file.
        write("plans/big.png", png_bytes + std::string(zebhost::plan_size_max, '\0'));
        write("plans/hall.jpg", "\xff\xd8\xff");
        // A folder whose name ends in .png passes the test of the extension and must be caught by
        // the test for a regular file.
        fs::create_directory(dir_ / "plans/folder.png");
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed removal does not turn into a
        // test failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
    // file when this returns. It does not create folders, so plans must exist first.
    void write(const std::string &name, const std::string &bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // No file of this name is written. parse_config takes the text directly and uses this path to
    // find the folder of the images and to begin its error messages.
    std::string origin() const { return (dir_ / "site.json").string(); }

    fs::path dir_;
};

TEST_F(zebhost_floor, is_empty_when_the_configuration_sets_none) {
    std::string error;
    auto c = zebhost::parse_config(
        R"({"channels": [{"number": 1, "server": "127.0.0.1:80", "device": 1, "task": {"id": 1, "name": "t"}}]})",
        origin(), &error);
    ASSERT_TRUE(c) << error;
    EXPECT_FALSE(c->floor) << "the web view then sizes the floor from the positions it sees";
}

struct good_floor {
    const char *name;
    const char *floor;
    double width, height;
    const char *image;  // relative to the configuration's folder; "" for none
    const char *type;
};

const good_floor good_floors[] = {
    {"sizes_alone", R"({"width": 60, "height": 40})", 60, 40, "", ""},
    {"fractions_of_a_metre", R"({"width": 12.5, "height": 0.75})", 12.5, 0.75, "", ""},
    {"a_png_plan", R"({"width": 60, "height": 40, "image": "plans/hall.png"})", 60, 40, "plans/hall.png",
     "image/png"},
    {"an_svg_plan_in_capitals", R"({"width": 60, "height": 40, "image": "plans/HALL.SVG"})", 60, 40,
     "plans/HALL.SVG", "image/svg+xml"},
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class zebhost_floor_good : public zebhost_floor, public ::testing::WithParamInterface<good_floor> {};

TEST_P(zebhost_floor_good, loads_with_the_image_found_from_the_configuration_folder) {
    const good_floor &g = GetParam();
    std::string error;
    auto c = zebhost::parse_config(with_floor(g.floor), origin(), &error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->floor);
    // Exact comparison holds because 12.5 and 0.75, like the whole numbers, have an exact binary
    // form.
    EXPECT_EQ(c->floor->width, g.width);
    EXPECT_EQ(c->floor->height, g.height);
    // The relative path must come back joined to the folder, so plans/hall.png is expected as
    // dir_/plans/hall.png, while a floor without an image keeps an empty string.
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

const bad_floor bad_floors[] = {
    {"not_an_object", "[60, 40]", "floor: expected an object, got [60,40]"},
    {"unknown_member", R"({"width": 60, "height": 40, "scale": 2})", "floor.scale: unknown field"},
    {"width_missing", R"({"height": 40})", "floor.width: missing, expected a number of metres"},
    {"height_missing", R"({"width": 60})", "floor.height: missing, expected a number of metres"},
    {"width_zero", R"({"width": 0, "height": 40})",
     "floor.width: expected a number of metres above 0 and up to 100000, got 0"},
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
    std::string expected = b.message;
    // The folder has a new name in each run, so the table writes DIR for it and the real path is
    // put in here. Messages without DIR are compared unchanged.
    if (const auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, dir_.string());
    // The whole message is compared, so a change of wording in the parser needs the same change in
    // the table.
    EXPECT_EQ(error, origin() + ": " + expected);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_floor_bad, ::testing::ValuesIn(bad_floors),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
