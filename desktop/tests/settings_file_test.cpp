/*
 * Tests the settings file: settings_file_text writes a fixed two-space layout, and
 * decode_receiver_config reads it back from raw text, with line and column in errors, or from a
 * parsed nlohmann value, with no position. load_settings turns any missing or rejected file into
 * the whole defaults, and write_file_atomic writes through a sibling ".tmp" file. The
 * SettingsFiles fixture gives each test a fresh directory holding both paths. Tables compare one
 * string per row: the to_json text of the decoded config, or "error: " plus the message.
 */
#include "desktop/settings_file.hpp"

#include "desktop/records.hpp"
#include "receiver/tests/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace kestrovane::desktop {
namespace {

using receiver::ReceiverConfig;
using receiver::Resolution;

// Expected text for a default ReceiverConfig: two-space indent, keys in a fixed order, an unset
// maxSessions written as null, and no trailing newline.
const std::string default_file =
    "{\n"
    "  \"deviceName\": \"Kestrovane\",\n"
    "  \"resolution\": \"r720p\",\n"
    "  \"maxSessions\": null,\n"
    "  \"wallMode\": false,\n"
    "  \"startOnLaunch\": true\n"
    "}";

// The configuration as the page would see it, or the refusal.
std::string outcome(const std::expected<ReceiverConfig, std::string>& config) {
    // Folding both results into one string lets a table row hold a single expected value, and the
    // "error: " prefix keeps a refusal from ever equalling a configuration's JSON.
    return config ? to_json(*config) : "error: " + config.error();
}

// The doubled braces are literal braces in fmt's format string. limit is inserted unquoted, so
// rows pass either "null" or a number as text, and the bools format as true/false.
std::string compact(std::string_view name, std::string_view resolution, std::string_view limit, bool wall, bool start) {
    return fmt::format(R"({{"deviceName":"{}","resolution":"{}","maxSessions":{},"wallMode":{},"startOnLaunch":{}}})",
                       name, resolution, limit, wall, start);
}

const std::string defaults = compact("Kestrovane", "r720p", "null", false, true);

TEST(SettingsFile, LayoutOfTheFile) {
    EXPECT_EQ(settings_file_text(ReceiverConfig{}), default_file);

    ReceiverConfig config{"Say \"hi\" \\ \xe5\xae\xa2\xe5\x8e\x85\x01", Resolution::R2k, 3, true, false};
    const std::string text = settings_file_text(config);
    EXPECT_EQ(text,
              "{\n"
              "  \"deviceName\": \"Say \\\"hi\\\" \\\\ \xe5\xae\xa2\xe5\x8e\x85\\u0001\",\n"
              "  \"resolution\": \"r2k\",\n"
              "  \"maxSessions\": 3,\n"
              "  \"wallMode\": true,\n"
              "  \"startOnLaunch\": false\n"
              "}");
    // Reading the written text back must give an equal config, so writer and reader agree on every
    // escape.
    const auto back = decode_receiver_config(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, config);
}

TEST(SettingsFile, DecodingFromText) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // Accepted rows show that missing keys keep defaults, unknown keys are skipped, and trailing
    // whitespace is allowed. An array is read by position and may be shorter than five. resolution
    // may also be an object whose one key has a null value, and names keep their spaces. Refused
    // rows include zero or negative limits, floats even when whole, and 2^64, which is read as a
    // float. Also refused are quoted numbers, wrong-case variants, duplicate keys, trailing data,
    // a leading byte order mark and empty text. The column is the last character of the offending
    // token: in {"maxSessions":0} the 0 is character 16.
    const Case cases[] = {
        {"{}", defaults},
        {"[]", defaults},
        {default_file + " \n\t\r", defaults},
        {R"({"maxSessions":null})", defaults},
        {R"({"maxSessions":18446744073709551615})", compact("Kestrovane", "r720p", "18446744073709551615", false, true)},
        {R"({"resolution":"r1080p","deviceName":"  Den  "})", compact("  Den  ", "r1080p", "null", false, true)},
        {R"({"resolution":{"r4k":null}})", compact("Kestrovane", "r4k", "null", false, true)},
        {R"({"theme":{"dark":[1,2]},"wallMode":true})", compact("Kestrovane", "r720p", "null", true, true)},
        {R"(["TV","r2k",2,true,false])", compact("TV", "r2k", "2", true, false)},
        {R"(["TV"])", compact("TV", "r720p", "null", false, true)},

        {R"({"maxSessions":0})", "error: invalid value: integer `0`, expected a nonzero u64 at line 1 column 16"},
        {R"({"maxSessions":-1})", "error: invalid value: integer `-1`, expected a nonzero u64 at line 1 column 17"},
        {R"({"maxSessions":3.0})", "error: invalid type: floating point `3.0`, expected a nonzero u64 at line 1 column 18"},
        {R"({"maxSessions":1e2})", "error: invalid type: floating point `100.0`, expected a nonzero u64 at line 1 column 18"},
        {R"({"maxSessions":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected a nonzero u64 at line 1 column 35"},
        {R"({"maxSessions":"2"})", "error: invalid type: string \"2\", expected a nonzero u64 at line 1 column 18"},
        {R"({"resolution":"R4K"})",
         "error: unknown variant `R4K`, expected one of `r720p`, `r1080p`, `r2k`, `r4k` at line 1 column 19"},
        {R"({"resolution":"4k"})",
         "error: unknown variant `4k`, expected one of `r720p`, `r1080p`, `r2k`, `r4k` at line 1 column 18"},
        {R"({"resolution":{"r4k":1}})", "error: invalid type: integer `1`, expected unit at line 1 column 22"},
        {R"({"resolution":null})", "error: expected value at line 1 column 15"},
        {R"({"deviceName":null})", "error: invalid type: null, expected a string at line 1 column 18"},
        {R"({"wallMode":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {R"({"wallMode":true,"wallMode":false})", "error: duplicate field `wallMode` at line 1 column 27"},
        {R"(["TV","r2k",2,true,false,1])", "error: trailing characters at line 1 column 26"},
        {"\"Kestrovane\"", "error: invalid type: string \"Kestrovane\", expected struct ReceiverConfig at line 1 column 12"},
        {"null", "error: invalid type: null, expected struct ReceiverConfig at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},
        {"{}x", "error: trailing characters at line 1 column 3"},
        {"{\"deviceName\":\"\xc3\x28\"}", "error: invalid unicode code point at line 1 column 18"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    // Streaming the row's text on failure shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(outcome(decode_receiver_config(c.text)), c.outcome) << c.text;
}

// The same rules apply to an already parsed value, but messages end without "at line … column …".
// nlohmann stores 18446744073709551616 as a floating point number, so it gets the float message
// here too.
TEST(SettingsFile, DecodingAParsedValueNamesNoPosition) {
    struct Case {
        std::string json;
        std::string outcome;
    };
    const Case cases[] = {
        {R"({"deviceName":"TV","resolution":{"r4k":null},"maxSessions":18446744073709551615,"extra":1})",
         compact("TV", "r4k", "18446744073709551615", false, true)},
        {R"(["TV","r2k"])", compact("TV", "r2k", "null", false, true)},
        {R"({"maxSessions":0})", "error: invalid value: integer `0`, expected a nonzero u64"},
        {R"({"maxSessions":1e2})", "error: invalid type: floating point `100.0`, expected a nonzero u64"},
        {R"({"maxSessions":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected a nonzero u64"},
        {R"({"resolution":"4k"})", "error: unknown variant `4k`, expected one of `r720p`, `r1080p`, `r2k`, `r4k`"},
        {R"({"wallMode":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
        {"true", "error: invalid type: boolean `true`, expected struct ReceiverConfig"},
    };
    for (const auto& c : cases) {
        // nlohmann::json::parse throws on invalid text, so every row must be valid JSON and only
        // the decoding may fail.
        EXPECT_EQ(outcome(decode_receiver_config(nlohmann::json::parse(c.json))), c.outcome) << c.json;
    }
}

class SettingsFiles : public ::testing::Test {
protected:
    static void put(const std::filesystem::path& file, const std::string& content) {
        receiver::testing::write_file(file, content);
    }
    static std::string read(const std::filesystem::path& file) { return receiver::testing::read_file(file); }

    receiver::testing::TempDir temp;
    std::filesystem::path path = temp.path() / "settings.json";
    // The temporary name is the settings path with ".tmp" appended, in the same directory.
    std::filesystem::path temporary = temp.path() / "settings.json.tmp";
};

// load_settings returns a config, never an error, and a rejected file yields all defaults, not a
// merge. The maxSessions 0 row drops its valid deviceName too. It also rejects names that decoding
// alone accepts, an all-space name or one holding a control character, while outer spaces around a
// real name survive.
TEST_F(SettingsFiles, LoadingFallsBackToTheDefaultsWhole) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        std::string loaded;
    };
    const Case cases[] = {
        {std::nullopt, defaults},
        {R"({"deviceName":" Den ","maxSessions":2,"unknown":true})", compact(" Den ", "r720p", "2", false, true)},
        {R"({"deviceName":"Den","maxSessions":0})", defaults},
        {R"({"deviceName":"   "})", defaults},
        {R"({"deviceName":"Den\u0007"})", defaults},
        {"\xEF\xBB\xBF{\"deviceName\":\"Den\"}", defaults},
        {R"({"deviceName":"Den"} {})", defaults},
        {R"({"wallMode":true,"wallMode":true})", defaults},
    };
    for (const auto& c : cases) {
        // Clears the previous row's file so the no-file row really finds none.
        std::filesystem::remove(path);
        if (c.content) put(path, *c.content);
        EXPECT_EQ(to_json(load_settings(path)), c.loaded) << c.content.value_or("(no file)");
        if (c.content) {
            // Even a rejected file must stay byte for byte as it was.
            EXPECT_EQ(read(path), *c.content) << "loading never writes";
        }
    }
    // A directory where the file should be is no file.
    std::filesystem::remove(path);
    // A directory at the settings path must be treated like a missing file.
    std::filesystem::create_directory(path);
    EXPECT_EQ(to_json(load_settings(path)), defaults);
}

TEST_F(SettingsFiles, SavingReplacesTheFileAndDropsUnknownKeys) {
    put(path, R"({"deviceName":"Den","unknown":1})");
    const ReceiverConfig loaded = load_settings(path);
    // Only known fields are written, so the "unknown" key is gone from the new file. The temporary
    // must be gone after success because it was moved into place.
    ASSERT_TRUE(write_file_atomic(path, loaded).has_value());
    EXPECT_EQ(read(path), settings_file_text(loaded));
    EXPECT_FALSE(std::filesystem::exists(temporary));

    // The same configuration again rewrites the file; a stale temporary file is truncated and used.
    put(path, "old");
    // The stale temporary is longer than the new text. Any of its bytes left past the new content
    // would break the exact comparison below.
    put(temporary, std::string(5000, 'x'));
    ASSERT_TRUE(write_file_atomic(path, loaded).has_value());
    EXPECT_EQ(read(path), settings_file_text(loaded));
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(SettingsFiles, EveryFailureLeavesTheOldFile) {
    const std::string old_content = R"({"deviceName":"Old"})";
    const ReceiverConfig next{"New", Resolution::R1080p, std::nullopt, false, true};
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::filesystem::path settings;
        std::string error;
        bool temporary_left;
    };
    // Rows: a directory at the temporary path makes opening it fail and stays behind. A link to
    // /dev/full makes the write fail and the link stays. A non-empty directory at the target makes
    // the move fail, and the temporary is removed. A path under a regular file cannot be created
    // at all.
    const Case cases[] = {
        {"a directory in the temporary file's place", [&] { std::filesystem::create_directory(temporary); }, path,
         "Is a directory (os error 21)", true},
        {"a full disk", [&] { std::filesystem::create_symlink("/dev/full", temporary); }, path,
         "No space left on device (os error 28)", true},
        {"a directory in the settings file's place that the move cannot replace",
         [&] {
             std::filesystem::remove(path);
             std::filesystem::create_directories(path / "inside");
         },
         path, "Is a directory (os error 21)", false},
        {"a parent that is a file", [] {}, path / "settings.json", "Not a directory (os error 20)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all because earlier rows leave directories or links at either path.
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(temporary);
        put(path, old_content);
        c.arrange();
        const auto written = write_file_atomic(c.settings, next);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), c.error);
        // In the row that put a directory at the settings path, the check is that the directory
        // and its child survive.
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(read(path), old_content);
        } else {
            EXPECT_TRUE(std::filesystem::exists(path / "inside"));
        }
        // symlink_status looks at the link itself, so a leftover link counts whatever its target
        // is.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(temporary)), c.temporary_left);
    }
}

}  // namespace
}  // namespace kestrovane::desktop
