/*
 * Decides whether an attachment is served as one of five raster image types or as a download,
 * looking at the extension first and at the file's first bytes only after that, then maps the kind
 * to a content type.
 */
#include "extensions/userpages/file_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/ascii_text.h"
#include "platform/file_descriptor.h"

namespace kovax::userpages {

namespace {

FileKind KindOfExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return FileKind::kOther;
    const std::string_view ext = name.substr(dot + 1);
    // These are prefix tests, so an extension such as "gifx" or "JPEG2" still counts as the image
    // it starts with.
    if (StartsWithIgnoreCase(ext, "gif")) return FileKind::kGif;
    if (StartsWithIgnoreCase(ext, "jpg") || StartsWithIgnoreCase(ext, "jpeg")) return FileKind::kJpeg;
    if (StartsWithIgnoreCase(ext, "png")) return FileKind::kPng;
    if (StartsWithIgnoreCase(ext, "webp")) return FileKind::kWebp;
    if (StartsWithIgnoreCase(ext, "bmp")) return FileKind::kBmp;
    return FileKind::kOther;
}

FileKind KindOfContent(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return FileKind::kOther;
    char head[12] = {};
    // A file shorter than twelve bytes gives a shorter view, and each test below checks the length
    // it needs.
    const ssize_t n = ReadFull(file.Get(), head, sizeof head);
    if (n < 0) return FileKind::kOther;
    const std::string_view bytes(head, size_t(n));
    if (bytes.starts_with("GIF")) return FileKind::kGif;
    // A JFIF file: start of image, then the APP0 segment.
    if (bytes.starts_with(std::string_view("\xFF\xD8\xFF\xE0\x00", 5))) return FileKind::kJpeg;
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return FileKind::kPng;
    // WebP needs all twelve bytes: RIFF at the start and WEBP at offset eight.
    if (bytes.size() == 12 && bytes.starts_with("RIFF") && bytes.substr(8) == "WEBP") return FileKind::kWebp;
    // "BM", the file size, then two reserved zero words.
    if (bytes.size() >= 10 && bytes.starts_with("BM") && bytes.substr(6, 4) == std::string_view("\0\0\0\0", 4)) {
        return FileKind::kBmp;
    }
    return FileKind::kOther;
}

}  // namespace

FileKind KindOfFile(std::string_view name, const std::string& path) {
    const FileKind byName = KindOfExtension(name);
    // The extension wins whenever it names an image: "a.png" holding GIF bytes is kPng, and
    // content is read only for a name that names none.
    return byName != FileKind::kOther ? byName : KindOfContent(path);
}

std::string_view ContentTypeOf(FileKind kind) {
    switch (kind) {
        case FileKind::kGif: return "image/gif";
        case FileKind::kJpeg: return "image/jpeg";
        case FileKind::kPng: return "image/png";
        case FileKind::kWebp: return "image/webp";
        case FileKind::kBmp: return "image/bmp";
        case FileKind::kOther: break;
    }
    return "application/octet-stream";
}

}  // namespace kovax::userpages
