#pragma once
// One stored message: its header fields, read when it is constructed, and on
// demand its MIME part tree with a walk over the parts a renderer shows.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mailmanager/engine/engine_settings.h"
#include "mailmanager/engine/header_fields.h"
#include "mailmanager/engine/leaf_range.h"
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
    // The same for a message file of the open directory `dirFd` (its directory).
    MailMessage(const std::string& path, int dirFd);
    // A message nested in `file` (the open message file at `path`) whose header
    // block starts at `offset`, as a message/rfc822 part holds it; the header
    // block ends at the latest with the line that starts before `end` (-1: the
    // file's end). The reader is left after the nested header block.
    MailMessage(const PathName& path, LineReader& file, int64_t offset, int64_t end = -1);
    ~MailMessage();
    MailMessage(const MailMessage&) = delete;
    MailMessage& operator=(const MailMessage&) = delete;

    const PathName& FilePath() const { return path_; }
    int64_t HeaderOffset() const { return headerOffset_; }
    // Size of the message file when it was opened for its header; -1 for a
    // message nested in another.
    int64_t FileSize() const { return fileSize_; }
    const HeaderFields& Fields() const { return fields_; }

    // Builds the part tree of the bytes from `start` to `end` (-1: the file's end)
    // with the engine settings in force now. Throws EngineError on a file failure.
    void ParseBody(int64_t start, int64_t end);
    // The same with the settings of one call, so calls on several threads each
    // render with their own.
    void ParseBody(int64_t start, int64_t end, std::shared_ptr<const EngineSettings> settings);
    // The settings the part tree renders with; those in force now before ParseBody.
    std::shared_ptr<const EngineSettings> Settings() const;
    // The root of the part tree; null before ParseBody.
    MimePart* RootPart() const { return root_.get(); }

    // The parts to render (LeafRange); empty before ParseBody.
    LeafRange Leaves(bool select, int32_t maxSubtype) const { return {root_.get(), select, maxSubtype}; }

    // The header fields as an HTML table; Subject, Date, From and To always,
    // CC and Reply-To when present, "<" and ">" escaped.
    std::string HeaderTableHtml() const;
    // "Subject: ", "Date: ", "From: ", "To: " lines (and CC, Reply-To when present).
    std::string HeaderBlockText() const;
    // The parts to show, each after a separator: mode 0 HTML ("<hr>"), mode 1
    // text (a line of hyphens). Empty for a message without parts.
    std::string RenderBody(int mode) const;
    // HeaderTableHtml() followed by RenderBody(0).
    std::string ToHtml() const;
    // The HTML page, headed by `headFormat` with up to five "%s" filled with the
    // message file name; its attachment files are written on the way. Throws
    // EngineError on a file failure.
    std::string HtmlPage(std::string_view headFormat) const;
    // Writes HtmlPage() to `pagePath`.
    void WriteHtmlPage(const std::string& pagePath, std::string_view headFormat) const;
    // Writes RenderBody(1) to `textPath`. Throws EngineError on a file failure.
    void WriteTextFile(const std::string& textPath) const;

    // Writes every leaf part to its file in the attachment directory and returns
    // the file names, one per line; a named part's line ends in "(<number>)".
    std::string FilesList() const;
    // The file names of the attachments and inline images, nested messages
    // included, one per line. Writes nothing.
    std::string AttachmentNames() const;
    // Copies the header block into the attachment directory under the message
    // file name with extension `ext`; returns that file name.
    std::string WriteHeaderFile(std::string_view ext) const;

private:
    PathName path_;
    int64_t headerOffset_ = 0;
    int64_t fileSize_ = -1;
    HeaderFields fields_;
    std::unique_ptr<MimePart> root_;
    std::shared_ptr<const EngineSettings> settings_;
};

}  // namespace kovax::engine
