#pragma once
// How an attachment file is sent: as an image the browser shows in the page, or
// as a download. Only raster image formats are ever shown inline; HTML, SVG and
// everything else is a download, so no attachment can run as a page of this site.
#include <string>
#include <string_view>

namespace kovax::userpages {

enum class FileKind { kGif, kJpeg, kPng, kWebp, kBmp, kOther };

// By the extension of `name` (after its last dot, any case, starting with gif,
// jpg, jpeg, png, webp or bmp), else by the first bytes of the file at `path`. A file
// that cannot be read is kOther.
FileKind KindOfFile(std::string_view name, const std::string& path);

// "image/gif", ..., "application/octet-stream".
std::string_view ContentTypeOf(FileKind kind);

inline bool ShownInline(FileKind kind) { return kind != FileKind::kOther; }

}  // namespace kovax::userpages
