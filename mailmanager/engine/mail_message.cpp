/*
 * Builds a stored message in two steps. A constructor opens the file, or takes a reader already
 * placed at a nested message, and reads and parses the header block. ParseBody later builds the
 * MIME part tree over a byte range and keeps the settings that tree renders with, and Settings
 * falls back to the current settings until then.
 */
#include "mailmanager/engine/mail_message.h"

#include "mailmanager/engine/engine_error.h"
#include "platform/line_reader.h"

namespace kovax::engine {

namespace {

// Throws if the reader failed while reading the block, so a block cut short by a read error is
// never parsed as if it were complete.
HeaderFields ReadFields(LineReader& reader, const std::string& path, int64_t end = -1) {
    std::string block;
    ReadHeaderBlock(reader, block, end);
    ThrowIfReadFailed(reader, path);
    return ParseHeaderFields(block);
}

}  // namespace

MailMessage::MailMessage(const std::string& path) : MailMessage(path, -1) {}

MailMessage::MailMessage(const std::string& path, int dirFd) : path_(path) {
    LineReader reader;
    OpenMessageFile(reader, path, dirFd);
    // Only a message opened from its own file records a size, so a nested message keeps the -1
    // default.
    fileSize_ = reader.Size();
    fields_ = ReadFields(reader, path);
}

MailMessage::MailMessage(const PathName& path, LineReader& file, int64_t offset, int64_t end)
    : path_(path), headerOffset_(offset) {
    file.Seek(offset);
    fields_ = ReadFields(file, path.Text(), end);
}

MailMessage::~MailMessage() = default;

void MailMessage::ParseBody(int64_t start, int64_t end) {
    ParseBody(start, end, std::make_shared<const EngineSettings>(CurrentSettings()));
}

void MailMessage::ParseBody(int64_t start, int64_t end, std::shared_ptr<const EngineSettings> settings) {
    settings_ = std::move(settings);
    // Assigning a new root releases any earlier tree, so a LeafRange or part pointer taken from
    // that tree must not be used after another ParseBody.
    root_ = std::make_unique<MimePart>(nullptr, path_, start, end);
    root_->Parse();
}

std::shared_ptr<const EngineSettings> MailMessage::Settings() const {
    // Before ParseBody, each call makes a fresh copy of the current settings, so two calls can
    // return different settings.
    return settings_ ? settings_ : std::make_shared<const EngineSettings>(CurrentSettings());
}

}  // namespace kovax::engine
