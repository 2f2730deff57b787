#pragma once
// The MIME part tree of a stored message. Parts record where their header
// block, body and end lie in the message file; bodies are never held in memory,
// renderers read them from the file between these offsets (DecodeBody).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailmanager/engine/content_info.h"
#include "mailmanager/engine/path_name.h"

namespace kovax {
class LineReader;
}

namespace kovax::engine {

// How a renderer presents a part (Classify).
enum PresentationCode : int32_t {
    kPresentNone = -1,       // no or an unknown disposition
    kPresentXDisposition = 0,
    kPresentAttachment = 1,
    kPresentInline = 2,
    kPresentInlineImage = 3,
};

class MimePart {
public:
    // A part of the file `path` whose header block starts at `start` and whose
    // body ends at `end`. A negative start means 0, a negative end the file's end.
    MimePart(MimePart* parent, PathName path, int64_t start, int64_t end);
    ~MimePart();
    MimePart(const MimePart&) = delete;
    MimePart& operator=(const MimePart&) = delete;

    // Reads the header block and, for a multipart, splits the body into child
    // parts and parses them. Throws EngineError when the file cannot be read.
    void Parse();

    // PresentationCode of the part.
    int32_t Classify() const;
    // "1." for the root, then the parent's number, this part's 1-based position
    // among its siblings, and a dot: "1.2.1.".
    std::string PartNumber() const;
    // type "/" subtype, lower case.
    std::string MimeType() const;

    MimePart* Parent() const { return parent_; }
    MimePart* FirstChild() const { return children_.empty() ? nullptr : children_.front().get(); }
    MimePart* NextSibling() const { return nextSibling_; }
    const ContentInfo& Info() const { return info_; }
    const PathName& FilePath() const { return path_; }
    int64_t StartOffset() const { return start_; }
    int64_t BodyOffset() const { return body_; }
    int64_t EndOffset() const { return end_; }

private:
    // `partsLeft`: the parts the tree may still make (kMaxMimeParts).
    void ParseWith(LineReader& reader, int depth, int& partsLeft);
    // Reads the header block at the start offset: content info and body offset.
    void ReadHeadersWith(LineReader& reader);
    // Makes a child for every segment between delimiter lines. A segment not
    // closed by a further delimiter line is not a part.
    void SplitMultipartWith(LineReader& reader, int depth, int& partsLeft);

    MimePart* parent_ = nullptr;
    MimePart* nextSibling_ = nullptr;
    std::vector<std::unique_ptr<MimePart>> children_;
    int position_ = 1;  // among the parent's children, from 1
    PathName path_;
    ContentInfo info_;
    int64_t start_ = 0;
    int64_t end_ = -1;
    int64_t body_ = 0;
};

}  // namespace kovax::engine
