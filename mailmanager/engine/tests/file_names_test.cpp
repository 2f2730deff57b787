#include "mailmanager/engine/file_names.h"

#include <gtest/gtest.h>

#include "mailmanager/engine/content_info.h"
#include "mailmanager/engine/mime_types.h"

namespace kovax::engine {
namespace {

TEST(SafeFileName, KeepsOnlyTheLastComponentWithoutControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"../../etc/passwd", "passwd"},
        {"C:evil.exe", "evil.exe"},
        {"dir/", ""},
        {"..", ""},
        {".", ""},
        {"a\r\nb\x7f.txt", "ab.txt"},
        {"\x95\x5c.txt", "\x95\x5c.txt"},        // the second byte of a kanji is no separator
        {"x\\\x95\x5c.txt", "\x95\x5c.txt"},
        {".profile", ".profile"},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(SafeFileName(name), safe) << name;
}

TEST(WithExtension, ReplacesOrAppends) {
    EXPECT_EQ(WithExtension("msg1.eml", "1.2.attach"), "msg1.1.2.attach");
    EXPECT_EQ(WithExtension("msg1.1.2.attach", "txt"), "msg1.1.2.txt");
    EXPECT_EQ(WithExtension("msg1", "hdr"), "msg1.hdr");
}

TEST(MimeTypes, DatabaseFirstThenTheFallbackTable) {
    const MimeDatabase database = ParseMimeTypes(
        "# comment\n"
        "text/plain\t\ttxt text\n"
        "Image/JPEG jpeg jpg\n"
        "application/x-empty\n");
    EXPECT_EQ(ExtensionFor("text/plain", kSubPlain, database), "txt");
    EXPECT_EQ(ExtensionFor("image/jpeg", kSubJpeg, database), "jpeg");
    const std::pair<int32_t, std::string> fallbacks[] = {
        {kSubPlain, "txt"}, {kSubHtml, "htm"}, {kSubGif, "gif"}, {kSubJpeg, "jpg"}, {kSubRfc822, "eml"},
        {kSubMid, "mid"}, {kSubEnriched, "bin"}, {kSubOctetStream, "bin"}, {-1, "bin"}};
    for (const auto& [code, ext] : fallbacks) EXPECT_EQ(ExtensionFor("x-none/none", code, {}), ext) << code;
    EXPECT_EQ(ExtensionFor("application/x-empty", -1, database), "bin");
    EXPECT_EQ(ExtensionFor("text/plain", kSubPlain, SystemMimeDatabase()), "txt");
}

}  // namespace
}  // namespace kovax::engine
