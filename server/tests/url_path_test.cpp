/*
 * Tests that ResolveUrlPath turns a request path into a relative name or refuses it, and that
 * OpenBeneath keeps symbolic links inside the root directory.
 */
#include "server/url_path.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax::server {
namespace {

using ::kovax::testing::ScopedTempDir;

// Empty components collapse ("//a///b" gives "a/b"), and decoding happens once: "%25" gives "%"
// and is not decoded again. Encoded slashes and backslashes, control bytes, names beginning with a
// dot and broken escapes are all refused.
TEST(ResolveUrlPath, AcceptsPlainPathsAndRefusesEveryWayOut) {
    struct Case {
        const char* url;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"a/b.htm", "a/b.htm"},
        {"", ""},
        {"//a///b", "a/b"},
        {"%E3%81%82.htm", "\xE3\x81\x82.htm"},
        {"a%20b", "a b"},
        {"..", nullptr},
        {"a/../../etc/passwd", nullptr},
        {"%2e%2e/x", nullptr},
        {"%2E%2E%2Fx", nullptr},
        {"a%2fb", nullptr},
        {"a%5cb", nullptr},
        {".hidden", nullptr},
        {"a/./b", nullptr},
        {"a%00b", nullptr},
        {"a%0d%0ab", nullptr},
        {"a%", nullptr},
        {"a%4", nullptr},
        {"a%zz", nullptr},
        {"%25", "%"},
    };
    for (const Case& c : cases) {
        const auto got = ResolveUrlPath(c.url);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got) << c.url << " gave " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("<refused>"), c.expected) << c.url;
        }
    }
}

TEST(OpenBeneath, SymbolicLinksMayNotLeaveTheRoot) {
    ScopedTempDir dir;
    const std::string root = dir.File("root");
    std::filesystem::create_directories(root + "/sub");
    dir.Write("outside.txt", "secret");
    dir.Write("root/sub/in.txt", "inside");
    // Four links: relative out of the root, absolute out of it, relative within it, and a
    // directory link to the root's parent.
    std::filesystem::create_symlink("../outside.txt", root + "/out");
    std::filesystem::create_symlink(dir.File("outside.txt"), root + "/absolute");
    std::filesystem::create_symlink("sub/in.txt", root + "/inner");
    std::filesystem::create_symlink("..", root + "/up");
    // The root is held as a directory descriptor, which OpenBeneath resolves against.
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(rootFd, 0);
    struct Case {
        const char* path;
        bool opens;
    } cases[] = {{"sub/in.txt", true}, {"inner", true}, {"out", false},
                 {"absolute", false},  {"up/outside.txt", false}, {"missing", false}};
    for (const Case& c : cases) {
        const int fd = OpenBeneath(rootFd, c.path);
        // "inner" opens because its target is still beneath the root; "missing" fails as any
        // absent file would.
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) ::close(fd);
    }
    ::close(rootFd);
}

}  // namespace
}  // namespace kovax::server
