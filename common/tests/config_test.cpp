/*
 * Tests the INI reader. ReadIniValue returns one value from one section, and ReadIniSection lists
 * every line of every section with a given name, along with its line number. ReadConfig looks keys
 * up in KOVAX.INI inside ConfigDirectory, which follows KOVAX_CONFIG_DIR.
 */
#include "common/config.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ScopedTempDir;

// Lines end in CR LF, and the wanted section name has blanks inside its brackets and a different
// case. PATH appears in an earlier section and twice in the wanted one, so this one file exercises
// every lookup rule.
constexpr const char* kIni =
    "; installation settings\r\n"
    "[OTHER]\r\n"
    "PATH=/wrong\r\n"
    "[ program ]\r\n"
    "  Path =  /srv/kovax  \r\n"
    "path=/second\r\n"
    "HTMLPATH=\"/srv/kovax html\"\r\n"
    ";EMPTY=commented\r\n"
    "NOEQUALS\r\n"
    "EMPTY=\r\n"
    "[AFTER]\r\n"
    "LATE=/after\r\n";

TEST(ReadIniValue, SectionAndKeyIgnoreCaseValuesAreTrimmedAndUnquoted) {
    ScopedTempDir dir;
    const std::string ini = dir.Write("KOVAX.INI", kIni);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"PROGRAM", "PATH", "/srv/kovax"},           // first occurrence, blanks trimmed
        {"program", "path", "/srv/kovax"},
        {"PROGRAM", "HTMLPATH", "/srv/kovax html"},  // enclosing quotes removed
        {"PROGRAM", "EMPTY", ""},
        {"PROGRAM", "NOEQUALS", ""},
        {"PROGRAM", "LATE", ""},                      // belongs to another section
        {"OTHER", "PATH", "/wrong"},
        {"MISSING", "PATH", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadIniValue(ini, c.section, c.key), c.expected) << c.section << "/" << c.key;
    }
    // A file that cannot be opened reads as an empty value, the same as a missing key.
    EXPECT_EQ(ReadIniValue(dir.File("absent.ini"), "PROGRAM", "PATH"), "");
}

TEST(ReadIniValue, LongValuesAreCut) {
    ScopedTempDir dir;
    const std::string ini = dir.Write("KOVAX.INI", "[PROGRAM]\nPATH=" + std::string(300, 'x') + "\n");
    // The 300 characters are cut to kMaxConfigValue rather than refused.
    EXPECT_EQ(ReadIniValue(ini, "PROGRAM", "PATH"), std::string(kMaxConfigValue, 'x'));
}

TEST(ReadIniSection, ListsEveryLineOfTheSectionsOfThatName) {
    ScopedTempDir dir;
    const std::string ini =
        dir.Write("KOVAX.INI", std::string(kIni) + "[Program]\nAGAIN = \"x\"\n");
    std::vector<IniEntry> entries;
    ASSERT_TRUE(ReadIniSection(ini, "PROGRAM", entries));
    // Six lines: Path, path, HTMLPATH, NOEQUALS and EMPTY from the first PROGRAM section, plus
    // AGAIN from the section appended; the commented ;EMPTY line is not listed.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].key, "Path");
    EXPECT_EQ(entries[0].value, "/srv/kovax");
    EXPECT_EQ(entries[0].line, 5);
    EXPECT_EQ(entries[2].value, "/srv/kovax html");
    EXPECT_EQ(entries[3].key, "NOEQUALS");
    EXPECT_FALSE(entries[3].hasEquals);
    EXPECT_TRUE(entries[4].hasEquals);
    EXPECT_EQ(entries[5].key, "AGAIN");
    EXPECT_EQ(entries[5].value, "x");
    EXPECT_FALSE(ReadIniSection(dir.File("absent.ini"), "PROGRAM", entries));
}

TEST(ReadConfig, ReadsKovaxIniInTheConfigurationDirectory) {
    ScopedTempDir dir;
    dir.Write("KOVAX.INI", kIni);
    ::setenv("KOVAX_CONFIG_DIR", dir.Path().c_str(), 1);
    EXPECT_EQ(ConfigDirectory(), dir.Path());
    // PATH comes from the PROGRAM section even though [OTHER] holds a PATH earlier in the file.
    EXPECT_EQ(ReadConfig("PATH"), "/srv/kovax");
    EXPECT_EQ(ReadConfig("HTMLPATH"), "/srv/kovax html");
    ::setenv("KOVAX_CONFIG_DIR", "", 1);
    // An empty KOVAX_CONFIG_DIR falls back to /etc/kovax, exactly as an unset one does.
    EXPECT_EQ(ConfigDirectory(), "/etc/kovax");
    ::unsetenv("KOVAX_CONFIG_DIR");
    EXPECT_EQ(ConfigDirectory(), "/etc/kovax");
}

}  // namespace
}  // namespace kovax
