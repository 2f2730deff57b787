/*
 * Checks KindOfFile. By the rows, it names an image kind from a known extension without opening
 * the file, otherwise from the file's first bytes, and otherwise answers kOther. Each row runs in
 * its own temporary directory. An empty content means the file is never written, so the extension
 * rows also show that no read is needed.
 */
#include "extensions/userpages/file_kind.h"

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax::userpages {
namespace {

using kovax::testing::ScopedTempDir;
using namespace std::string_literals;

TEST(KindOfFile, ByExtensionElseByTheFirstBytes) {
    // The explicit length of 10 keeps the NUL bytes inside the header. The "s" literals below do
    // the same for the RIFF and BM rows.
    const std::string jfif("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
    const struct {
        const char* name;
        std::string content;  // empty: no such file
        // By the rows, only the last extension counts, so "photo.jpg.html" is judged by its GIF
        // bytes. A JPEG header with E1 in the fourth byte is not recognised from its bytes, and
        // text starting with "BM" is not a bitmap.
        FileKind kind;
    } cases[] = {
        // The extension decides without reading the file.
        {"photo.JPG", "", FileKind::kJpeg},
        {"photo.jpeg", "", FileKind::kJpeg},
        {"anim.Gif", "", FileKind::kGif},
        {"shot.png", "", FileKind::kPng},
        {"shot.WEBP", "", FileKind::kWebp},
        {"photo.jpg.html", "GIF89a", FileKind::kGif},
        {"scan.dat", "GIF89a", FileKind::kGif},
        {"scan.dat", jfif, FileKind::kJpeg},
        {"scan.dat", "\x89PNG\r\n\x1A\n....", FileKind::kPng},
        {"scan.dat", "RIFF\x10\0\0\0WEBPVP8 "s, FileKind::kWebp},
        {"scan.dat", "RIFF\x10\0\0\0WAVEfmt "s, FileKind::kOther},
        {"old.BMP", "", FileKind::kBmp},
        {"scan.dat", "BM\x46\0\0\0\0\0\0\0\x36\0"s, FileKind::kBmp},
        {"notes.dat", "BMW owners' club"s, FileKind::kOther},
        {"exif.dat", std::string("\xFF\xD8\xFF\xE1\x00\x10", 6), FileKind::kOther},
        {"page.html", "<html><script>", FileKind::kOther},
        {"drawing.svg", "<svg onload=x>", FileKind::kOther},
        {"gifts", "plain text", FileKind::kOther},
        {"missing.dat", "", FileKind::kOther},
    };
    for (const auto& c : cases) {
        ScopedTempDir dir;
        // A file is written only when the row has content, so "missing.dat" is looked up at a path
        // that does not exist.
        const std::string path = c.content.empty() ? dir.File(c.name) : dir.Write(c.name, c.content);
        EXPECT_EQ(KindOfFile(c.name, path), c.kind) << c.name << " " << c.content;
    }
}

}  // namespace
}  // namespace kovax::userpages
