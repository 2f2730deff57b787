#pragma once
// A path text with its separator, as the engine and the mailbox layer pass paths around.
#include <string>

namespace kovax::engine {

class PathName {
public:
    static constexpr char kSeparator = '/';

    PathName() = default;
    explicit PathName(std::string text) : text_(std::move(text)) {}

    const std::string& Text() const { return text_; }
    char Separator() const { return separator_; }

    // Replaces the text unchanged.
    void Assign(std::string text) { text_ = std::move(text); }
    // Replaces the text and, unless it is empty or already ends in the separator,
    // appends the separator, so names can be appended to it.
    void AssignDir(std::string text);
    // The text after the last separator, or the whole text when there is none.
    std::string FileNamePart() const;
    // Replaces what follows the last dot of the text (directories included) by
    // `ext`, keeping the dot; a text without a dot is left as it is.
    void ReplaceExtension(const std::string& ext);

private:
    std::string text_;
    char separator_ = kSeparator;
};

}  // namespace kovax::engine
