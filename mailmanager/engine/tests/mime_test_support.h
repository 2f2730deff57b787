#pragma once
// Test support for the part tree: fixtures in both line-end forms and views of
// a parsed tree that are easy to compare.
#include <string>
#include <vector>

#include "mailmanager/engine/mail_message.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine::testing {

inline std::string FixturePath(const std::string& name) { return std::string(KOVAX_FIXTURES) + "/" + name; }

inline std::string ToLf(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// The fixture as stored (CR LF) or copied with LF line ends into `dir`.
inline std::string FixtureWithLineEnds(const std::string& name, bool lf,
                                       const kovax::testing::ScopedTempDir& dir) {
    if (!lf) return FixturePath(name);
    return dir.Write(name, ToLf(kovax::testing::ReadWholeFile(FixturePath(name))));
}

// The bytes of a part's body, between its body and end offsets, with CR LF as LF.
inline std::string BodyText(const MimePart& part) {
    const std::string bytes = kovax::testing::ReadWholeFile(part.FilePath().Text());
    const int64_t end = std::min<int64_t>(part.EndOffset(), int64_t(bytes.size()));
    if (end <= part.BodyOffset()) return {};
    return ToLf(bytes.substr(part.BodyOffset(), end - part.BodyOffset()));
}

// "number type/subtype" for every part, depth first.
inline void DescribeTree(const MimePart& part, std::vector<std::string>& out) {
    out.push_back(part.PartNumber() + " " + part.MimeType());
    for (const MimePart* c = part.FirstChild(); c != nullptr; c = c->NextSibling()) DescribeTree(*c, out);
}

inline std::vector<std::string> DescribeTree(const MailMessage& message) {
    std::vector<std::string> out;
    if (message.RootPart()) DescribeTree(*message.RootPart(), out);
    return out;
}

}  // namespace kovax::engine::testing
