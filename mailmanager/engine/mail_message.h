#pragma once
// One stored message: its header fields, read when it is constructed, and on
// demand its MIME part tree with a walk over the parts a renderer shows.
#include <cstdint>
#include <memory>
#include <string>

#include "mailmanager/engine/header_fields.h"
#include "mailmanager/engine/mime_part.h"
#include "mailmanager/engine/path_name.h"

namespace kovax {
class LineReader;
}

namespace kovax::engine {

class MailMessage {
public:
    // Reads the header block at the start of the message file `path`.
    // Throws EngineError when the file cannot be opened or read.
    explicit MailMessage(const std::string& path);
    // A message nested in `file` (the open message file at `path`) whose header
    // block starts at `offset`, as a message/rfc822 part holds it. The reader is
    // left after the nested header block.
    MailMessage(const PathName& path, LineReader& file, int64_t offset);
    ~MailMessage();
    MailMessage(const MailMessage&) = delete;
    MailMessage& operator=(const MailMessage&) = delete;

    const PathName& FilePath() const { return path_; }
    int64_t HeaderOffset() const { return headerOffset_; }
    const HeaderFields& Fields() const { return fields_; }

    // Builds the part tree of the bytes from `start` to `end` (-1: the file's end)
    // with the engine settings in force now. Throws EngineError on a file failure.
    bool ParseBody(int64_t start, int64_t end);
    // The root of the part tree; null before ParseBody.
    MimePart* RootPart() const { return root_.get(); }

    // The walk over the parts to render. With `select`, one child of each
    // multipart/alternative group is chosen: the last whose subtype code is at
    // most `maxSubtype`; the rest of the group is skipped. Without `select`,
    // every leaf is visited. Null when the walk is over. One walk at a time.
    MimePart* FirstLeaf(bool select, int32_t maxSubtype);
    MimePart* NextLeaf(bool select, int32_t maxSubtype);

private:
    PathName path_;
    int64_t headerOffset_ = 0;
    HeaderFields fields_;
    std::unique_ptr<MimePart> root_;
    MimePart* cursor_ = nullptr;
};

}  // namespace kovax::engine
