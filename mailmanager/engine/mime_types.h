#pragma once
// The system's MIME database: the usual file extension of a media type.
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovax::engine {

using MimeDatabase = std::unordered_map<std::string, std::string>;

// Parses a mime.types text: "type/subtype ext1 ext2 ..." lines, "#" comments.
// Maps each lower-cased type to its first extension.
MimeDatabase ParseMimeTypes(std::string_view text);

// The database of /etc/mime.types, read once per process; empty when absent.
const MimeDatabase& SystemMimeDatabase();

// The extension (without dot) for `mimeType`: the database's when it has one,
// else by subtype code: plain "txt", html "htm", gif "gif", jpeg "jpg", rfc822
// "eml", mid "mid", anything else "bin".
std::string ExtensionFor(std::string_view mimeType, int32_t subtypeCode, const MimeDatabase& database);

}  // namespace kovax::engine
