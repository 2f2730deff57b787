#include "platform/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kovax {
namespace {

TEST(LastNameComponent, CutsAtTheLastSeparatorOutsideDoubleByteCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"C:\\dir\\x.gif", "x.gif"},
        {"../../etc/passwd", "passwd"},
        {"C:x.gif", "x.gif"},
        {"dir/", ""},
        {"", ""},
        {"\x95\x5c.txt", "\x95\x5c.txt"},           // "表": its second byte is a backslash
        {"x\\\x95\x5c.txt", "\x95\x5c.txt"},
        {"\x95\x5c\\a.txt", "a.txt"},               // a real backslash after the character
        {"\x95", "\x95"},                           // a lead byte at the end is a byte of its own
        {"\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt"},
    };
    for (const auto& [name, last] : cases) EXPECT_EQ(LastNameComponent(name), last) << name;
}

}  // namespace
}  // namespace kovax
