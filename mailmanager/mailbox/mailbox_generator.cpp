#include "mailmanager/mailbox/mailbox_generator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <limits>
#include <sys/stat.h>

#include "mailmanager/engine/engine_settings.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/text_output.h"
#include "mailmanager/mailbox/date_key.h"
#include "mailmanager/mailbox/sjis_text.h"
#include "mailmanager/mailbox/summary_page.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/replacing_file.h"

namespace kovax::mailbox {

namespace {

using engine::MailMessage;

// An empty directory text names the current directory.
std::string ListingDir(const engine::PathName& dir) { return dir.Text().empty() ? "." : dir.Text(); }

bool PageMissing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

std::string SystemFailure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

CMailboxGenerator::CMailboxGenerator(std::string_view sourceDir, std::string_view pageDir,
                                     std::string_view pattern, Templates templates)
    : pattern_(pattern), templates_(std::move(templates)) {
    sourceDir_.AssignDir(std::string(sourceDir));
    pageDir_.AssignDir(std::string(pageDir));
}

CMailboxGenerator::~CMailboxGenerator() = default;

void CMailboxGenerator::NoteFailure(std::string text) {
    if (failure_.empty()) failure_ = std::move(text);
}

// Message files in listing order. The names the box's own files take are
// noted as well, so that no part file written into the page directory replaces
// one of them.
std::vector<std::string> CMailboxGenerator::ListMessages() {
    std::vector<DirEntry> entries;
    // Windows file names ignore case, and so do the box patterns callers pass.
    ListDirectory(ListingDir(sourceDir_), pattern_, entries, true);
    std::vector<std::string> names;
    reservedNames_ = {kSummaryFileName, kBoxSizeFileName};
    for (DirEntry& e : entries) {
        if (e.isDirectory) continue;
        for (const char* ext : {"htm", "hdr", "lst"})
            reservedNames_.push_back(ToLower(engine::WithExtension(e.name, ext)));
        names.push_back(std::move(e.name));
    }
    std::sort(reservedNames_.begin(), reservedNames_.end());
    return names;
}

bool CMailboxGenerator::IsReservedName(std::string_view name) const {
    const std::string lower = ToLower(name);
    if (std::binary_search(reservedNames_.begin(), reservedNames_.end(), lower)) return true;
    return ::fnmatch(pattern_ == "*.*" ? "*" : pattern_.c_str(), lower.c_str(), FNM_CASEFOLD) == 0;
}

// The settings the part files of this call are written with. The process-wide
// values are assigned too, so they persist as before; this call renders with
// its own copy whatever another thread assigns meanwhile.
std::shared_ptr<const engine::EngineSettings> CMailboxGenerator::PartFileSettings(bool withLinkFormat) {
    if (settings_) return settings_;
    engine::SetAttachmentDirectory(pageDir_.Text());
    if (withLinkFormat) engine::SetAttachmentLinkFormat(templates_.attachmentLinkFormat);
    auto settings = std::make_shared<engine::EngineSettings>(engine::CurrentSettings());
    settings->attachmentDirectory = pageDir_.Text();
    if (withLinkFormat) settings->attachmentLinkFormat = templates_.attachmentLinkFormat;
    settings->isReservedName = [this](std::string_view name) { return IsReservedName(name); };
    settings_ = std::move(settings);
    return settings_;
}

std::string CMailboxGenerator::BuildSummaryRow(const MailMessage& message) const {
    return SummaryRow(message.Fields(), PageFileName(message.FilePath().FileNamePart()), templates_.linkFormat);
}

void CMailboxGenerator::WriteSummaryFile(SummaryColumn column, const std::vector<std::string>& entries, bool reversed) {
    const std::string path = pageDir_.Text() + kSummaryFileName;
    ReplacingFile file;
    if (!file.Open(path)) return NoteFailure(SystemFailure("cannot create", path));
    WriteSummary(file.Writer(), column, entries, reversed);
    if (!file.Commit()) NoteFailure(SystemFailure("cannot write", path));
}

int32_t CMailboxGenerator::GeneratePages() {
    int32_t written = 0;
    std::vector<std::string> entries;
    for (const std::string& name : ListMessages()) {
        try {
            MailMessage message(sourceDir_.Text() + name);
            entries.push_back(SummaryEntry(MakeDateKey(message.Fields().date), BuildSummaryRow(message)));
            const std::string pagePath = pageDir_.Text() + PageFileName(name);
            // A page that exists and is not empty is current.
            if (!PageMissing(pagePath)) continue;
            message.ParseBody(0, -1, PartFileSettings(true));
            message.WriteHtmlPage(pagePath, templates_.pageTemplate);
            ++written;
        } catch (const std::exception& e) {
            NoteFailure(e.what());
        }
    }
    WriteSummaryFile(SummaryColumn::kDate, entries, false);
    return written;
}

void CMailboxGenerator::MakeSortedSummary(int32_t sortField, int32_t order) {
    const SummaryColumn column = sortField == 1   ? SummaryColumn::kFrom
                                 : sortField == 2 ? SummaryColumn::kSubject
                                                  : SummaryColumn::kDate;
    std::vector<std::string> entries;
    for (const std::string& name : ListMessages()) {
        try {
            const MailMessage message(sourceDir_.Text() + name);
            const engine::HeaderFields& fields = message.Fields();
            const std::string key = column == SummaryColumn::kFrom      ? fields.fromName
                                    : column == SummaryColumn::kSubject ? fields.subject
                                                                        : MakeDateKey(fields.date);
            entries.push_back(SummaryEntry(key, BuildSummaryRow(message)));
        } catch (const std::exception& e) {
            NoteFailure(e.what());
        }
    }
    // The key leads each entry, so whole entries order by key, then by row.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::string& a, const std::string& b) { return CompareSjis(a, b) < 0; });
    if (order != 0 && order != 1) entries.clear();
    WriteSummaryFile(column, entries, order == 1);
}

int32_t CMailboxGenerator::WriteToFiles() {
    int32_t exported = 0;
    for (const std::string& name : ListMessages()) {
        try {
            MailMessage message(sourceDir_.Text() + name);
            message.ParseBody(0, -1, PartFileSettings(false));
            std::string list = message.WriteHeaderFile("hdr");
            list += "\n";
            list += message.FilesList();
            engine::WriteTextOutput(pageDir_.Text() + engine::WithExtension(name, "lst"), list);
            ++exported;
        } catch (const std::exception& e) {
            NoteFailure(e.what());
        }
    }
    return exported;
}

uint32_t CMailboxGenerator::WriteBoxSize(const std::string& path) {
    ReplacingFile file;
    if (!file.Open(path)) {
        NoteFailure(SystemFailure("cannot create", path));
        return 0;
    }
    // The file being replaced counts 0, as if it had been emptied first; the
    // new one is still empty while the directory is summed.
    const std::string ownName = engine::PathName(path).FileNamePart();
    std::vector<DirEntry> entries;
    ListDirectory(ListingDir(pageDir_), "*", entries);
    uint64_t total = 0;
    for (const DirEntry& e : entries)
        if (!e.isDirectory && e.name != ownName) total += static_cast<uint64_t>(e.size);
    // A box beyond 4 GB must not read as nearly empty to the quota check.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
    const char bytes[4] = {char(size & 0xFF), char((size >> 8) & 0xFF), char((size >> 16) & 0xFF),
                           char((size >> 24) & 0xFF)};
    file.Writer().WriteRaw(std::string_view(bytes, 4));
    if (!file.Commit()) NoteFailure(SystemFailure("cannot write", path));
    return size;
}

}  // namespace kovax::mailbox
