/*
 * Maps media types to file extensions. A mime.types text is parsed into a map from each
 * lower-cased type to its first extension. The system file is parsed only once. A lookup falls
 * back on a fixed extension for each subtype code.
 */
#include "mailmanager/engine/mime_types.h"

#include <fstream>
#include <iterator>

#include "mailmanager/engine/content_info.h"
#include "platform/ascii_text.h"

namespace kovax::engine {

MimeDatabase ParseMimeTypes(std::string_view text) {
    MimeDatabase database;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // A '#' cuts off the rest of the line, so a comment line ends up empty and is skipped
        // below.
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = Trim(line);
        size_t split = 0;
        while (split < line.size() && !IsSpace(line[split])) ++split;
        const std::string_view type = line.substr(0, split);
        std::string_view rest = TrimLeft(line.substr(split));
        size_t extEnd = 0;
        while (extEnd < rest.size() && !IsSpace(rest[extEnd])) ++extEnd;
        if (type.empty() || extEnd == 0) continue;
        // For "Text/HTML htm html" the key is "text/html" and the value is "htm"; try_emplace
        // keeps the first line when a type is listed twice.
        database.try_emplace(ToLower(type), rest.substr(0, extEnd));
    }
    return database;
}

const MimeDatabase& SystemMimeDatabase() {
    // Built on the first call only; a missing file reads as an empty text and gives an empty map.
    static const MimeDatabase database = [] {
        std::ifstream file("/etc/mime.types", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        return ParseMimeTypes(text);
    }();
    return database;
}

std::string ExtensionFor(std::string_view mimeType, int32_t subtypeCode, const MimeDatabase& database) {
    if (const auto it = database.find(ToLower(mimeType)); it != database.end() && !it->second.empty())
        return it->second;
    switch (subtypeCode) {
        case kSubPlain: return "txt";
        case kSubHtml: return "htm";
        case kSubGif: return "gif";
        case kSubJpeg: return "jpg";
        case kSubRfc822: return "eml";
        case kSubMid: return "mid";
        default: return "bin";
    }
}

}  // namespace kovax::engine
