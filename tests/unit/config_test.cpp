/*
 * Tests how Config reads and writes its TOML file, each test in a fresh temporary folder. A table
 * of documents fixes which inputs load and what they load as. The save tests pin the exact saved
 * text, round trips, the file mode, and that a failed save leaves the previous file as it was.
 * SetUp makes the folder with mkdtemp and TearDown removes it whole, so every test starts without
 * the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "config.hpp"

namespace {

namespace fs = std::filesystem;

// These are the exact bytes the defaults save as. to_toml, save_to and the 129-byte length check
// all compare against this text, so any change to the saved form must change it too.
const std::string SAVED_DEFAULTS =
    "[panel_1]\n"
    "dst_port = 10010\n"
    "dst_adr = \"127.0.0.1\"\n"
    "enabled = true\n"
    "\n"
    "[panel_2]\n"
    "dst_port = 10011\n"
    "dst_adr = \"127.0.0.1\"\n"
    "enabled = true\n";

// A valid second panel is appended to the cases that vary only panel_1, because a file missing
// either panel is rejected.
const std::string PANEL_2 = "[panel_2]\ndst_port = 10011\ndst_adr = \"127.0.0.1\"\nenabled = true\n";

// Gives the defaults with panel_1 replaced, which is the expected result for any case whose
// panel_2 is PANEL_2.
Config with_panel_1(std::uint16_t port, std::string adr, bool enabled)
{
    Config config = Config::defaults();
    config.panel_1 = {port, std::move(adr), enabled};
    return config;
}

// Binary mode keeps CRLF and every other byte as stored. A file that cannot be opened reads as
// empty.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// trunc replaces the earlier document, so each case reads only its own text. The temporary stream
// flushes and closes at the end of the statement, before load_from runs.
void write_bytes(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ConfigFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer ending in
        // those six characters.
        std::string pattern = (fs::temp_directory_path() / "config_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        file = dir / "velk-5827.toml";
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    fs::path file;
};

// One case of the reading table. Its name goes into the trace of every failure in that case.
struct Document {
    const char* name;
    std::string text;
    std::optional<Config> loads_as; // nullopt: the whole file is rejected
};

TEST_F(ConfigFile, LoadFollowsTheReadingRules)
{
    const Config defaults = Config::defaults();
    // The UTF-8 byte-order mark. It is accepted only as the very first bytes of the file.
    const std::string bom = "\xEF\xBB\xBF";
    // The cases above the blank line load, and those below it reject the whole file. Ports are
    // read by value in any integer form but must lie within 0 to 65535. Each value needs its exact
    // type. A panel may also be an array whose first three items are port, address and enabled, in
    // that order. Repeated keys or headers, invalid or overlong UTF-8, and control characters
    // reject the file even inside tables that are otherwise skipped.
    const Document documents[] = {
        {"the saved form", SAVED_DEFAULTS, defaults},
        {"keys and tables in any order",
         "[panel_2]\nenabled = true\ndst_adr = \"127.0.0.1\"\ndst_port = 10011\n"
         "[panel_1]\nenabled = true\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\n",
         defaults},
        {"extra keys and tables are skipped",
         "title = 'x'\nwhen = 1979-05-27T07:32:00Z\nlist = [1, 'a', {b = 2}]\n[other]\nk = 1\n[[many]]\nk = 2\n"
         "[panel_1]\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = true\nextra = 1.5\nsub.key = [1]\n" +
             PANEL_2,
         defaults},
        {"a sub-table of a panel is skipped", SAVED_DEFAULTS + "[panel_1.more]\nk = 1\n", defaults},
        {"port 0", "[panel_1]\ndst_port = 0\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         with_panel_1(0, "127.0.0.1", true)},
        {"port 65535", "[panel_1]\ndst_port = 65535\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         with_panel_1(65535, "127.0.0.1", true)},
        {"hexadecimal port", "[panel_1]\ndst_port = 0x271A\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         defaults},
        {"octal port", "[panel_1]\ndst_port = 0o23432\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         defaults},
        {"binary port",
         "[panel_1]\ndst_port = 0b10_0111_0001_1010\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2, defaults},
        {"grouped and signed port", "[panel_1]\ndst_port = +10_010\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         defaults},
        {"host name", "[panel_1]\ndst_port = 10010\ndst_adr = \"panel.example\"\nenabled = false\n" + PANEL_2,
         with_panel_1(10010, "panel.example", false)},
        {"empty address", "[panel_1]\ndst_port = 10010\ndst_adr = \"\"\nenabled = true\n" + PANEL_2,
         with_panel_1(10010, "", true)},
        {"literal string", "[panel_1]\ndst_port = 10010\ndst_adr = 'a\\b'\nenabled = true\n" + PANEL_2,
         with_panel_1(10010, "a\\b", true)},
        {"multi-line strings",
         "[panel_1]\ndst_port = 1\ndst_adr = \"\"\"\nx\\ty\"\"\"\nenabled = true\n"
         "[panel_2]\ndst_port = 2\ndst_adr = '''\nx\ny'''\nenabled = false\n",
         Config{{1, "x\ty", true}, {2, "x\ny", false}}},
        {"escapes and non-ASCII text", "[panel_1]\ndst_port = 1\ndst_adr = \"\\\"\\u00e9\\\\\"\nenabled = true\n" + PANEL_2,
         with_panel_1(1, "\"\xC3\xA9\\", true)},
        {"non-ASCII after a line-ending backslash",
         "[panel_1]\ndst_port = 1\ndst_adr = \"\"\"\\\n  \xC2\xA7\"\"\"\nenabled = true\n" + PANEL_2,
         with_panel_1(1, "\xC2\xA7", true)},
        {"inline tables",
         "panel_1 = { dst_port = 1, dst_adr = \"a\", enabled = false }\n"
         "panel_2 = { enabled = true, dst_adr = \"b\", dst_port = 2 }\n",
         Config{{1, "a", false}, {2, "b", true}}},
        {"dotted keys",
         "panel_1.dst_port = 1\npanel_1.dst_adr = \"a\"\npanel_1.enabled = false\n"
         "panel_2.dst_port = 2\npanel_2.dst_adr = \"b\"\npanel_2.enabled = true\n",
         Config{{1, "a", false}, {2, "b", true}}},
        {"quoted keys", "[\"panel_1\"]\n'dst_port' = 10010\n\"dst_adr\" = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         defaults},
        {"array of three", "panel_1 = [3, \"a\", false]\npanel_2 = [4, 'b', true]\n",
         Config{{3, "a", false}, {4, "b", true}}},
        {"array of four", "panel_1 = [3, \"a\", false, {x = 1}]\n" + PANEL_2, with_panel_1(3, "a", false)},
        {"byte-order mark", bom + SAVED_DEFAULTS, defaults},
        {"comments, CRLF and non-ASCII in a comment",
         "# r\xC3\xA9glages\r\n[panel_1] # one\r\ndst_port = 10010\r\ndst_adr = \"127.0.0.1\"\r\nenabled = true\r\n" +
             PANEL_2,
         defaults},

        {"empty file", "", std::nullopt},
        {"only panel_1", "[panel_1]\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = true\n", std::nullopt},
        {"panel_2 without enabled",
         "[panel_1]\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = true\n"
         "[panel_2]\ndst_port = 10011\ndst_adr = \"127.0.0.1\"\n",
         std::nullopt},
        {"no dst_port", "[panel_1]\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2, std::nullopt},
        {"no dst_adr", "[panel_1]\ndst_port = 10010\nenabled = true\n" + PANEL_2, std::nullopt},
        {"key names keep their case", "[Panel_1]\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"port 65536", "[panel_1]\ndst_port = 65536\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2, std::nullopt},
        {"port -1", "[panel_1]\ndst_port = -1\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2, std::nullopt},
        {"port beyond 64 bits",
         "[panel_1]\ndst_port = 18446744073709561626\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"port as float", "[panel_1]\ndst_port = 10010.0\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"port as string", "[panel_1]\ndst_port = \"10010\"\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"enabled as integer 1", "[panel_1]\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = 1\n" + PANEL_2,
         std::nullopt},
        {"enabled as string", "[panel_1]\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = \"true\"\n" + PANEL_2,
         std::nullopt},
        {"address as number", "[panel_1]\ndst_port = 10010\ndst_adr = 127\nenabled = true\n" + PANEL_2, std::nullopt},
        {"address as date-time", "[panel_1]\ndst_port = 10010\ndst_adr = 1979-05-27\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"address as array", "[panel_1]\ndst_port = 10010\ndst_adr = [\"a\"]\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"array of two", "panel_1 = [10010, \"127.0.0.1\"]\n" + PANEL_2, std::nullopt},
        {"array in another order", "panel_1 = [\"127.0.0.1\", 10010, true]\n" + PANEL_2, std::nullopt},
        {"array of tables", "[[panel_1]]\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"inline array of tables", "panel_1 = [{dst_port = 10010, dst_adr = \"127.0.0.1\", enabled = true}]\n" + PANEL_2,
         std::nullopt},
        {"panel as date-time", "panel_1 = 1979-05-27T07:32:00Z\n" + PANEL_2, std::nullopt},
        {"panel as local time", "panel_1 = 07:32:00\n" + PANEL_2, std::nullopt},
        {"panel as string", "panel_1 = \"127.0.0.1:10010\"\n" + PANEL_2, std::nullopt},
        {"panel as integer", "panel_1 = 10010\n" + PANEL_2, std::nullopt},
        {"panel as float", "panel_1 = 1.5\n" + PANEL_2, std::nullopt},
        {"panel as boolean", "panel_1 = true\n" + PANEL_2, std::nullopt},
        {"repeated key", "[panel_1]\ndst_port = 10010\ndst_port = 10010\ndst_adr = \"127.0.0.1\"\nenabled = true\n" + PANEL_2,
         std::nullopt},
        {"repeated key in a skipped table", SAVED_DEFAULTS + "[other]\nk = 1\nk = 1\n", std::nullopt},
        {"repeated header", SAVED_DEFAULTS + "[panel_2]\n", std::nullopt},
        {"header after dotted keys", "panel_1.dst_port = 10010\n" + SAVED_DEFAULTS, std::nullopt},
        {"invalid UTF-8 in a comment", SAVED_DEFAULTS + "# \xFF\n", std::nullopt},
        {"overlong UTF-8 in a comment", "# \xC0\xAF\n" + SAVED_DEFAULTS, std::nullopt},
        {"UTF-8 cut short at the end", SAVED_DEFAULTS + "# \xE2\x82", std::nullopt},
        {"invalid UTF-8 in a skipped value", SAVED_DEFAULTS + "[other]\nk = '\xFE'\n", std::nullopt},
        {"byte-order mark after the start", "\n" + bom + SAVED_DEFAULTS, std::nullopt},
        {"syntax error", SAVED_DEFAULTS + "[panel_3\n", std::nullopt},
        {"non-ASCII right after a bare key", "panel_1\xD0\x9B = 1\n" + SAVED_DEFAULTS, std::nullopt},
        {"non-ASCII escape in a multi-line string", SAVED_DEFAULTS + "k = \"\"\"\\\xC3\xA9\"\"\"\n", std::nullopt},
        {"header of no key", "[&", std::nullopt},
        {"lone combining mark", "\xCC\xAA", std::nullopt},
        {"control character in a comment", SAVED_DEFAULTS + "# \x01\n", std::nullopt},
    };
    // The same file path is overwritten for every document, so a case never sees an earlier one's
    // text.
    for (const Document& document : documents) {
        SCOPED_TRACE(document.name);
        write_bytes(file, document.text);
        Result<Config> loaded = Config::load_from(file);
        // ASSERT ends the whole test at the first document whose acceptance is wrong, and shows
        // the load error when there is one. The error is read only when the load failed.
        ASSERT_EQ(loaded.ok(), document.loads_as.has_value()) << (loaded ? "" : loaded.error().report());
        if (loaded) {
            EXPECT_EQ(*loaded, *document.loads_as);
        }
    }
}

// Loading must not create a missing file, and the message keeps the OS text with error number 2.
TEST_F(ConfigFile, MissingFileIsAnErrorAndStaysMissing)
{
    Result<Config> loaded = Config::load_from(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigFile, SavedDefaultsAreTheFixedText)
{
    EXPECT_EQ(Config::defaults().to_toml(), SAVED_DEFAULTS);
    ASSERT_TRUE(Config::defaults().save_to(file));
    EXPECT_EQ(read_bytes(file), SAVED_DEFAULTS);
    // 129 is the byte length of SAVED_DEFAULTS, so no extra or trailing bytes may be written.
    EXPECT_EQ(SAVED_DEFAULTS.size(), 129u);
}

TEST_F(ConfigFile, SaveThenLoadGivesTheSameConfig)
{
    // Addresses are not checked as addresses. Quotes, backslashes, tab, newline, DEL, non-ASCII
    // and a lone control byte must all survive a save and a load unchanged.
    const Config configs[] = {
        Config::defaults(),
        Config{{0, "10.0.0.1", false}, {65535, "+010.000.000.002", true}},
        Config{{1, "", true}, {2, "host.example", false}},
        Config{{3, "quote\" backslash\\ tab\t line\n del\x7F r\xC3\xA9seau", true}, {4, "\x01", false}},
    };
    for (const Config& config : configs) {
        ASSERT_TRUE(config.save_to(file));
        Result<Config> loaded = Config::load_from(file);
        ASSERT_TRUE(loaded) << loaded.error().report();
        EXPECT_EQ(*loaded, config);
    }
}

TEST_F(ConfigFile, SaveOverALongerFileLeavesNoTrace)
{
    // The old file is 1001 bytes, longer than the saved text, so any leftover tail would show in
    // the comparison.
    write_bytes(file, std::string(1000, '#') + "\n");
    ASSERT_TRUE(Config::defaults().save_to(file));
    EXPECT_EQ(read_bytes(file), SAVED_DEFAULTS);
    // The temporary file the save writes under the .tmp name must not remain afterwards.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(ConfigFile, SavedFileModeIsTheCreationMaskApplied)
{
    write_bytes(file, "old");
    // The old file is made owner-read-only, but each save must still give 0666 less the current
    // mask, so the old mode is not kept.
    fs::permissions(file, fs::perms::owner_read);
    for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
        // umask affects the whole process, so it is restored before any assertion can end the
        // test.
        const mode_t previous = ::umask(mask);
        const Status saved = Config::defaults().save_to(file);
        ::umask(previous);
        ASSERT_TRUE(saved);
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits of st_mode. For example, mask 027 expects
        // 0640 and mask 0 expects 0666.
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "mask " << mask;
    }
}

TEST_F(ConfigFile, FailedSaveKeepsThePreviousFile)
{
    // This is not a loadable config, so only byte equality can show that the file was kept.
    const std::string previous = "[panel_1]\n# kept\n";
    struct Case {
        const char* name;
        fs::path target;
        fs::path blocker; // made a non-empty folder before the save
        int errnum;
    };
    // In each case the target cannot be written. A folder standing where a file must go gives
    // EISDIR, and a regular file used as a folder gives ENOTDIR.
    const Case cases[] = {
        {"temporary name taken by a folder", file, file.string() + ".tmp", EISDIR},
        {"target is a folder", dir / "folder", dir / "folder", EISDIR},
        {"folder is a regular file", file / "velk-5827.toml", {}, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(file, previous);
        if (!c.blocker.empty()) {
            fs::create_directories(c.blocker);
            write_bytes(c.blocker / "inside", "x");
        }
        // The target differs per case, but the previous file at file is what must stay unchanged
        // in every one.
        const Status saved = Config::defaults().save_to(c.target);
        ASSERT_FALSE(saved);
        // Only the message is compared, against the OS text for the expected error number.
        EXPECT_EQ(saved.error().message(), Error::os(c.errnum).message());
        EXPECT_EQ(read_bytes(file), previous);
        // The test uses is_regular_file rather than exists, since in the first case the .tmp path
        // is the blocking folder itself.
        EXPECT_FALSE(fs::is_regular_file(c.target.string() + ".tmp"));
        // The blocker is removed so the next case starts without it.
        if (!c.blocker.empty()) fs::remove_all(c.blocker);
    }
}

TEST(Config, PanelPicksItsPanel)
{
    const Config config{{1, "a", true}, {2, "b", false}};
    EXPECT_EQ(config.panel(PanelId::First), config.panel_1);
    EXPECT_EQ(config.panel(PanelId::Second), config.panel_2);
    // This also pins the default ports and loopback addresses that SAVED_DEFAULTS spells out.
    EXPECT_EQ(Config::defaults(), (Config{{10010, "127.0.0.1", true}, {10011, "127.0.0.1", true}}));
}

} // namespace
