// zebhost's configuration loader: the good shape in full, and one message
// naming the field for every kind of bad configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/zebhost/config/check_report.hpp"
#include "tools/zebhost/config/config.hpp"
#include "tools/zebhost/config/plugin_knowledge.hpp"

namespace {

using zebhost::host_config;
using zebhost::parse_config;

// Two channels, so that the cases can make them clash.
const std::string good = R"({"plugin": "lib/plug.so", "loop_ms": 20,
 "channels": [
  {"number": 1, "server": "127.0.0.1:18080", "device": 1,
   "task": {"id": 1, "name": "uwb1",
            "attributes": [{"name": "SendPeriod", "value": 1},
                           {"name": "host", "value": "127.0.0.1:18080"}]},
   "telemetry": [{"no": 1, "appno": 10, "card": 101, "axis": 1},
                 {"no": 2, "appno": 11, "card": 101, "axis": 2},
                 {"no": 3, "card": 7, "axis": 1}],
   "status": [{"appno": 1}, {}]},
  {"number": 2, "server": "localhost:9000", "device": 2,
   "task": {"id": 2, "name": "uwb2"}}]})";

using edit_list = std::vector<std::pair<std::string, std::string>>;

// The good text with each piece replaced by its new text; a piece that does
// not stand there exactly once fails the test.
std::string good_edited(const edit_list &edits) {
    // The edits work on a copy in the order given, so each later search sees the text that the
    // earlier edits left. A piece must therefore be unique at its turn, not just in the untouched
    // good text.
    std::string text = good;
    // With no edits the loop does not run and the good text comes back unchanged, which the
    // warning case with an empty edit list relies on.
    for (const auto &[from, to] : edits) {
        const std::size_t at = text.find(from);
        // The second search starts one byte after the first hit, so it also finds a copy that
        // overlaps the first. The test for npos must stay first: npos + 1 wraps to 0 and would
        // search from the start again.
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
            ADD_FAILURE() << "the case's piece does not stand once in the good text: " << from;
            // ADD_FAILURE marks the test as failed but does not return, and the ASSERT macros
            // cannot be used in a function that returns a value. The remaining edits are still
            // applied, so the caller goes on with a partly edited text and may report further
            // failures after this one.
            continue;
        }
        // Only the found piece is swapped, and the new text may be longer, shorter or empty. An
        // empty new text takes a field out, as the cases for missing fields do.
        text.replace(at, from.size(), to);
    }
    return text;
}

// Checks the parsed values field by field on the text that most other tests edit. When this test
// and many others fail together, look here first, because the others start from the same base.
TEST(zebhost_config, the_good_shape_loads_in_full) {
    std::string error;
    // The path is not opened here. It serves as the origin of the text: its folder, conf, becomes
    // the start of the relative plug-in path, so lib/plug.so turns into conf/lib/plug.so.
    std::optional<host_config> c = parse_config(good, "conf/config.json", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->plugin, "conf/lib/plug.so");
    EXPECT_EQ(c->loop_ms, 20);
    // A fatal check, because the lines below index both channels. With an EXPECT a short list
    // would be read past its end.
    ASSERT_EQ(c->channels.size(), 2u);

    const zebhost::channel_entry &a = c->channels[0];
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(a.server, "127.0.0.1:18080");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 18080);
    EXPECT_EQ(a.device, 1);
    EXPECT_EQ(a.task.id, 1);
    EXPECT_EQ(a.task.name, "uwb1");
    ASSERT_EQ(a.task.attributes.size(), 2u);
    EXPECT_EQ(a.task.attributes[0].name, "SendPeriod");
    // An attribute carries its type with it: a JSON number sets integer and leaves is_text false,
    // a JSON text sets is_text and text. The second attribute below shows the other side.
    EXPECT_FALSE(a.task.attributes[0].is_text);
    EXPECT_EQ(a.task.attributes[0].integer, 1);
    EXPECT_EQ(a.task.attributes[1].name, "host");
    EXPECT_TRUE(a.task.attributes[1].is_text);
    EXPECT_EQ(a.task.attributes[1].text, "127.0.0.1:18080");
    ASSERT_EQ(a.telemetry.size(), 3u);
    EXPECT_EQ(a.telemetry[1].no, 2);
    EXPECT_EQ(a.telemetry[1].appno, 11);
    EXPECT_EQ(a.telemetry[1].card, 101);
    EXPECT_EQ(a.telemetry[1].axis, 2);
    // The third point names card 7 and axis 1 but no appno, and loads all the same. The value -1
    // can stand for "none" because the loader takes application numbers from 0 to 32767, so no
    // configured number can equal it.
    EXPECT_EQ(a.telemetry[2].appno, -1) << "a point without appno has none";
    ASSERT_EQ(a.status.size(), 2u);
    EXPECT_EQ(a.status[0].appno, 1);
    // The empty object in the status list keeps its place as an entry without an appno, so the
    // entries after it would not move up.
    EXPECT_EQ(a.status[1].appno, -1);

    // The second channel leaves out attributes, telemetry and status. Each missing list loads as
    // an empty one and not as an error.
    const zebhost::channel_entry &b = c->channels[1];
    EXPECT_EQ(b.host, "localhost");
    EXPECT_EQ(b.port, 9000);
    EXPECT_TRUE(b.task.attributes.empty());
    EXPECT_TRUE(b.telemetry.empty());
    EXPECT_TRUE(b.status.empty());
}

// The smallest configuration that these tests load: one channel with its number, server, device
// and task. It pins the values that plugin and loop_ms get when they are left out.
TEST(zebhost_config, optional_fields_take_their_defaults) {
    std::string error;
    std::optional<host_config> c = parse_config(
        R"({"channels": [{"number": 1, "server": "127.0.0.1:80", "device": 1, "task": {"id": 1, "name": "t"}}]})",
        "config.json", &error);
    ASSERT_TRUE(c) << error;
    // A missing plugin gives an empty path, with no folder put before it. That differs from a
    // plugin given as an empty text, which the table of bad configurations expects to be refused.
    EXPECT_EQ(c->plugin, "") << "empty: zebhost takes the plug-in beside its binary";
    EXPECT_EQ(c->loop_ms, 10);
}

// One path rule: a configuration loaded as if it stood at `origin`, the plug-in path written in
// it, and the path the loader must make of the two.
struct plugin_case {
    const char *name;
    // Handed to the parser as the path of the configuration. No file has to exist there, since the
    // text is passed in directly.
    const char *origin;
    // Pasted between quotes into the JSON without escaping, so a value with a quote or a backslash
    // would break the text and not test the path.
    const char *plugin;
    // The folder and the path are joined as they stand: "a/b/config.json" with "../lib/p.so" gives
    // "a/b/../lib/p.so". The ".." is not resolved.
    const char *expected;
};

// GoogleTest finds this overload by the type of the argument and prints the case's name in failure
// output. Without it the parameter would be dumped as raw bytes.
void PrintTo(const plugin_case &c, std::ostream *os) {
    *os << c.name;
}

// Holds no state. It exists to tie the parameter type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P share.
class zebhost_config_plugin : public ::testing::TestWithParam<plugin_case> {};

TEST_P(zebhost_config_plugin, a_relative_plugin_path_starts_at_the_configuration_folder) {
    const plugin_case &c = GetParam();
    // The JSON is put together around the plug-in path, with the required fields filled in, so the
    // path is the one thing that differs from case to case.
    const std::string text = std::string(R"({"plugin": ")") + c.plugin +
                             R"(", "channels": [{"number": 1, "server": "127.0.0.1:80", "device": 1,
                                 "task": {"id": 1, "name": "t"}}]})";
    std::string error;
    std::optional<host_config> config = parse_config(text, c.origin, &error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->plugin, c.expected);
}

