#include "mailmanager/engine/mail_message.h"

#include "mailmanager/engine/engine_error.h"
#include "platform/line_reader.h"

namespace kovax::engine {

namespace {

HeaderFields ReadFields(LineReader& reader, const std::string& path) {
    std::string block;
    ReadHeaderBlock(reader, block);
    ThrowIfReadFailed(reader, path);
    return ParseHeaderFields(block);
}

MimePart* DescendToLeaf(MimePart* part) {
    while (part->FirstChild() != nullptr) part = part->FirstChild();
    return part;
}

bool InAlternativeGroup(const MimePart* part) {
    return part->Parent() != nullptr && part->Parent()->Info().subtypeCode == kSubAlternative;
}

// The last of `first` and its following siblings whose subtype code is at most
// `maxSubtype`; null when none is.
MimePart* ChooseAlternative(MimePart* first, int32_t maxSubtype) {
    MimePart* chosen = nullptr;
    for (MimePart* p = first; p != nullptr; p = p->NextSibling())
        if (p->Info().subtypeCode <= maxSubtype) chosen = p;
    return chosen;
}

}  // namespace

MailMessage::MailMessage(const std::string& path) : MailMessage(path, -1) {}

MailMessage::MailMessage(const std::string& path, int dirFd) : path_(path) {
    LineReader reader;
    OpenMessageFile(reader, path, dirFd);
    fileSize_ = reader.Size();
    fields_ = ReadFields(reader, path);
}

MailMessage::MailMessage(const PathName& path, LineReader& file, int64_t offset)
    : path_(path), headerOffset_(offset) {
    file.Seek(offset);
    fields_ = ReadFields(file, path.Text());
}

MailMessage::~MailMessage() = default;

void MailMessage::ParseBody(int64_t start, int64_t end) {
    ParseBody(start, end, std::make_shared<const EngineSettings>(CurrentSettings()));
}

void MailMessage::ParseBody(int64_t start, int64_t end, std::shared_ptr<const EngineSettings> settings) {
    cursor_ = nullptr;
    settings_ = std::move(settings);
    root_ = std::make_unique<MimePart>(nullptr, path_, start, end, settings_);
    root_->Parse();
}

std::shared_ptr<const EngineSettings> MailMessage::Settings() const {
    return settings_ ? settings_ : std::make_shared<const EngineSettings>(CurrentSettings());
}

MimePart* MailMessage::FirstLeaf(bool select, int32_t maxSubtype) {
    cursor_ = nullptr;
    if (!root_) return nullptr;
    MimePart* leaf = DescendToLeaf(root_.get());
    if (select && InAlternativeGroup(leaf)) {
        // A group where nothing qualifies still shows its first child here.
        if (MimePart* chosen = ChooseAlternative(leaf, maxSubtype)) leaf = chosen;
    }
    cursor_ = leaf;
    return cursor_;
}

MimePart* MailMessage::NextLeaf(bool select, int32_t maxSubtype) {
    MimePart* current = cursor_;
    cursor_ = nullptr;
    if (current == nullptr) return nullptr;
    // A part chosen from an alternative group stands for the whole group: the
    // walk goes on after the group, so the parts that follow it are not lost.
    if (select && InAlternativeGroup(current)) current = current->Parent();
    for (;;) {
        while (current->NextSibling() == nullptr) {
            current = current->Parent();
            if (current == nullptr) return nullptr;
        }
        MimePart* leaf = DescendToLeaf(current->NextSibling());
        if (select && InAlternativeGroup(leaf)) {
            MimePart* chosen = ChooseAlternative(leaf, maxSubtype);
            if (chosen == nullptr) {
                current = leaf->Parent();  // nothing in this group qualifies
                continue;
            }
            leaf = chosen;
        }
        cursor_ = leaf;
        return cursor_;
    }
}

}  // namespace kovax::engine
