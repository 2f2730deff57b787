#include "mailindex/mail_index.h"

namespace kovax::mailindex {

class MailIndex::Impl {};

MailIndex::MailIndex(std::string userDir, std::unique_ptr<Impl> impl)
    : userDir_(std::move(userDir)), impl_(std::move(impl)) {}
MailIndex::~MailIndex() = default;

std::unique_ptr<MailIndex> MailIndex::Open(const std::string&, std::string* error) {
    if (error) *error = "the message index is not built yet";
    return nullptr;
}

bool MailIndex::List(std::string_view, const ListOptions&, ListResult&) { return false; }
bool MailIndex::Boxes(std::vector<BoxCounts>&) { return false; }
std::optional<MessageRow> MailIndex::Find(std::string_view, std::string_view) { return std::nullopt; }
bool MailIndex::SetFlag(std::string_view, std::string_view, Flag, bool) { return false; }
bool MailIndex::Add(std::string_view, const std::vector<std::string>&, const std::optional<BoxMark>&) { return false; }
bool MailIndex::Remove(std::string_view, std::string_view) { return false; }
bool MailIndex::Reconcile(std::string_view) { return false; }
bool MailIndex::Rebuild() { return false; }

BoxMark BoxMarkOf(const std::string&, std::string_view) { return {}; }
bool IsIndexedBoxName(std::string_view) { return false; }
void NoteStored(const std::string&, std::string_view, const std::vector<std::string>&,
                const std::optional<BoxMark>&) {}
void SetLogSink(LogSink) {}

}  // namespace kovax::mailindex