// The last argument makes each test's name from its case. GoogleTest accepts letters, digits and
// underscores there and wants the names unique within the suite, so a new case needs a name of
// that form.
INSTANTIATE_TEST_SUITE_P(paths, zebhost_config_plugin,
                         ::testing::Values(plugin_case{"a_bare_name_beside_an_absolute_configuration",
                                                       "/etc/zeb/config.json", "p.so", "/etc/zeb/p.so"},
                                           plugin_case{"a_path_up_from_a_relative_configuration",
                                                       "a/b/config.json", "../lib/p.so", "a/b/../lib/p.so"},
                                           // Beside a configuration in the working folder; a bare name
                                           // would make dlopen search the library path.
                                           plugin_case{"a_bare_name_in_the_working_folder_starts_with_dot",
                                                       "config.json", "p.so", "./p.so"},
                                           plugin_case{"an_absolute_path_is_kept", "a/config.json",
                                                       "/opt/p.so", "/opt/p.so"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A bad configuration made from the good one by replacing one piece of its
// text (or, with `from` null, given whole), and the one message it gives.
struct bad_case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
    // but letters, digits and underscores.
    const char *name;
    // Must stand exactly once in the good text. This is why many pieces carry a bit of what
    // surrounds them: "value": 1 with its closing brace, for example, or "device": 2 with its
    // comma.
    const char *from;
    // Either the new text for `from` or, when `from` is null, the whole configuration. It is a
    // bare pointer, so a text built at run time must live as long as the table does.
    const char *to;
    // The complete error, compared for equality and not searched for a part. It is a std::string
    // because some messages are put together from repeated characters.
    std::string message;
};

void PrintTo(const bad_case &c, std::ostream *os) {
    *os << c.name;
}

// Characters of 3 bytes in UTF-8 and 2 in GBK.
std::string chinese(int n) {
    // For n = 31 the result has 93 bytes in UTF-8 and 62 in GBK. This gap lets the cases show that
    // a limit is counted in GBK bytes and not in the bytes of the file.
    std::string text;
    for (int i = 0; i < n; ++i) text += "定";
    return text;
}
// Must be defined above the table: bad_cases keeps the pointer from c_str(), and objects of one
// source file are initialised in the order of their definitions. Placed lower, the table would
// read a string that does not exist yet.
const std::string huge_server = "\"server\": \"" + std::string(100000, '1') + ":80\"";

const bad_case bad_cases[] = {
    // The text as a whole.
    {"not_json", nullptr, "{\"channels\": [}", "config.json: not valid JSON at line 1, column 15"},
    {"empty_file", nullptr, " \n", "config.json: the file is empty"},
    {"a_file_of_blanks_and_line_ends", nullptr, " \r\n\t\r\n", "config.json: the file is empty"},
    {"top_is_an_array", nullptr, "[]", "config.json: expected an object at the top, got []"},
    {"channels_missing", nullptr, "{\"loop_ms\": 10}", "config.json: channels: missing, expected an array"},
    {"channels_empty", nullptr, "{\"channels\": []}",
     "config.json: channels: expected at least one channel, got []"},
    {"channels_not_an_array", nullptr, "{\"channels\": {}}",
     "config.json: channels: expected an array, got {}"},
    {"trailing_text", "\"uwb2\"}}]}", "\"uwb2\"}}]} x", "config.json: not valid JSON at line 12, column 41"},
    // Top-level fields.
    {"unknown_field", "\"loop_ms\": 20", "\"loop_msec\": 20", "config.json: loop_msec: unknown field"},
    {"field_given_twice", "\"loop_ms\": 20", "\"loop_ms\": 20, \"loop_ms\": 30",
     "config.json: loop_ms: given twice"},
    {"loop_ms_text", "\"loop_ms\": 20", "\"loop_ms\": \"20\"",
     "config.json: loop_ms: expected an integer from 1 to 60000, got \"20\""},
    {"loop_ms_fraction", "\"loop_ms\": 20", "\"loop_ms\": 2.5",
     "config.json: loop_ms: expected an integer from 1 to 60000, got 2.5"},
    {"plugin_not_a_text", "\"plugin\": \"lib/plug.so\"", "\"plugin\": 5",
     "config.json: plugin: expected the path of the plug-in, got 5"},
    {"plugin_empty", "\"plugin\": \"lib/plug.so\"", "\"plugin\": \"\"",
     "config.json: plugin: expected the path of the plug-in, got \"\""},
    // The server address.
    {"server_without_port", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"abc\"",
     "config.json: channels[0].server: expected \"host:port\", got \"abc\""},
    {"server_without_host", "\"server\": \"127.0.0.1:18080\"", "\"server\": \":80\"",
     "config.json: channels[0].server: expected \"host:port\", got \":80\""},
    {"server_with_an_empty_port", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"127.0.0.1:\"",
     "config.json: channels[0].server: expected \"host:port\", got \"127.0.0.1:\""},
    {"server_host_no_name", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"exa_mple.com:80\"",
     "config.json: channels[0].server: expected \"host:port\" with an IPv4 address, a host name or an IPv6 "
     "address in brackets, got \"exa_mple.com:80\""},
    {"server_host_a_bad_ipv4_address", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"256.0.0.1:80\"",
     "config.json: channels[0].server: expected \"host:port\" with an IPv4 address, a host name or an IPv6 "
     "address in brackets, got \"256.0.0.1:80\""},
    {"server_host_a_label_ending_in_a_hyphen", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"uwb-.site:80\"",
     "config.json: channels[0].server: expected \"host:port\" with an IPv4 address, a host name or an IPv6 "
     "address in brackets, got \"uwb-.site:80\""},
    {"server_ipv6_without_brackets", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"::1:8080\"",
     "config.json: channels[0].server: an IPv6 address goes in brackets, as in \"[::1]:8080\", got "
     "\"::1:8080\""},
    {"server_brackets_without_an_ipv6_address", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"[uwb.site]:80\"",
     "config.json: channels[0].server: expected \"[IPv6 address]:port\", got \"[uwb.site]:80\""},
    {"server_ipv6_without_port", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"[::1]\"",
     "config.json: channels[0].server: an IPv6 address goes in brackets, as in \"[::1]:8080\", got "
     "\"[::1]\""},
    {"server_port_not_digits", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"127.0.0.1:80x\"",
     "config.json: channels[0].server: expected \"host:port\" with a port from 1 to 65535, got "
     "\"127.0.0.1:80x\""},
    // A URL where host:port belongs: its scheme's colon is no IPv6 address.
    {"server_a_url", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"http://192.0.2.5:8080\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), as in "
     "\"192.0.2.5:8080\", "
     "got \"http://192.0.2.5:8080\""},
    {"server_with_a_path", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"192.0.2.5:8080/position_sdk/ModularNowInfo/NowInfo/getStaticList\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), as in "
     "\"192.0.2.5:8080\", "
     "got \"192.0.2.5:8080/position_sdk/ModularNowInfo/NowInfo/getStaticList\""},
    {"server_with_a_user", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"admin@uwb.site:80\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), as in \"uwb.site:80\", "
     "got \"admin@uwb.site:80\""},
    {"server_a_url_with_user_ipv6_and_query", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"http://u:pw@[fd00::5]:8080?x=1\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), as in "
     "\"[fd00::5]:8080\", "
     "got \"http://u:pw@[fd00::5]:8080?x=1\""},
    {"server_a_url_without_port", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"https://uwb.site/\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), got "
     "\"https://uwb.site/\""},
    // host:port is offered only when the URL holds a host and a port of digits.
    {"server_a_url_with_an_empty_port", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"http://uwb.site:/\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), got "
     "\"http://uwb.site:/\""},
    {"server_a_url_without_a_host", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"http://:8080/\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), got \"http://:8080/\""},
    {"server_a_url_with_a_letter_in_the_port", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"http://uwb.site:8o/\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), got "
     "\"http://uwb.site:8o/\""},
    {"server_with_a_fragment", "\"server\": \"127.0.0.1:18080\"", "\"server\": \"uwb.site:80#top\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), as in \"uwb.site:80\", "
     "got \"uwb.site:80#top\""},
    // A password may hold an @: the host follows the last one.
    {"server_a_url_with_an_at_in_the_password", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"http://admin:p@ss@uwb.site:80/\"",
     "config.json: channels[0].server: write host:port (without http:// and a path), as in \"uwb.site:80\", "
     "got \"http://admin:p@ss@uwb.site:80/\""},
    {"server_a_number", "\"server\": \"127.0.0.1:18080\"", "\"server\": 18080",
     "config.json: channels[0].server: expected \"host:port\", got 18080"},
    {"server_missing", "\"server\": \"127.0.0.1:18080\", ", "",
     "config.json: channels[0].server: missing, expected \"host:port\""},
    // Texts that would break the message's line or its length.
    {"server_with_a_line_break_and_escape_codes", "\"server\": \"127.0.0.1:18080\"",
     "\"server\": \"abc\\nzebhost: forged line\\u001b[2J\"",
     "config.json: channels[0].server: expected \"host:port\" with an IPv4 address, a host name or an IPv6 "
     "address in brackets, got \"abc\\nzebhost: forged line\\x1b[2J\""},
    {"server_of_100_kb", "\"server\": \"127.0.0.1:18080\"", huge_server.c_str(),
     "config.json: channels[0].server: expected \"host:port\" with an IPv4 address, a host name or an IPv6 "
     "address in brackets, got \"" +
         std::string(80, '1') + "…\""},
    {"unknown_field_with_a_line_break", "\"loop_ms\": 20", "\"loop\\r\\nzebhost: forged\": 20",
     "config.json: loop\\r\\nzebhost: forged: unknown field"},
    {"value_with_a_c1_control", "\"loop_ms\": 20", "\"loop_ms\": \"\\u009b2J\"",
     "config.json: loop_ms: expected an integer from 1 to 60000, got \"\\xc2\\x9b2J\""},
    // Texts the host gets in GBK.
    {"task_name_gbk_lacks", "\"name\": \"uwb2\"", "\"name\": \"uwb\xf0\x9f\x98\x80\"" /* U+1F600 */,
     "config.json: channels[1].task.name: expected UTF-8 text that GBK can hold, got "
     "\"uwb\xf0\x9f\x98\x80\""},
    {"task_name_no_utf8", "\"name\": \"uwb2\"", "\"name\": \"uwb\xff\"",
     "config.json: channels[1].task.name: expected UTF-8 text that GBK can hold, got \"uwb\\xff\""},
    {"attribute_name_gbk_lacks", "\"name\": \"SendPeriod\"", "\"name\": \"Send\\ud83d\\ude00\"",
     "config.json: channels[0].task.attributes[0].name: expected UTF-8 text that GBK can hold, got "
     "\"Send\xf0\x9f\x98\x80\""},
    {"attribute_text_gbk_lacks", "\"value\": \"127.0.0.1:18080\"", "\"value\": \"\xf0\x9f\x98\x80\"",
     "config.json: channels[0].task.attributes[1].value: expected UTF-8 text that GBK can hold, got "
     "\"\xf0\x9f\x98\x80\""},
    // Channel fields and clashes between channels.
    {"number_missing", "\"number\": 2, ", "",
     "config.json: channels[1].number: missing, expected an integer"},
    {"number_fraction", "\"number\": 2", "\"number\": 1.5",
     "config.json: channels[1].number: expected an integer, got 1.5"},
    {"device_text", "\"device\": 1", "\"device\": \"1\"",
     "config.json: channels[0].device: expected an integer, got \"1\""},
    {"channel_unknown_field", "\"device\": 2,", "\"device\": 2, \"port\": 1,",
     "config.json: channels[1].port: unknown field"},
    {"channel_not_an_object", "{\"number\": 2", "7, {\"number\": 2",
     "config.json: channels[1]: expected an object, got 7"},
    {"duplicate_channel_number", "\"number\": 2", "\"number\": 1",
     "config.json: channels[1].number: channel 1 is already configured at channels[0]"},
    {"duplicate_device", "\"device\": 2", "\"device\": 1",
     "config.json: channels[1].device: device 1 is already used by channels[0]"},
    // The device named is the one that clashes, not the channel's number.
    {"duplicate_device_of_another_number", "\"device\": 1", "\"device\": 2",
     "config.json: channels[1].device: device 2 is already used by channels[0]"},
    {"duplicate_task_id", "\"id\": 2", "\"id\": 1",
     "config.json: channels[1].task.id: task 1 is already used by channels[0]"},
    // The task and its attributes.
    {"task_missing", ",\n   \"task\": {\"id\": 2, \"name\": \"uwb2\"}", "",
     "config.json: channels[1].task: missing, expected an object"},
    {"task_id_missing", "\"id\": 2, ", "", "config.json: channels[1].task.id: missing, expected an integer"},
    {"attributes_not_an_array", "\"name\": \"uwb2\"", "\"name\": \"uwb2\", \"attributes\": {}",
     "config.json: channels[1].task.attributes: expected an array, got {}"},
    {"attribute_value_fraction", "\"value\": 1}", "\"value\": 1.5}",
     "config.json: channels[0].task.attributes[0].value: expected an integer or a text, got 1.5"},
    {"attribute_value_boolean", "\"value\": 1}", "\"value\": true}",
     "config.json: channels[0].task.attributes[0].value: expected an integer or a text, got true"},
    {"attribute_value_beyond_32_bits", "\"value\": 1}", "\"value\": 3000000000}",
     "config.json: channels[0].task.attributes[0].value: expected an integer, got 3000000000"},
    {"attribute_value_missing", ", \"value\": 1}", "}",
     "config.json: channels[0].task.attributes[0].value: missing, expected an integer or a text"},
    {"attribute_name_missing", "\"name\": \"SendPeriod\", ", "",
     "config.json: channels[0].task.attributes[0].name: missing, expected a text"},
    {"attribute_unknown_field", "\"name\": \"SendPeriod\", ", "\"name\": \"SendPeriod\", \"index\": 0, ",
     "config.json: channels[0].task.attributes[0].index: unknown field"},
    // Points.
    {"telemetry_appno_beyond_16_bits", "\"appno\": 10", "\"appno\": 40000",
     "config.json: channels[0].telemetry[0].appno: expected an integer from 0 to 32767, got 40000"},
    {"telemetry_card_missing", "\"card\": 101, \"axis\": 2", "\"axis\": 2",
     "config.json: channels[0].telemetry[1].card: missing, expected an integer"},
    {"telemetry_axis_missing", "\"card\": 101, \"axis\": 2", "\"card\": 101",
     "config.json: channels[0].telemetry[1].axis: missing, expected an integer"},
    // Attribute values of the type the plug-in does not read them as.
    {"send_period_a_text", "\"value\": 1}", "\"value\": \"1\"}",
     "config.json: channels[0].task.attributes[0].value: expected an integer: the plug-in reads SendPeriod "
     "as "
     "a number, got the text \"1\""},
    {"msg_wait_timeout_a_text", "{\"name\": \"SendPeriod\", \"value\": 1}",
     "{\"name\": \"MsgWaitTimeout\", \"value\": \"2000\"}",
     "config.json: channels[0].task.attributes[0].value: expected an integer: the plug-in reads "
     "MsgWaitTimeout "
     "as a number, got the text \"2000\""},
    {"send_interval_a_text", "{\"name\": \"SendPeriod\", \"value\": 1}",
     "{\"name\": \"SendInterval\", \"value\": \"\"}",
     "config.json: channels[0].task.attributes[0].value: expected an integer: the plug-in reads SendInterval "
     "as a number, got the text \"\""},
    {"comm_state_yx_no_a_text", "{\"name\": \"SendPeriod\", \"value\": 1}",
     "{\"name\": \"CommStateYxNo\", \"value\": \"1\"}",
     "config.json: channels[0].task.attributes[0].value: expected an integer: the plug-in reads "
     "CommStateYxNo "
     "as a number, got the text \"1\""},
    {"host_a_number", "\"value\": \"127.0.0.1:18080\"", "\"value\": 18080",
     "config.json: channels[0].task.attributes[1].value: expected a text: the plug-in reads host as a text, "
     "got 18080"},
    {"telemetry_axis_text", "\"axis\": 2", "\"axis\": \"y\"",
     "config.json: channels[0].telemetry[1].axis: expected an integer, got \"y\""},
    {"telemetry_point_number_twice", "{\"no\": 3,", "{\"no\": 2,",
     "config.json: channels[0].telemetry[2].no: point 2 is given twice"},
    {"telemetry_appno_twice", "\"appno\": 11", "\"appno\": 10",
     "config.json: channels[0].telemetry[1].appno: application number 10 is given twice"},
    {"telemetry_not_an_array", "\"device\": 2,", "\"device\": 2, \"telemetry\": 3,",
     "config.json: channels[1].telemetry: expected an array, got 3"},
    {"status_appno_twice", "[{\"appno\": 1}, {}]", "[{\"appno\": 1}, {\"appno\": 1}]",
     "config.json: channels[0].status[1].appno: application number 1 is given twice"},
    {"status_not_an_object", "[{\"appno\": 1}, {}]", "[{\"appno\": 1}, 5]",
     "config.json: channels[0].status[1]: expected an object, got 5"},
    {"status_unknown_field", "[{\"appno\": 1}, {}]", "[{\"appno\": 1}, {\"no\": 2}]",
     "config.json: channels[0].status[1].no: unknown field"},
};

// The fixture for configurations that must be refused. It needs no setup, since a case carries its
// own text and message.
class zebhost_config_bad : public ::testing::TestWithParam<bad_case> {};

// Runs one row of bad_cases. The loader is expected to stop with a single message, so a row should
// break one rule; a text that breaks two would make the test depend on the order of the loader's
// checks.
TEST_P(zebhost_config_bad, gives_one_message_naming_the_field) {
    const bad_case &c = GetParam();
    // A null `from` must be tested before the call, because making a std::string from a null
    // pointer is undefined. Both branches end up as a std::string, which copies `to` when it is
    // the whole text.
    const std::string text = c.from ? good_edited({{c.from, c.to}}) : c.to;
    std::string error;
    // A refusal is an empty optional. The text of the error is checked apart from it, so a loader
    // that wrote a message but still returned a configuration would fail here.
    EXPECT_FALSE(parse_config(text, "config.json", &error));
    EXPECT_EQ(error, c.message);
    // Guards the log line: a line break inside a configured text must come out as the two
    // characters \n. The server text "abc", line break, "zebhost: forged line" would otherwise put
    // a second line into the output that looks like one of zebhost's own.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_config_bad, ::testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A limit of the loader: the last value taken (`refusal` empty: the
// configuration loads) beside the first refused, with its message.
struct limit_case {
    // A std::string, unlike in the other case types, because the rows for the 32-bit fields build
    // their names at run time.
    std::string name;
    // The piece of the good text to replace, under the same rule as elsewhere: it must stand there
    // exactly once.
    std::string from;
    // The new piece, holding a value at the limit or one step past it.
    std::string to;
    // Does two jobs in the test: it is the exact message to expect, and its being empty says that
    // the configuration must load.
    std::string refusal;
};

void PrintTo(const limit_case &c, std::ostream *os) {
    *os << c.name;
}

// Builds the whole task object of the second channel with n attributes, because the good text
// gives that channel no attribute list to extend. For n = 2 the list reads {"name": "a", "value":
// 1}, {"name": "a", "value": 1}. The names are equal on purpose or not, but the count is what
// decides: a repeated name does not refuse the configuration.
std::string attributes_of(int n) {
    std::string list;
    // The comma goes before each entry but the first (i = 0 gives an empty separator), since JSON
    // allows no comma at the end of a list.
    for (int i = 0; i < n; ++i) list += std::string(i ? ", " : "") + R"({"name": "a", "value": 1})";
    return R"({"id": 2, "name": "uwb2", "attributes": [)" + list + "]}";
}

// Puts the name between quotes unescaped. The callers pass letters and Chinese characters, which
// JSON takes as they are.
std::string quoted_name(const std::string &name) {
    return "\"name\": \"" + name + "\"";
}

// The message's view of a long text: its first 80 bytes.
std::string cut(const std::string &text) {
    // Counts bytes, not characters, and could split a character of several bytes. It is used for
    // ASCII texts here; the row with 32 Chinese characters spells out its cut instead: 26
    // characters make 78 bytes, the 27th would end at byte 81, so the message stops after 26.
    return text.size() <= 80 ? text : text.substr(0, 80) + "…";
}

// The key is part of the piece because the address also stands in the host attribute of the first
// channel. The address alone would be found twice.
const std::string server_piece = "\"server\": \"127.0.0.1:18080\"";
// The start shared by the messages about the first channel's server. It ends in a blank, so the
// next part is appended directly.
const std::string server_path = "config.json: channels[0].server: ";

// The counterpart of server_piece: the same field with another address, ready to be the new text
// of an edit.
std::string server_to(const std::string &server) {
    return "\"server\": \"" + server + "\"";
}

// The message for an address whose host part is refused. It quotes the whole server text, port
// included, so the cut at 80 bytes applies to host and port together. A host of 254 bytes is shown
// by its first 80 and an ellipsis.
std::string bad_host(const std::string &server) {
    return server_path +
           "expected \"host:port\" with an IPv4 address, a host name or an IPv6 address in brackets, got \"" +
           cut(server) + "\"";
}

// The message for a port out of range. It quotes the server without a cut, which holds for texts
// of up to 80 bytes; the longest one passed here has 30.
std::string bad_port(const std::string &server) {
    return server_path + "expected \"host:port\" with a port from 1 to 65535, got \"" + server + "\"";
}

// Labels of 63 letters and a last one of `last`: 192 + `last` bytes.
std::string long_host(std::size_t last) {
    // The three full labels and their dots make 3 * 64 = 192 bytes, so last = 61 gives a name of
    // 253 bytes and last = 62 one of 254. Keep `last` at 63 or less, or the label limit is broken
    // as well and the row no longer tests the length of the name alone.
    return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(last, 'd');
}

// Belongs to the second channel, whose name "uwb2" the rows replace. The quoted text follows and,
// when the name is too long, its size in GBK bytes.
const std::string task_name_path =
    "config.json: channels[1].task.name: expected a text of 1 to 63 bytes in GBK, got ";
// The same for attribute 0 of the first channel, which is SendPeriod in the good text. The limit
// is another one: 151 bytes in place of 63.
const std::string attr_name_path =
    "config.json: channels[0].task.attributes[0].name: expected a text of 1 to 151 bytes in GBK, got ";

// A function and not a plain table, because the rows for the 32-bit fields are produced by two
// nested loops and added behind the ones written by hand.
std::vector<limit_case> loader_limits() {
    // The rows mostly come in pairs, the last value taken beside the first one refused, so that
    // moving a limit by one in either direction fails a row. A host name of 253 bytes loads, for
    // example, and one of 254 does not. When a limit changes, both rows of its pair have to change
    // with it.
    std::vector<limit_case> rows = {
        {"a_loop_of_1_ms_is_taken", "\"loop_ms\": 20", "\"loop_ms\": 1", ""},
        {"a_loop_of_0_ms_is_refused", "\"loop_ms\": 20", "\"loop_ms\": 0",
         "config.json: loop_ms: expected an integer from 1 to 60000, got 0"},
        {"a_loop_of_60000_ms_is_taken", "\"loop_ms\": 20", "\"loop_ms\": 60000", ""},
        {"a_loop_of_60001_ms_is_refused", "\"loop_ms\": 20", "\"loop_ms\": 60001",
         "config.json: loop_ms: expected an integer from 1 to 60000, got 60001"},
        // The port.
        {"port_1_is_taken", server_piece, server_to("127.0.0.1:1"), ""},
        {"port_0_is_refused", server_piece, server_to("127.0.0.1:0"), bad_port("127.0.0.1:0")},
        {"port_65535_is_taken", server_piece, server_to("127.0.0.1:65535"), ""},
        {"port_65536_is_refused", server_piece, server_to("127.0.0.1:65536"), bad_port("127.0.0.1:65536")},
        // 2^64 + 80: the port must not wrap round to 80.
        {"a_port_past_64_bits_is_refused", server_piece, server_to("127.0.0.1:18446744073709551696"),
         bad_port("127.0.0.1:18446744073709551696")},
        // Host names as DNS has them.
        {"a_host_name_of_253_bytes_is_taken", server_piece, server_to(long_host(61) + ":80"), ""},
        {"a_host_name_of_254_bytes_is_refused", server_piece, server_to(long_host(62) + ":80"),
         bad_host(long_host(62) + ":80")},
        {"a_label_of_63_bytes_is_taken", server_piece, server_to(std::string(63, 'u') + ".site:80"), ""},
        {"a_label_of_64_bytes_is_refused", server_piece, server_to(std::string(64, 'u') + ".site:80"),
         bad_host(std::string(64, 'u') + ".site:80")},
        {"a_name_ending_in_the_root_dot_is_taken", server_piece, server_to("uwb.site.:80"), ""},
        // The root dot is no part of the 253 bytes.
        {"a_host_name_of_253_bytes_and_the_root_dot_is_taken", server_piece,
         server_to(long_host(61) + ".:80"), ""},
        {"a_host_name_of_254_bytes_and_the_root_dot_is_refused", server_piece,
         server_to(long_host(62) + ".:80"), bad_host(long_host(62) + ".:80")},
        {"a_root_dot_alone_is_refused", server_piece, server_to(".:80"), bad_host(".:80")},
        {"a_name_with_an_empty_label_is_refused", server_piece, server_to("uwb..site:80"),
         bad_host("uwb..site:80")},
        {"a_label_starting_with_a_hyphen_is_refused", server_piece, server_to("-uwb.site:80"),
         bad_host("-uwb.site:80")},
        {"a_last_label_with_a_letter_is_taken", server_piece, server_to("uwb.12a:80"), ""},
        {"a_last_label_of_digits_alone_is_refused", server_piece, server_to("uwb.123:80"),
         bad_host("uwb.123:80")},
        // Texts of the host, in GBK.
        {"a_task_name_of_1_byte_is_taken", "\"name\": \"uwb2\"", quoted_name("u"), ""},
        {"an_empty_task_name_is_refused", "\"name\": \"uwb2\"", quoted_name(""), task_name_path + "\"\""},
        {"a_task_name_of_63_bytes_is_taken", "\"name\": \"uwb2\"", quoted_name(std::string(63, 'n')), ""},
        {"a_task_name_of_64_bytes_is_refused", "\"name\": \"uwb2\"", quoted_name(std::string(64, 'n')),
         task_name_path + "\"" + std::string(64, 'n') + "\" (64 bytes)"},
        // 31 characters of 2 bytes and a letter: 63 bytes in GBK, 94 in UTF-8.
        {"a_task_name_of_63_bytes_in_gbk_is_taken", "\"name\": \"uwb2\"", quoted_name(chinese(31) + "a"), ""},
        {"a_task_name_of_64_bytes_in_gbk_is_refused", "\"name\": \"uwb2\"", quoted_name(chinese(32)),
         task_name_path + "\"" + chinese(26) + "…\" (64 bytes)"},
        {"an_attribute_name_of_151_bytes_is_taken", "\"name\": \"SendPeriod\"",
         quoted_name(std::string(151, 'a')), ""},
        {"an_attribute_name_of_152_bytes_is_refused", "\"name\": \"SendPeriod\"",
         quoted_name(std::string(152, 'a')),
         attr_name_path + "\"" + cut(std::string(152, 'a')) + "\" (152 bytes)"},
        {"eleven_attributes_are_taken", "{\"id\": 2, \"name\": \"uwb2\"}", attributes_of(11), ""},
        {"twelve_attributes_are_refused", "{\"id\": 2, \"name\": \"uwb2\"}", attributes_of(12),
         "config.json: channels[1].task.attributes: 12 attributes given, at most 11 (indices 0 to 10)"},
        // Application numbers of the points.
        {"a_telemetry_appno_of_0_is_taken", "\"appno\": 10", "\"appno\": 0", ""},
        {"a_telemetry_appno_of_minus_1_is_refused", "\"appno\": 10", "\"appno\": -1",
         "config.json: channels[0].telemetry[0].appno: expected an integer from 0 to 32767, got -1"},
        {"a_telemetry_appno_of_32767_is_taken", "\"appno\": 10", "\"appno\": 32767", ""},
        {"a_telemetry_appno_of_32768_is_refused", "\"appno\": 10", "\"appno\": 32768",
         "config.json: channels[0].telemetry[0].appno: expected an integer from 0 to 32767, got 32768"},
        {"a_status_appno_of_0_is_taken", "[{\"appno\": 1}, {}]", "[{\"appno\": 0}, {}]", ""},
        {"a_status_appno_of_minus_1_is_refused", "[{\"appno\": 1}, {}]", "[{\"appno\": -1}, {}]",
         "config.json: channels[0].status[0].appno: expected an integer from 0 to 32767, got -1"},
        {"a_status_appno_of_32767_is_taken", "[{\"appno\": 1}, {}]", "[{\"appno\": 32767}, {}]", ""},
        {"a_status_appno_of_32768_is_refused", "[{\"appno\": 1}, {}]", "[{\"appno\": 32768}, {}]",
         "config.json: channels[0].status[0].appno: expected an integer from 0 to 32767, got 32768"},
        // Appno 0 maps the point, so it needs its card.
        {"a_point_without_appno_needs_no_card", "\"appno\": 10, \"card\": 101, \"axis\": 1", "\"axis\": 1",
         ""},
        {"a_point_of_appno_0_without_a_card_is_refused", "\"appno\": 10, \"card\": 101, \"axis\": 1",
         "\"appno\": 0, \"axis\": 1",
         "config.json: channels[0].telemetry[0].card: missing, expected an integer"},
    };
    // Every 32-bit field takes both ends of its range and refuses one past.
    const struct {
        // The first half of the test's name. The name of the value is added to it, as in
        // card_2147483648_is_refused.
        const char *field;
        // Some pieces reach beyond their own field to be unique. "card": 101 stands twice in the
        // good text, for x and for y, so the row for the card also takes "axis": 2 with it.
        std::string from;
        // Whatever `from` took beyond the value has to be put back here. For the card, `before` is
        // the key and `after` is the rest with "axis": 2; for a piece that ends with its value,
        // `after` is empty.
        std::string before, after;  // around the value in the edited text
        // The field's path as the message gives it, without the file name, which the loop puts in
        // front.
        std::string path;
    } int32_fields[] = {
        {"channel_number", "\"number\": 2", "\"number\": ", "", "channels[1].number"},
        {"device", "\"device\": 2", "\"device\": ", "", "channels[1].device"},
        {"task_id", "\"id\": 2", "\"id\": ", "", "channels[1].task.id"},
        {"attribute_value", "\"value\": 1}", "\"value\": ", "}", "channels[0].task.attributes[0].value"},
        {"point_number", "{\"no\": 1,", "{\"no\": ", ",", "channels[0].telemetry[0].no"},
        {"card", "\"card\": 101, \"axis\": 2", "\"card\": ", ", \"axis\": 2",
         "channels[0].telemetry[1].card"},
        {"axis", "\"axis\": 2", "\"axis\": ", "", "channels[0].telemetry[1].axis"},
    };
    // The two ends of the signed 32-bit range, each with its neighbour outside. The values are
    // texts, so that numbers past 32 bits reach the JSON digit by digit without going through a
    // C++ integer first.
    const struct {
        const char *name;
        const char *value;
        bool taken;
    } ends[] = {
        {"minus_2147483648_is_taken", "-2147483648", true},
        {"minus_2147483649_is_refused", "-2147483649", false},
        {"2147483647_is_taken", "2147483647", true},
        {"2147483648_is_refused", "2147483648", false},
    };
    // Crosses the seven fields with the four values into 28 rows. For the card and 2147483648 the
    // edit gives "card": 2147483648, "axis": 2 and the refusal reads
    // "channels[0].telemetry[1].card: expected an integer, got 2147483648" behind the file name. A
    // new 32-bit field needs one more entry in the upper table and no change here.
    for (const auto &f : int32_fields)
        for (const auto &e : ends)
            rows.push_back(
                {std::string(f.field) + "_" + e.name, f.from, f.before + e.value + f.after,
                 e.taken ? "" : "config.json: " + f.path + ": expected an integer, got " + e.value});
    return rows;
}

// The fixture for values on both sides of a limit. Rows that load and rows that are refused go
// through the same test.
class zebhost_config_limits : public ::testing::TestWithParam<limit_case> {};

// Runs one row of loader_limits. Going through good_edited means that the rest of the
// configuration is valid, so the outcome hangs on the edited value.
TEST_P(zebhost_config_limits, take_the_last_value_and_name_the_field_at_the_first_refused) {
    const limit_case &c = GetParam();
    std::string error;
    const std::optional<host_config> config =
        parse_config(good_edited({{c.from, c.to}}), "config.json", &error);
    // Also checks the good side: for a value that is taken the error must stay empty. Warnings do
    // not count, since they are kept in the configuration and not in the error.
    EXPECT_EQ(error, c.refusal);
    // Ties the result to the message: a configuration comes back exactly when no refusal is
    // expected. A loader that refused without a message would pass the line above and fail here.
    EXPECT_EQ(config.has_value(), c.refusal.empty());
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_config_limits, ::testing::ValuesIn(loader_limits()),
                         [](const auto &info) { return info.param.name; });

// A configuration that loads, made from the good one by replacing pieces of
// its text, and every warning it gives, in order.
struct warning_case {
    // Used for the test's name. Two tables share this type and one suite, but their instantiations
    // have different prefixes, so a name has to be unique within its own table.
    const char *name;
    // Applied one after the other by good_edited. Several cases need two edits, such as an
    // attribute that names a status point and the status list that holds it or lacks it.
    edit_list edits;
    // The full list in the loader's order. An empty list says that the configuration must load
    // without a warning, which is how the cases for accepted values are written.
    std::vector<std::string> warnings;
};

void PrintTo(const warning_case &c, std::ostream *os) {
    *os << c.name;
}

// The whole attribute object and not just its value, so that a case can put further attributes
// behind it. It serves both as a piece to find and as part of the new text.
const std::string send_period = R"({"name": "SendPeriod", "value": 1})";
// Taken with its brackets because "appno": 1 alone is also the start of "appno": 10 and "appno":
// 11 in the telemetry list, and would be found three times.
const std::string status_one = R"([{"appno": 1}, {}])";
// The y point of card 101. Changing its axis to 1 makes it clash with point 1, which takes the
// same card's x.
const std::string point_two = R"({"no": 2, "appno": 11, "card": 101, "axis": 2})";
// The one telemetry point without an appno, so it takes no part in the map. Cases replace it to
// add mapped points without disturbing points 1 and 2 of card 101.
const std::string point_three = R"({"no": 3, "card": 7, "axis": 1})";
// Ends in the open bracket on purpose: a case goes on with the index and the field, as in attrs0 +
// "1].value: ".
const std::string attrs0 = "config.json: channels[0].task.attributes[";

// Keeps SendPeriod in front, so the new attribute has index 1 and the host attribute moves from 1
// to 2. The expected paths rely on that. The result is a bare list of objects without brackets,
// meant to take the place of send_period.
std::string with_comm_state(int value) {
    return send_period + R"(, {"name": "CommStateYxNo", "value": )" + std::to_string(value) + "}";
}

// The SendPeriod object with another value. With 1 it gives the same text as send_period.
std::string period(int value) {
    return R"({"name": "SendPeriod", "value": )" + std::to_string(value) + "}";
}

// A MsgWaitTimeout object, which the cases put behind send_period so that it becomes attribute 1.
std::string wait_timeout(int value) {
    return R"({"name": "MsgWaitTimeout", "value": )" + std::to_string(value) + "}";
}

// Fits edits that change the name of attribute 0 and nothing else. `name` is the text as
// configured, and `meant` the known name that it comes closest to.
std::string hint(const std::string &name, const std::string &meant) {
    return attrs0 + "0].name: attribute 0 \"" + name +
           "\" is not known to the plug-in (letter case counts): did you mean \"" + meant + "\"?";
}

// The other outcome for attribute 0: no known name is near enough, so the warning lists the five
// that the plug-in knows. A sixth name would change this text and the cases that spell it out in
// full.
std::string no_hint(const std::string &name) {
    return attrs0 + "0].name: attribute 0 \"" + name +
           "\" is not known to the plug-in (letter case counts): it knows SendPeriod, MsgWaitTimeout, "
           "SendInterval, CommStateYxNo and host";
}

// The wait is the period in milliseconds kept in 32 bits, so it may be far shorter than
// configured. For 4294968 s that is 4294968000 ms, less 2^32 = 4294967296 leaves 704 ms, shown as
// 0.7 s. A period of 86401 s does not wrap and shows as 24.0 h. The caller passes the finished
// text in `wait`, so nothing is calculated here.
std::string beyond_a_day(int period, const std::string &wait) {
    return attrs0 + "0].value: SendPeriod " + std::to_string(period) +
           " s is more than a day: the plug-in waits " + wait +
           " between requests; use the seconds from 1 to 86400";
}

// A value can draw one warning without drawing the next. CommStateYxNo 65537 keeps its low 16
// bits, which are 1, and a status point with appno 1 exists, so one warning is due. 32768 becomes
// -32768 and -1 stays negative; neither is also reported as naming no status point. When a name is
// given twice, the value that counts is the last one: a first SendPeriod of -5 followed by 10
// warns of the repetition and not of the negative period.
const warning_case warning_cases[] = {
    {"the_good_shape_warns_of_nothing", {}, {}},
    // Attribute names as the plug-in matches them.
    {"a_name_in_another_letter_case",
     {{"\"SendPeriod\"", "\"sendperiod\""}},
     {attrs0 + "0].name: attribute 0 \"sendperiod\" is not known to the plug-in (letter case counts): did "
               "you mean \"SendPeriod\"?"}},
    {"host_in_capitals",
     {{"\"name\": \"host\"", "\"name\": \"Host\""}},
     {attrs0 + "1].name: attribute 1 \"Host\" is not known to the plug-in (letter case counts): did you mean "
               "\"host\"?"}},
    {"a_name_one_slip_away",
     {{"\"SendPeriod\"", "\"SendPeriode\""}},
     {attrs0 + "0].name: attribute 0 \"SendPeriode\" is not known to the plug-in (letter case counts): did "
               "you mean \"SendPeriod\"?"}},
    // "io" turned round: two letters replaced.
    {"a_name_two_slips_away",
     {{"\"SendPeriod\"", "\"SendPeroid\""}},
     {attrs0 + "0].name: attribute 0 \"SendPeroid\" is not known to the plug-in (letter case counts): did "
               "you mean \"SendPeriod\"?"}},
    {"a_name_three_slips_away_gets_the_list",
     {{"\"SendPeriod\"", "\"SendPxroid\""}},
     {attrs0 + "0].name: attribute 0 \"SendPxroid\" is not known to the plug-in (letter case counts): it "
               "knows SendPeriod, MsgWaitTimeout, SendInterval, CommStateYxNo and host"}},
    {"a_name_near_none",
     {{"\"SendPeriod\"", "\"Interval\""}},
     {attrs0 + "0].name: attribute 0 \"Interval\" is not known to the plug-in (letter case counts): it knows "
               "SendPeriod, MsgWaitTimeout, SendInterval, CommStateYxNo and host"}},
    // The hint's bound: two slips of each kind get it, three the list.
    {"two_letters_replaced_get_a_hint",
     {{"\"SendPeriod\"", "\"SendPxrixd\""}},
     {hint("SendPxrixd", "SendPeriod")}},
    {"three_letters_replaced_get_the_list", {{"\"SendPeriod\"", "\"SendPxrixx\""}}, {no_hint("SendPxrixx")}},
    {"two_letters_more_at_the_end_get_a_hint",
     {{"\"SendPeriod\"", "\"SendPeriodXY\""}},
     {hint("SendPeriodXY", "SendPeriod")}},
    {"three_letters_more_at_the_end_get_the_list",
     {{"\"SendPeriod\"", "\"SendPeriodXYZ\""}},
     {no_hint("SendPeriodXYZ")}},
    {"two_letters_more_at_the_start_get_a_hint",
     {{"\"SendPeriod\"", "\"XYSendPeriod\""}},
     {hint("XYSendPeriod", "SendPeriod")}},
    {"three_letters_more_at_the_start_get_the_list",
     {{"\"SendPeriod\"", "\"XYZSendPeriod\""}},
     {no_hint("XYZSendPeriod")}},
    {"two_letters_left_out_get_a_hint",
     {{"\"SendPeriod\"", "\"SndPeiod\""}},
     {hint("SndPeiod", "SendPeriod")}},
    {"three_letters_left_out_get_the_list", {{"\"SendPeriod\"", "\"SndPeio\""}}, {no_hint("SndPeio")}},
    {"two_letters_left_out_at_the_start_get_a_hint",
     {{"\"SendPeriod\"", "\"ndPeriod\""}},
     {hint("ndPeriod", "SendPeriod")}},
    {"three_letters_left_out_at_the_start_get_the_list",
     {{"\"SendPeriod\"", "\"dPeriod\""}},
     {no_hint("dPeriod")}},
    // Letter case is no slip.
    {"a_name_in_capitals_with_a_slip_gets_a_hint",
     {{"\"SendPeriod\"", "\"SENDPERIOX\""}},
     {hint("SENDPERIOX", "SendPeriod")}},
    {"a_name_given_twice",
     {{send_period, send_period + R"(, {"name": "SendPeriod", "value": 5})"}},
     {attrs0 + "1].name: attribute 1 \"SendPeriod\" sets SendPeriod again after attribute 0: the plug-in "
               "takes the last one"}},
    // Periods that run but not as meant.
    {"send_period_0_asks_after_each_answer", {{send_period, period(0)}}, {}},
    {"send_period_of_minus_1_is_below_0",
     {{send_period, period(-1)}},
     {attrs0 +
      "0].value: SendPeriod -1 is below 0: the plug-in waits 49.7 days between requests; use 0 to ask "
      "again as soon as an answer came, or the seconds from 1 to 86400"}},
    {"send_period_below_0",
     {{send_period, period(-5)}},
     {attrs0 +
      "0].value: SendPeriod -5 is below 0: the plug-in waits 49.7 days between requests; use 0 to ask "
      "again as soon as an answer came, or the seconds from 1 to 86400"}},
    {"send_period_of_a_day", {{send_period, period(86400)}}, {}},
    {"send_period_of_a_day_and_a_second", {{send_period, period(86401)}}, {beyond_a_day(86401, "24.0 h")}},
    {"send_period_above_a_day",
     {{send_period, period(2147483)}},
     {attrs0 + "0].value: SendPeriod 2147483 s is more than a day: the plug-in waits 24.9 days between "
               "requests; use the seconds from 1 to 86400"}},
    {"send_period_that_wraps_to_less_than_a_second",
     {{send_period, period(4294968)}},
     {attrs0 + "0].value: SendPeriod 4294968 s is more than a day: the plug-in waits 0.7 s between requests; "
               "use the seconds from 1 to 86400"}},
    // The wait in the unit a user reads, at each unit's edge: these periods
    // wrap to 59904 ms, 60000 ms, 7199936 ms and 7200000 ms.
    {"a_wait_under_a_minute_shows_in_seconds",
     {{send_period, period(219043392)}},
     {beyond_a_day(219043392, "59.9 s")}},
    {"a_wait_of_a_minute_shows_in_minutes",
     {{send_period, period(536870972)}},
     {beyond_a_day(536870972, "1 min")}},
    {"a_wait_under_two_hours_shows_in_minutes",
     {{send_period, period(146036088)}},
     {beyond_a_day(146036088, "119 min")}},
    {"a_wait_of_two_hours_shows_in_hours",
     {{send_period, period(536878112)}},
     {beyond_a_day(536878112, "2.0 h")}},
    {"a_wait_under_two_days_shows_in_hours",
     {{send_period, period(172799)}},
     {beyond_a_day(172799, "48.0 h")}},
    {"a_wait_of_two_days_shows_in_days", {{send_period, period(172800)}}, {beyond_a_day(172800, "2.0 days")}},
    {"send_period_judged_by_the_one_taken",
     {{send_period, period(-5) + ", " + period(10)}},
     {attrs0 + "1].name: attribute 1 \"SendPeriod\" sets SendPeriod again after attribute 0: the plug-in "
               "takes the last one"}},
    {"msg_wait_timeout_of_the_window", {{send_period, send_period + ", " + wait_timeout(2000)}}, {}},
    {"msg_wait_timeout_beyond_the_window",
     {{send_period, send_period + ", " + wait_timeout(2001)}},
     {attrs0 + "1].value: MsgWaitTimeout 2001 ms is beyond the plug-in's 2000 ms response window: it asks "
               "again while it still holds an answer it does not take, and the answers behind that one are "
               "thrown away with it; use 2000 or less"}},
    // The status point that CommStateYxNo binds.
    {"comm_state_naming_a_status_point", {{send_period, with_comm_state(1)}}, {}},
    {"comm_state_naming_no_status_point",
     {{send_period, with_comm_state(5)}},
     {attrs0 + "1].value: CommStateYxNo 5 names no status point of this channel (its status points have "
               "appno 1): the communication state is shown nowhere"}},
    {"comm_state_on_a_channel_without_status_points",
     {{send_period, with_comm_state(1)}, {status_one, "[{}]"}},
     {attrs0 + "1].value: CommStateYxNo 1 names no status point of this channel (the channel has no status "
               "point with an appno): the communication state is shown nowhere"}},
    {"comm_state_beyond_16_bits",
     {{send_period, with_comm_state(65537)}},
     {attrs0 + "1].value: CommStateYxNo 65537 is taken as 1: the plug-in keeps its low 16 bits"}},
    {"comm_state_negative_binds_none", {{send_period, with_comm_state(-1)}}, {}},
    {"comm_state_0_naming_the_status_point_of_appno_0",
     {{send_period, with_comm_state(0)}, {status_one, R"([{"appno": 0}, {}])"}},
     {}},
    {"comm_state_0_naming_no_status_point",
     {{send_period, with_comm_state(0)}},
     {attrs0 + "1].value: CommStateYxNo 0 names no status point of this channel (its status points have "
               "appno 1): the communication state is shown nowhere"}},
    {"comm_state_32767_is_kept_whole",
     {{send_period, with_comm_state(32767)}, {status_one, R"([{"appno": 32767}, {}])"}},
     {}},
    {"comm_state_32768_is_taken_as_minus_32768",
     {{send_period, with_comm_state(32768)}},
     {attrs0 + "1].value: CommStateYxNo 32768 is taken as -32768: the plug-in keeps its low 16 bits"}},
    {"comm_state_judged_by_the_one_taken",
     {{send_period, with_comm_state(5) + R"(, {"name": "CommStateYxNo", "value": 1})"}},
     {attrs0 + "2].name: attribute 2 \"CommStateYxNo\" sets CommStateYxNo again after attribute 1: the "
               "plug-in takes the last one"}},
    // The card-to-point map.
    {"axis_3",
     {{point_two, R"({"no": 2, "appno": 11, "card": 101, "axis": 3})"}},
     {"config.json: channels[0].telemetry[1].axis: point 2 (card 101) has axis 3, which takes y: the plug-in "
      "writes x into axis 1 and y into any other; use 1 for x or 2 for y"}},
    {"two_points_for_one_card_and_axis",
     {{point_two, R"({"no": 2, "appno": 11, "card": 101, "axis": 1})"}},
     {"config.json: channels[0].telemetry[1].axis: points 1 and 2 both take card 101 with axis 1 (x)"}},
    {"three_points_for_one_card",
     {{point_three, R"({"no": 3, "appno": 12, "card": 101, "axis": 2})"}},
     {"config.json: channels[0].telemetry[2].axis: points 2 and 3 both take card 101 with axis 2 (y)",
      "config.json: channels[0].telemetry: card 101 has 3 points (1, 2 and 3): the plug-in writes only its "
      "first two, in the order axis, appno; point 3 is never written"}},
    {"two_points_of_a_card_are_both_written",
     {{point_three,
       R"({"no": 3, "appno": 12, "card": 7, "axis": 1}, {"no": 4, "appno": 13, "card": 7, "axis": 2})"}},
     {}},
    {"a_third_point_of_a_card_is_never_written",
     {{point_three,
       R"({"no": 3, "appno": 12, "card": 7, "axis": 1}, {"no": 4, "appno": 13, "card": 7, "axis": 2},
                    {"no": 5, "appno": 14, "card": 7, "axis": 2})"}},
     {"config.json: channels[0].telemetry[4].axis: points 4 and 5 both take card 7 with axis 2 (y)",
      "config.json: channels[0].telemetry: card 7 has 3 points (3, 4 and 5): the plug-in writes only its "
      "first two, in the order axis, appno; point 5 is never written"}},
    {"four_points_of_a_card_leave_two_unwritten",
     {{point_three,
       R"({"no": 3, "appno": 12, "card": 101, "axis": 2}, {"no": 4, "appno": 13, "card": 101, "axis": 2})"}},
     {"config.json: channels[0].telemetry[3].axis: points 2, 3 and 4 all take card 101 with axis 2 (y)",
      "config.json: channels[0].telemetry: card 101 has 4 points (1, 2, 3 and 4): the plug-in writes only "
      "its "
      "first two, in the order axis, appno; points 3 and 4 are never written"}},
    // Axis 0 sorts first, so it takes one of the two writes and the y point loses.
    {"axis_0_pushes_the_y_point_out",
     {{point_three, R"({"no": 3, "appno": 12, "card": 101, "axis": 0})"}},
     {"config.json: channels[0].telemetry[2].axis: point 3 (card 101) has axis 0, which takes y: the plug-in "
      "writes x into axis 1 and y into any other; use 1 for x or 2 for y",
      "config.json: channels[0].telemetry: card 101 has 3 points (3, 1 and 2): the plug-in writes only its "
      "first two, in the order axis, appno; point 2 is never written"}},
    {"a_point_without_appno_needs_no_card_or_axis", {{point_three, R"({"no": 3})"}}, {}},
    {"a_point_without_appno_takes_no_part_whatever_its_axis",
     {{point_three, R"({"no": 3, "card": 101, "axis": 1})"}},
     {}},
    {"a_point_without_appno_is_not_judged_by_its_axis",
     {{point_three, R"({"no": 3, "card": 101, "axis": 3})"}},
     {}},
    {"points_without_appno_may_be_many",
     {{point_three, R"({"no": 3}, {"no": 4})"}, {status_one, R"([{"appno": 1}, {}, {}])"}},
     {}},
};

// The fixture for configurations that load but may not do what was meant. Two tables are run
// through it: the warnings within one channel and those about cards shared by two channels.
class zebhost_config_warnings : public ::testing::TestWithParam<warning_case> {};

// Runs one case of either table: edit the good text, load it, compare the warnings. It differs
// from the test for bad configurations in that the loader must return a configuration here.
TEST_P(zebhost_config_warnings, load_and_name_the_field_and_the_points) {
    const warning_case &c = GetParam();
    const std::string text = good_edited(c.edits);
    std::string error;
    std::optional<host_config> config = parse_config(text, "config.json", &error);
    // A warning must not refuse the configuration. This check has to be fatal, as the next line
    // reads through the optional.
    ASSERT_TRUE(config) << error;
    // Compares the whole lists, so a warning too many, one missing or two in another order each
    // fail the case. Three points on one card, for example, first give the clash of two points and
    // then the point that is not written.
    EXPECT_EQ(config->warnings, c.warnings);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_config_warnings, ::testing::ValuesIn(warning_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Cards that two channels of one server both map.
const std::string second_task = R"("task": {"id": 2, "name": "uwb2"})";
// The warning stands at the second channel, since the clash exists only once that channel is added
// to the first.
const std::string shared_path = "config.json: channels[1].telemetry: ";
// The middle of the warning. It names address and request path, because the cards clash only where
// both channels get their answers from the same place. Port, host and Host line all have to agree
// for that, as the cases with one of them changed show.
const std::string same_server_text =
    " of the same server 127.0.0.1:18080/position_sdk/ModularNowInfo/NowInfo/getStaticList: ";

// Channel 2 polls `server` with the Host line `host` (none when empty) and maps `points`.
edit_list second_channel(const std::string &server, const std::string &host, const std::string &points) {
    const std::string attributes =
        host.empty() ? "" : R"(, "attributes": [{"name": "host", "value": ")" + host + "\"}]";
    // The first edit moves the second channel to another server. The second one replaces the whole
    // task, because the good text gives that channel neither attributes nor telemetry: the
    // attributes go inside the task's braces and the telemetry list behind them.
    return {{"\"server\": \"localhost:9000\"", "\"server\": \"" + server + "\""},
            {second_task,
             R"("task": {"id": 2, "name": "uwb2")" + attributes + "}, \"telemetry\": [" + points + "]"}};
}
// Makes one x point for each card. {103, 102, 101} gives the points 20, 21 and 22 for these cards
// in this order, so a case can list its cards unsorted and check that the warning sorts them.
std::string card_points(std::initializer_list<int> cards) {
    std::string out;
    // Serves as point number and as application number. Counting up keeps both free of duplicates,
    // which the loader refuses within one telemetry list.
    int appno = 20;
    for (int card : cards) {
        // While `out` is empty no comma is written, so the list starts with its first object and
        // stays valid JSON.
        out += (out.empty() ? "" : ", ") + std::string(R"({"no": )") + std::to_string(appno) +
               R"(, "appno": )" + std::to_string(appno) + R"(, "card": )" + std::to_string(card) +
               R"(, "axis": 1})";
        ++appno;
    }
    return out;
}
// Joins two lists of edits, with those of `a` applied first. The order does not matter for the
// callers here, since the pieces lie in different channels; it would if an edit of `b` looked for
// text that `a` had put in.
edit_list plus(edit_list a, const edit_list &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Channel 1 maps card 102 too.
const edit_list one_maps_102 = {{point_three, R"({"no": 3, "appno": 12, "card": 102, "axis": 1})"}};

// In the case with a run, the first channel maps the cards 101 and 102 and the second one 103, 102
// and 101. The two have 101 and 102 in common, which are neighbours and therefore shown as
// "101-102"; 103 is left out because one channel alone maps it.
const warning_case shared_card_cases[] = {
    {"one_card_in_two_channels_of_one_server",
     second_channel("127.0.0.1:18080", "127.0.0.1:18080", card_points({101})),
     {shared_path + "card 101 is mapped in channels 1 and 2" + same_server_text +
      "each channel writes it from the same answers"}},
    {"no_card_in_both", second_channel("127.0.0.1:18080", "127.0.0.1:18080", card_points({102})), {}},
    {"a_run_of_cards_in_both",
     plus(one_maps_102, second_channel("127.0.0.1:18080", "127.0.0.1:18080", card_points({103, 102, 101}))),
     {shared_path + "cards 101-102 are mapped in channels 1 and 2" + same_server_text +
      "each channel writes them from the same answers"}},
    {"a_card_without_appno_is_mapped_nowhere",
     second_channel("127.0.0.1:18080", "127.0.0.1:18080", R"({"no": 1, "card": 101, "axis": 1})"),
     {}},
    {"another_port_is_another_server",
     second_channel("127.0.0.1:18081", "127.0.0.1:18080", card_points({101})),
     {}},
    {"another_host_is_another_server",
     second_channel("127.0.0.2:18080", "127.0.0.1:18080", card_points({101})),
     {}},
    // The Host line may pick another site of a server of many.
    {"another_host_line_is_another_site", second_channel("127.0.0.1:18080", "", card_points({101})), {}},
};

// Adds a second table to a suite that already has one. The prefix shared_cards must differ from
// the `cases` above, since it is what keeps the two sets of test names apart.
INSTANTIATE_TEST_SUITE_P(shared_cards, zebhost_config_warnings, ::testing::ValuesIn(shared_card_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Checks the map and the summary on one channel, so that both are seen to follow the same order.
// The channel is built to hold a point that is pushed out, an axis that is neither 1 nor 2, a
// second card and a point without an appno.
TEST(zebhost_config, the_map_and_summary_follow_the_plugins_order) {
    std::string text = good;
    // Point 3 now takes card 101 with axis 0, point 4 takes card 5, and point 6 has no appno. The
    // points 1 and 2 stay as they were, so card 101 ends up with three points, one more than the
    // plug-in writes.
    text.replace(
        text.find(point_three), point_three.size(),
        R"({"no": 3, "appno": 12, "card": 101, "axis": 0}, {"no": 4, "appno": 13, "card": 5, "axis": 1},
                    {"no": 6})");
    // Adds CommStateYxNo 1, which matches the status point with appno 1. The last line of the
    // summary below depends on it.
    text.replace(text.find(send_period), send_period.size(), with_comm_state(1));
    std::string error;
    std::optional<host_config> config = parse_config(text, "config.json", &error);
    ASSERT_TRUE(config) << error;
    const zebhost::channel_entry &chan = config->channels[0];

    const std::vector<zebhost::map_point> map = zebhost::plugin_map(chan);
    // Four of the five points: point 6 has no appno and is left out of the map. The check is fatal
    // because the arrays below have exactly four entries.
    ASSERT_EQ(map.size(), 4u);
    // Sorted by card, then axis, then appno. Card 5 comes first with point 4, then card 101 with
    // axis 0 (point 3), axis 1 (point 1) and axis 2 (point 2). The order in the configuration was
    // 1, 2, 3, 4.
    const int32_t nos[] = {4, 3, 1, 2};
    // Axis 1 is x and any other axis is y, so point 3 with axis 0 is a second y for card 101.
    const char coordinates[] = {'x', 'y', 'x', 'y'};
    // The plug-in writes the first two points of a card. For card 101 these are 3 and 1, so point
    // 2, the y point that was meant, gets nothing. Card 5 has one point, which is written.
    const bool written[] = {true, true, true, false};
    for (std::size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i].no, nos[i]) << i;
        // The index leads back to the configured list, which keeps its own order: the first map
        // entry is point 4 and has index 3. Code that used the position in the map instead would
        // pick the wrong point.
        EXPECT_EQ(chan.telemetry[map[i].index].no, nos[i]) << i;
        EXPECT_EQ(map[i].coordinate, coordinates[i]) << i;
        EXPECT_EQ(map[i].written, written[i]) << i;
    }

    // The summary in full, one string per line. "2 on 3 points" counts the points that are
    // written, so of the four mapped ones point 2 is missing there and gets its own line. The
    // lines "never written" and "without appno" are there because this channel has such points; a
    // channel without them has a shorter summary.
    EXPECT_EQ(
        zebhost::channel_summary(chan),
        (std::vector<std::string>{
            "chan 1: server 127.0.0.1:18080, device 1, task 1 \"uwb1\"",
            "  settings: SendPeriod 1 s, MsgWaitTimeout 1000 ms (default), SendInterval 1000 ms (default), "
            "Host line \"127.0.0.1:18080\"",
            "  cards: 2 on 3 points: 5: x point 4, no y; 101: y point 3, x point 1",
            "  never written: point 2 (card 101)",
            "  without appno, not mapped: points 6",
            "  status: point appno 1 mirrors the communication state (0 comm normal, 1 comm abnormal)",
        }));
    EXPECT_EQ(
        zebhost::channel_summary(config->channels[1])[1],
        "  settings: SendPeriod 300 s (default), MsgWaitTimeout 1000 ms (default), SendInterval 1000 ms "
        "(default), Host line \"127.0.0.1:80\" (default)");
    // The status line is the last one whatever comes before it, so back() finds it without an
    // index.
    EXPECT_EQ(zebhost::channel_summary(config->channels[1]).back(),
              "  status: no CommStateYxNo, no status point mirrors the communication state");
}

// A line of the first channel's --check summary after edits of the good text.
struct summary_case {
    // The name of the test, unique within the table.
    const char *name;
    // May touch either channel of the good text, but the test reads the summary of the first one.
    edit_list edits;
    std::size_t line;  // 0: the channel, 1: settings, 2: cards, then the rest
    // The expected line in full, with its two leading blanks.
    std::string text;
};

void PrintTo(const summary_case &c, std::ostream *os) {
    *os << c.name;
}

// The part of the settings line that the cases here leave at its defaults. It starts with a comma
// and ends in a blank, so it fits between the period and the Host line.
const std::string settings_tail = ", MsgWaitTimeout 1000 ms (default), SendInterval 1000 ms (default), ";

// Several cases tell "given" from "default". SendPeriod 300 written out equals the default but is
// not marked as one, while an empty host text counts as not given. In the same way appno 0 is a
// real number: point 1 with appno 0 stays in the map, so the list of points without one holds just
// point 3.
const summary_case summary_cases[] = {
    {"a_setting_given_at_its_default_is_not_marked_default",
     {{send_period, period(300)}},
     1,
     "  settings: SendPeriod 300 s" + settings_tail + "Host line \"127.0.0.1:18080\""},
    {"an_empty_host_attribute_keeps_the_default_line",
     {{"\"value\": \"127.0.0.1:18080\"", "\"value\": \"\""}},
     1,
     "  settings: SendPeriod 1 s" + settings_tail + "Host line \"127.0.0.1:80\" (default)"},
    {"a_card_with_only_y_points_has_no_x",
     {{R"({"no": 1, "appno": 10, "card": 101, "axis": 1})",
       R"({"no": 1, "appno": 10, "card": 5, "axis": 2})"}},
     2,
     "  cards: 2 on 2 points: 5: y point 1, no x; 101: y point 2, no x"},
    {"a_card_with_only_an_x_point_has_no_y",
     {{point_two, R"({"no": 2, "appno": 11, "card": 6, "axis": 1})"}},
     2,
     "  cards: 2 on 2 points: 6: x point 2, no y; 101: x point 1, no y"},
    {"no_point_with_an_appno_writes_nothing",
     {{"\"appno\": 10, ", ""}, {"\"appno\": 11, ", ""}},
     2,
     "  cards: none (no telemetry point has an appno): nothing will be written"},
    {"a_point_of_appno_0_is_mapped",
     {{"\"appno\": 10", "\"appno\": 0"}},
     3,
     "  without appno, not mapped: points 3"},
    {"points_without_appno_are_listed",
     {{"\"appno\": 11, ", ""}},
     3,
     "  without appno, not mapped: points 2; 3"},
    {"comm_state_naming_no_status_point",
     {{send_period, with_comm_state(5)}},
     4,
     "  status: CommStateYxNo 5 names no status point of this channel"},
    {"comm_state_0_names_the_status_point_of_appno_0",
     {{send_period, with_comm_state(0)}, {status_one, R"([{"appno": 0}, {}])"}},
     4,
     "  status: point appno 0 mirrors the communication state (0 comm normal, 1 comm abnormal)"},
    {"comm_state_minus_1_names_none",
     {{send_period, with_comm_state(-1)}},
     4,
     "  status: no CommStateYxNo, no status point mirrors the communication state"},
};

// The fixture for single lines of the summary. The test of the whole summary above covers how the
// lines follow each other.
class zebhost_config_summary : public ::testing::TestWithParam<summary_case> {};

// Loads the edited text and picks one line of the first channel's summary, so a case does not have
// to repeat the lines it is not about.
TEST_P(zebhost_config_summary, shows_what_the_plugin_makes_of_the_channel) {
    const summary_case &c = GetParam();
    const std::string text = good_edited(c.edits);
    std::string error;
    const std::optional<host_config> config = parse_config(text, "config.json", &error);
    ASSERT_TRUE(config) << error;
    const std::vector<std::string> lines = zebhost::channel_summary(config->channels[0]);
    // The index comes from the case, and a summary gets shorter when an optional line drops out.
    // Without this fatal check such a case would read past the end of the list.
    ASSERT_GT(lines.size(), c.line);
    EXPECT_EQ(lines[c.line], c.text);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_config_summary, ::testing::ValuesIn(summary_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The card list wraps at 100 columns: a line of 100 stays whole, one of 101
// moves its last card to the next line.
struct card_wrap_case {
    // Names the test, as in the other tables.
    const char *name;
    // The order given here is also the order of the point numbers. The cards are listed in rising
    // order, which is the order in which the summary shows them.
    std::vector<int32_t> cards;  // each with an x and a y point
    // The lines of the card list alone. The test cuts off the channel and settings lines before
    // them and the status line behind them.
    std::vector<std::string> lines;
};

void PrintTo(const card_wrap_case &c, std::ostream *os) {
    *os << c.name;
}

// The first line is counted with its last semicolon. The heading takes 23 columns, each of the
// cards 1 and 2 takes 25, and card 300 takes 27: 23 + 25 + 25 + 27 = 100, which still fits. Card
// 3000 has one digit more and makes 101, so it moves down. A following line starts with four
// blanks.
const card_wrap_case card_wrap_cases[] = {
    {"a_line_of_100_columns_stays_whole",
     {1, 2, 300, 400},
     {"  cards: 4 on 8 points: 1: x point 1, y point 2; 2: x point 3, y point 4; 300: x point 5, y point 6;",
      "    400: x point 7, y point 8"}},
    {"a_line_of_101_columns_is_wrapped",
     {1, 2, 3000, 4000},
     {"  cards: 4 on 8 points: 1: x point 1, y point 2; 2: x point 3, y point 4;",
      "    3000: x point 5, y point 6; 4000: x point 7, y point 8"}},
};

// The fixture for the line breaks in the card list.
class zebhost_config_card_wrap : public ::testing::TestWithParam<card_wrap_case> {};

// Builds a configuration of its own instead of editing the good text, so that the channel holds
// nothing but the cards of the case.
TEST_P(zebhost_config_card_wrap, keeps_each_line_within_100_columns) {
    const card_wrap_case &c = GetParam();
    std::string points;
    int no = 0;
    // Gives each card two points, axis 1 and then axis 2. The numbers run on from card to card:
    // the third card gets the points 5 and 6, which the expected lines name. Two points per card
    // are also as many as the plug-in writes.
    for (int32_t card : c.cards)
        for (int axis = 1; axis <= 2; ++axis) {
            // Raised before use, so the points start at 1. The same number serves as appno, which
            // keeps both unique.
            ++no;
            points += std::string(points.empty() ? "" : ", ") + R"({"no": )" + std::to_string(no) +
                      R"(, "appno": )" + std::to_string(no) + R"(, "card": )" + std::to_string(card) +
                      R"(, "axis": )" + std::to_string(axis) + "}";
        }
    // No attributes and no status list. Together with points that all have an appno and are all
    // written, this keeps the optional lines out of the summary, which the count below relies on.
    const std::string text = R"({"channels": [{"number": 1, "server": "127.0.0.1:80", "device": 1,
        "task": {"id": 1, "name": "t"}, "telemetry": [)" +
                             points + "]}]}";
    std::string error;
    const std::optional<host_config> config = parse_config(text, "config.json", &error);
    ASSERT_TRUE(config) << error;
    std::vector<std::string> lines = zebhost::channel_summary(config->channels[0]);
    // Two lines before the cards and one after them. The check is fatal, since the iterators in
    // the next line would be wrong for a shorter list.
    ASSERT_EQ(lines.size(), 2 + c.lines.size() + 1) << "the channel, its settings, the cards and the status";
    // Drops the first two lines and the last one and compares what is left, so a break in the
    // wrong place and a wrong indent both show up.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), c.lines);
}

INSTANTIATE_TEST_SUITE_P(cases, zebhost_config_card_wrap, ::testing::ValuesIn(card_wrap_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The accepted side of the address rules: names with hyphens and dots, plain names, IPv4 and
// bracketed IPv6 addresses. The refused ones are in bad_cases and loader_limits.
TEST(zebhost_config, servers_may_name_a_host_or_a_bracketed_ipv6_address) {
    // The server text and the host that must come out of it. The brackets belong to the notation
    // and not to the address, so "[::1]:8080" gives the host "::1".
    const std::pair<std::string, std::string> servers[] = {
        {"[::1]:8080", "::1"},
        {"[fe80::1:2]:80", "fe80::1:2"},
        {"uwb-server.site.local:80", "uwb-server.site.local"},
        {"192.0.2.5:8080", "192.0.2.5"},
        {"gateway:80", "gateway"},
        {"localhost:80", "localhost"},
        {"10.0.0.7:80", "10.0.0.7"}};
    for (const auto &[server, host] : servers) {
        std::string text = good;
        text.replace(text.find("127.0.0.1:18080\", \"device\""), 15, server);
        std::string error;
        std::optional<host_config> c = parse_config(text, "config.json", &error);
        ASSERT_TRUE(c) << server << ": " << error;
        // The server is kept as written, brackets included; the next line shows the host without
        // them.
        EXPECT_EQ(c->channels[0].server, server);
        EXPECT_EQ(c->channels[0].host, host);
        // The expected port is taken from behind the last colon, since an IPv6 address holds
        // colons of its own. It knows just 80 and 8080: an entry with another port would be
        // expected to give 80.
        EXPECT_EQ(c->channels[0].port, server.substr(server.rfind(':') + 1) == "8080" ? 8080 : 80) << server;
    }
}

// A text is kept twice: in UTF-8 as configured and in GBK. The test covers a task name, an
// attribute's name and an attribute's text.
TEST(zebhost_config, names_and_texts_are_kept_as_written_and_in_gbk) {
    std::string text = good;
    // The 6 is the length of "uwb1" with both quotes, which are part of the search and of the new
    // text.
    text.replace(text.find("\"uwb1\""), 6, "\"定位1\"");
    // 93 bytes in UTF-8, 62 in GBK: the host's 63 bytes hold it.
    text.replace(text.find("\"uwb2\""), 6, "\"" + chinese(31) + "\"");
    // The closing brace sets the attribute's value apart from the server, where a comma follows
    // the same address.
    const std::string host_text = "\"127.0.0.1:18080\"}";
    text.replace(text.find(host_text), host_text.size(), "\"定位.example\"}");
    std::string error;
    std::optional<host_config> c = parse_config(text, "config.json", &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->channels[0].task.name, "定位1");
    // Each of the two characters takes two bytes in GBK. The expected text is split before the 1
    // because a hex escape reads on through further hex digits and would swallow it.
    EXPECT_EQ(c->channels[0].task.name_gbk,
              "\xb6\xa8\xce\xbb"
              "1");
    // 31 characters of 2 bytes each. Counted in UTF-8 the 93 bytes would be over the limit of 63,
    // so loading at all shows that the limit is applied after the conversion.
    EXPECT_EQ(c->channels[1].task.name_gbk.size(), 62u);
    const zebhost::attr_entry &host = c->channels[0].task.attributes[1];
    EXPECT_EQ(host.text, "定位.example");
    // No split is needed here: the dot is no hex digit and ends the escape.
    EXPECT_EQ(host.text_gbk, "\xb6\xa8\xce\xbb.example");
    // ASCII letters have the same single bytes in UTF-8 and in GBK, so the two forms of this name
    // are equal.
    EXPECT_EQ(c->channels[0].task.attributes[0].name_gbk, "SendPeriod");
}

// Covers a text that a C string function would take for one that ends early. The loader has to
// look at the whole length of the string.
TEST(zebhost_config, a_nul_byte_in_the_text_is_refused) {
    std::string text = good;
    // Puts one NUL directly behind the opening brace. The std::string keeps its full size, so the
    // byte and the rest of the text both reach the parser.
    text.insert(1, 1, '\0');
    std::string error;
    EXPECT_FALSE(parse_config(text, "config.json", &error));
    // This message gives the reason in place of the line and column that other texts with broken
    // JSON get.
    EXPECT_EQ(error, "config.json: not valid JSON: the file holds a NUL byte");
}

// The fixture for load_config, which reads from disk, while the tests above hand their text to
// parse_config. It gives each test a folder of its own.
class zebhost_config_file : public ::testing::Test {
protected:
    // Set in SetUp and valid until TearDown removes the folder, so a test may put files there
    // without cleaning up.
    std::filesystem::path dir;
    void SetUp() override {
        // The test's name is part of the folder's name, so the tests of this fixture do not meet
        // in one folder, even when they run at the same time.
        dir = std::filesystem::temp_directory_path() /
              ("zebhost_config_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Creates missing parent folders as well and does not fail when the folder is already
        // there, for instance after a run that was cut short.
        std::filesystem::create_directories(dir);
    }
    // GoogleTest calls this after a failed ASSERT too, so the folder goes away with its files
    // whether or not the test got to its end.
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// Shows that load_config passes the file's path on as the origin: the relative lib/plug.so of the
// good text ends up below the folder of the file.
TEST_F(zebhost_config_file, a_file_loads_with_its_folder_as_the_plugin_base) {
    const std::string path = (dir / "c.json").string();
    // Binary mode writes the bytes as they are, so the file holds exactly the text in `good`.
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(good.data(), 1, good.size(), f);
    // Must come before the load. The bytes may still sit in the stream's buffer, and closing
    // writes them out; otherwise load_config could find an empty file.
    std::fclose(f);
    std::string error;
    std::optional<host_config> c = zebhost::load_config(path, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->plugin, (dir / "lib/plug.so").string());
}

// Three ways for a read to fail. The message has the path first and then the system's reason, and
// there is no field to name, since no text was parsed.
TEST_F(zebhost_config_file, an_unreadable_file_names_itself_and_the_reason) {
    std::string error;
    // The folder exists but the file in it does not, so the reason is about the file itself.
    const std::string missing = (dir / "none.json").string();
    EXPECT_FALSE(zebhost::load_config(missing, &error));
    EXPECT_EQ(error, missing + ": cannot read: No such file or directory");
    // A folder is given in place of a file. On Linux a folder can be opened for reading and the
    // error comes from the read, so the loader has to report failures of both steps.
    EXPECT_FALSE(zebhost::load_config(dir.string(), &error));
    EXPECT_EQ(error, dir.string() + ": cannot read: Is a directory");
    // A file name may hold a line break on Linux. The file does not exist, so the error has to
    // quote this name.
    EXPECT_FALSE(zebhost::load_config((dir / "a\nb.json").string(), &error));
    // The line break in the name comes out as a backslash and an n, under the same rule as for
    // texts inside the configuration, so the message stays on one line.
    EXPECT_EQ(error, dir.string() + "/a\\nb.json: cannot read: No such file or directory") << "one line";
}

}  // namespace
