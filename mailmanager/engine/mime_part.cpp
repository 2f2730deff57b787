#include "mailmanager/engine/mime_part.h"

#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/engine_limits.h"
#include "mailmanager/engine/header_fields.h"
#include "platform/line_reader.h"

namespace kovax::engine {

MimePart::MimePart(MimePart* parent, PathName path, int64_t start, int64_t end)
    : parent_(parent), path_(std::move(path)), start_(start), end_(end), body_(start) {}

MimePart::~MimePart() = default;

void MimePart::Parse() {
    LineReader reader;
    OpenMessageFile(reader, path_.Text());
    int partsLeft = kMaxMimeParts - 1;
    ParseWith(reader, 0, partsLeft);
}

void MimePart::ParseWith(LineReader& reader, int depth, int& partsLeft) {
    if (start_ < 0) start_ = 0;
    if (end_ < 0) end_ = reader.Size();
    ReadHeadersWith(reader);
    // Past the depth limit a multipart stays one leaf.
    if (info_.typeCode == kTypeMultipart && depth < kMaxMultipartDepth) SplitMultipartWith(reader, depth, partsLeft);
}

void MimePart::ReadHeadersWith(LineReader& reader) {
    reader.Seek(start_);
    std::string block;
    body_ = start_ + ReadHeaderBlock(reader, block, end_);
    ThrowIfReadFailed(reader, path_.Text());
    info_.Parse(block);
}

void MimePart::SplitMultipartWith(LineReader& reader, int depth, int& partsLeft) {
    const std::string delimiter = "--" + ParamValue(info_.typeParameters, "boundary");
    const std::string closeDelimiter = delimiter + "--";

    children_.clear();
    reader.Seek(body_);
    int64_t position = body_;
    int64_t segmentStart = -1;  // -1: no segment open (the preamble)
    int64_t previousLineEnd = 0;  // bytes of the previous line's line end
    std::string line;
    int64_t taken = 0;
    // The search stops at the part's end: a nested multipart whose delimiters
    // are missing must not read on through the rest of the file.
    while (position < end_ && reader.ReadLine(line, &taken)) {
        const int64_t lineStart = position;
        position += taken;
        if (line.compare(0, delimiter.size(), delimiter) == 0) {
            if (segmentStart >= 0 && partsLeft == 0) {
                // Out of parts: the last child keeps the rest of this part.
                if (!children_.empty()) children_.back()->end_ = end_;
                break;
            }
            if (segmentStart >= 0) {
                --partsLeft;
                // The line end before a delimiter line belongs to the delimiter
                // (RFC 2046 section 5.1.1), so the body ends where it starts.
                auto child = std::make_unique<MimePart>(this, path_, segmentStart,
                                                        lineStart - previousLineEnd);
                child->position_ = static_cast<int>(children_.size()) + 1;
                if (!children_.empty()) children_.back()->nextSibling_ = child.get();
                children_.push_back(std::move(child));
            }
            segmentStart = position;
            if (line == closeDelimiter) break;
        }
        previousLineEnd = taken - static_cast<int64_t>(line.size());
    }
    ThrowIfReadFailed(reader, path_.Text());

    for (auto& child : children_) child->ParseWith(reader, depth + 1, partsLeft);
}

int32_t MimePart::Classify() const {
    if (info_.typeCode == kTypeApplication) return kPresentAttachment;
    if (info_.typeCode == kTypeImage && (info_.subtypeCode == kSubGif || info_.subtypeCode == kSubJpeg))
        return kPresentInlineImage;
    // Sound, video and other images (the PNG logo of a related HTML body) are
    // files: shown as text they would be binary garbage. SVG stays as it was: a
    // file of it opened from its link could run script.
    if (info_.typeCode == kTypeAudio || info_.typeCode == kTypeVideo) return kPresentAttachment;
    if (info_.typeCode == kTypeImage && info_.subtype.find("svg") == std::string::npos)
        return info_.dispositionCode == kDispAttachment ? kPresentAttachment : kPresentInlineImage;
    return info_.dispositionCode;
}

std::string MimePart::PartNumber() const {
    if (parent_ == nullptr) return "1.";
    return parent_->PartNumber() + std::to_string(position_) + ".";
}

std::string MimePart::MimeType() const { return info_.type + "/" + info_.subtype; }

}  // namespace kovax::engine
