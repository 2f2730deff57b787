#include "common/user_tree.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

TEST(HexName, LowerCasesAsciiButNotShiftJisTrailBytes) {
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"Taro", "7461726F"},
        {"taro", "7461726F"},
        {"\x83\x41", "8341"},             // katakana: the trail byte 0x41 is not "A"
        {"\x83\x41Z", "83417A"},          // the byte after the pair is lower-cased again
        {"\xA0Z", "A07A"},                // 0xA0 is no lead byte
        {"\xE0\x5A\xEA\x5A", "E05AEA5A"},
        {"\x85Z", "857A"},                // 0x85-0x87 are not treated as lead bytes
        {std::string("ab\0cd", 5), "6162"},  // ends at the first NUL
        {"", ""},
        {"\x83", "83"},                   // a lead byte at the end
    };
    for (const Case& c : cases) EXPECT_EQ(HexName(c.name), c.expected) << c.expected;
}

TEST(HexName, UsesTheFirst128Bytes) {
    const std::string name(200, 'A');
    const std::string hex = HexName(name);
    EXPECT_EQ(hex.size(), 256u);
    EXPECT_EQ(hex, HexName(std::string(128, 'a')));
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(UserDirectory, IsTheHexNameUnderUserOfTheDataDirectory) {
    EXPECT_EQ(UserDirectory("/srv/kovax", "Taro"), "/srv/kovax/USER/7461726F");
    EXPECT_EQ(UserDirectory("/srv/kovax/", "taro"), "/srv/kovax/USER/7461726F");
    EXPECT_EQ(UserDirectory("", "taro"), "");

    testing::ScopedTempDir config;
    config.Write("KOVAX.INI", "[PROGRAM]\nPATH=/data\n");
    ::setenv("KOVAX_CONFIG_DIR", config.Path().c_str(), 1);
    EXPECT_EQ(UserDirectory("../Taro"), "/data/USER/2E2E2F7461726F");
    ::unsetenv("KOVAX_CONFIG_DIR");
}

}  // namespace
}  // namespace kovax
