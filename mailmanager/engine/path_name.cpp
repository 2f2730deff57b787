/*
 * Path text helpers: a directory gets a trailing separator, the file name is what follows the last
 * separator, and the extension follows the last dot.
 */
#include "mailmanager/engine/path_name.h"

namespace kovax::engine {

void PathName::AssignDir(std::string text) {
    text_ = std::move(text);
    if (!text_.empty() && text_.back() != separator_) text_ += separator_;
}

std::string PathName::FileNamePart() const {
    const size_t sep = text_.rfind(separator_);
    return sep == std::string::npos ? text_ : text_.substr(sep + 1);
}

void PathName::ReplaceExtension(const std::string& ext) {
    const size_t dot = text_.rfind('.');
    if (dot == std::string::npos) return;
    // "a.b/c" with "txt" gives "a.txt".
    text_.replace(dot + 1, std::string::npos, ext);
}

}  // namespace kovax::engine
