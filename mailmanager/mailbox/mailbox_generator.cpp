#include "mailmanager/mailbox/mailbox_generator.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unordered_set>

#include "common/box_store.h"
#include "common/counter_file.h"
#include "mailmanager/engine/engine_settings.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/text_output.h"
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

std::string SystemFailure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

CMailboxGenerator::CMailboxGenerator(std::string_view sourceDir, std::string_view pageDir,
                                     std::string_view pattern, FailureRecord& failures, Templates templates)
    : pattern_(pattern), templates_(std::move(templates)), failures_(failures) {
    sourceDir_.AssignDir(std::string(sourceDir));
    pageDir_.AssignDir(std::string(pageDir));
}

CMailboxGenerator::~CMailboxGenerator() = default;

void CMailboxGenerator::ListMessages() {
    std::vector<DirEntry> entries;
    // Windows file names ignore case, and so do the box patterns callers pass.
    ListDirectory(ListingDir(sourceDir_), pattern_, entries, true, false);
    messages_.clear();
    for (DirEntry& e : entries)
        if (!e.isDirectory) messages_.push_back(std::move(e.name));
}

// One sized listing of the page directory answers which pages exist and, when
// nothing else changes there, the box size. In the usual box it also holds the
// messages, whose sizes come from opening them for their headers anyway.
void CMailboxGenerator::ListMessagesWithPageSizes() {
    const bool sameDir = sourceDir_.Text() == pageDir_.Text();
    const auto isMessage = [&](const std::string& name) { return sameDir && MatchesPattern(pattern_, name, true); };
    std::vector<DirEntry> entries;
    ListDirectory(ListingDir(pageDir_), "*", entries, false,
                  [&](const std::string& name) { return !isMessage(name); });
    pageDirSizes_.emplace();
    pageDirSizes_->reserve(entries.size());
    if (sameDir) messages_.clear();
    for (DirEntry& e : entries) {
        // A temporary file is not the box's: a writer's in progress, or one a
        // killed writer left.
        if (e.isDirectory || IsTemporaryName(e.name)) continue;
        // Regular files listed without a size are the messages.
        if (sameDir && (e.size < 0 || isMessage(e.name))) messages_.push_back(e.name);
        pageDirSizes_->emplace(std::move(e.name), e.size);
    }
    if (!sameDir) ListMessages();
}

bool CMailboxGenerator::PageMissing(const std::string& pageName) const {
    const auto page = pageDirSizes_->find(pageName);
    return page == pageDirSizes_->end() || page->second == 0;
}

// Part files go into the page directory beside the box's own files, whose names
// they must never take: those every box reserves, and those named after the
// messages listed now (a message file need not have the stored shape).
bool CMailboxGenerator::IsReservedName(std::string_view name) const {
    return IsReservedBoxName(name, pattern_) ||
           std::binary_search(reservedNames_.begin(), reservedNames_.end(), ToLower(name));
}

// The settings the part files of this call are written with (the process-wide
// values are assigned as well).
std::shared_ptr<const engine::EngineSettings> CMailboxGenerator::PartFileSettings(bool forPages) {
    if (settings_) return settings_;
    reservedNames_.clear();
    for (const std::string& name : messages_)
        for (const char* ext : {"htm", "html", "hdr", "lst"}) reservedNames_.push_back(ToLower(engine::WithExtension(name, ext)));
    std::sort(reservedNames_.begin(), reservedNames_.end());

    auto settings = engine::AssignSettingsForCall(
        pageDir_.Text(), forPages ? std::optional(templates_.attachmentLinkFormat) : std::nullopt);
    settings->isReservedName = [this](std::string_view name) { return IsReservedName(name); };
    // Pages are written once and must keep linking their own attachments; the
    // box export rewrites every file on each call.
    settings->keepExistingFiles = forPages;
    if (forPages) {
        // Numbering goes on past what the directory holds: a box of thousands of
        // mails that all carry "image001.png" finds the next free name at once.
        settings->numberedNames = std::make_shared<engine::NumberedNames>();
        if (pageDirSizes_)
            for (const auto& [name, size] : *pageDirSizes_) settings->numberedNames->Seed(name);
        settings->holdPartFile = [this](ReplacingFile& file, const std::function<std::string(int)>& candidate,
                                        int attempts) {
            if (pageGroup_) return pageGroup_->Hold(file, candidate, attempts);
            return file.CommitFirstFree(candidate, attempts) ? file.Target() : std::string();
        };
    }
    settings_ = std::move(settings);
    return settings_;
}

std::string CMailboxGenerator::BuildSummaryRow(const MailMessage& message) const {
    return SummaryRow(message.Fields(), PageFileName(message.FilePath().FileNamePart()), templates_.linkFormat);
}

void CMailboxGenerator::WriteSummaryFile(SummaryColumn column, const std::vector<std::string>& entries, bool reversed) {
    const std::string path = pageDir_.Text() + kSummaryFileName;
    ReplacingFile file;
    if (!file.Open(path)) return failures_.Note(SystemFailure("cannot create", path));
    WriteSummary(file.Writer(), column, entries, reversed);
    if (!file.Commit()) return failures_.Note(SystemFailure("cannot write", path));
    if (!pageDirSizes_) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        (*pageDirSizes_)[kSummaryFileName] = st.st_size;
    } else {
        pageDirSizes_.reset();
    }
}

// The page and its attachment files appear together, so a build killed on the
// way leaves temporary files only.
bool CMailboxGenerator::WritePage(MailMessage& message, const std::string& path) {
    FileGroup group(path);
    pageGroup_ = &group;
    struct Release {
        FileGroup*& group;
        ~Release() { group = nullptr; }
    } release{pageGroup_};
    const std::string html = message.HtmlPage(templates_.pageTemplate);
    ReplacingFile page;
    if (!page.Open(path)) {
        failures_.Note(SystemFailure("cannot create", path));
        return false;
    }
    page.Writer().Write(html);
    if (!group.Commit(page)) {
        failures_.Note(SystemFailure("cannot write", path));
        return false;
    }
    return true;
}

// What a killed build left: temporary files of the names a build writes, and
// the attachment files of a page that never got its name.
void CMailboxGenerator::RemoveLeftovers() {
    std::unordered_set<std::string> pageNames;
    for (const std::string& message : messages_) pageNames.insert(PageFileName(message));
    const std::vector<std::string> removed = RemoveStaleTemporaries(
        ListingDir(pageDir_), [](std::string_view name) { return name[name.size() - 7] == '.'; },
        [&](const std::string& madeFor) { return !pageNames.contains(madeFor) || !PageMissing(madeFor); });
    for (const std::string& name : removed) pageDirSizes_->erase(name);
}

int32_t CMailboxGenerator::GeneratePages() {
    int32_t written = 0;
    ListMessagesWithPageSizes();
    RemoveLeftovers();
    const OpenDirectory source(ListingDir(sourceDir_));
    std::vector<std::string> entries;
    entries.reserve(messages_.size());
    // Set once the directory changed beyond the summary (a page and its
    // attachments) or a size is not known (a message that could not be read).
    bool listingStale = false;
    for (const std::string& name : messages_) {
        try {
            MailMessage message(sourceDir_.Text() + name, source.Fd());
            if (const auto listed = pageDirSizes_->find(name); listed != pageDirSizes_->end())
                listed->second = message.FileSize();
            entries.push_back(SummaryEntry(MakeDateKey(message.Fields().date), BuildSummaryRow(message)));
            const std::string pageName = PageFileName(name);
            // A page that exists and is not empty is current.
            if (!PageMissing(pageName)) continue;
            listingStale = true;
            (*pageDirSizes_)[pageName] = 1;  // a second message of this page name finds it
            message.ParseBody(0, -1, PartFileSettings(true));
            if (WritePage(message, pageDir_.Text() + pageName)) ++written;
        } catch (const std::exception& e) {
            failures_.Note(e.what());
            listingStale = true;
        }
    }
    if (listingStale) pageDirSizes_.reset();  // the box size lists the directory anew
    WriteSummaryFile(SummaryColumn::kDate, entries, false);
    return written;
}

std::vector<std::string> CMailboxGenerator::WritePagesOf(const std::vector<std::string>& names) {
    messages_ = names;
    settings_.reset();
    // Names without sizes: enough for part names to number on past what is there.
    std::vector<DirEntry> listed;
    ListDirectory(ListingDir(pageDir_), "*", listed, false, false);
    pageDirSizes_.emplace();
    for (DirEntry& e : listed)
        if (!e.isDirectory && !IsTemporaryName(e.name)) pageDirSizes_->emplace(std::move(e.name), -1);
    const OpenDirectory source(ListingDir(sourceDir_));
    std::vector<std::string> entries;
    for (const std::string& name : names) {
        try {
            MailMessage message(sourceDir_.Text() + name, source.Fd());
            entries.push_back(SummaryEntry(MakeDateKey(message.Fields().date), BuildSummaryRow(message)));
            const std::string pagePath = pageDir_.Text() + PageFileName(name);
            struct stat st {};
            if (::stat(pagePath.c_str(), &st) == 0 && st.st_size > 0) continue;
            message.ParseBody(0, -1, PartFileSettings(true));
            WritePage(message, pagePath);
        } catch (const std::exception& e) {
            failures_.Note(e.what());
        }
    }
    pageDirSizes_.reset();
    return entries;
}

void CMailboxGenerator::MakeSortedSummary(int32_t sortField, int32_t order) {
    const SummaryColumn column = sortField == 1   ? SummaryColumn::kFrom
                                 : sortField == 2 ? SummaryColumn::kSubject
                                                  : SummaryColumn::kDate;
    std::vector<std::string> entries;
    ListMessages();
    const OpenDirectory source(ListingDir(sourceDir_));
    for (const std::string& name : messages_) {
        try {
            const MailMessage message(sourceDir_.Text() + name, source.Fd());
            const engine::HeaderFields& fields = message.Fields();
            const std::string key = column == SummaryColumn::kFrom      ? fields.fromName
                                    : column == SummaryColumn::kSubject ? fields.subject
                                                                        : MakeDateKey(fields.date);
            entries.push_back(SummaryEntry(key, BuildSummaryRow(message)));
        } catch (const std::exception& e) {
            failures_.Note(e.what());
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
    ListMessages();
    for (const std::string& name : messages_) {
        try {
            MailMessage message(sourceDir_.Text() + name);
            message.ParseBody(0, -1, PartFileSettings(false));
            std::string list = message.WriteHeaderFile("hdr");
            list += "\n";
            list += message.FilesList();
            engine::WriteTextOutput(pageDir_.Text() + engine::WithExtension(name, "lst"), list);
            ++exported;
        } catch (const std::exception& e) {
            failures_.Note(e.what());
        }
    }
    return exported;
}

uint32_t CMailboxGenerator::WriteBoxSize(const std::string& path) {
    // The file being replaced counts 0, as if it had been emptied first.
    const std::string ownName = engine::PathName(path).FileNamePart();
    uint64_t total = 0;
    if (pageDirSizes_ && path == pageDir_.Text() + ownName) {
        for (const auto& [name, size] : *pageDirSizes_)
            if (name != ownName) total += static_cast<uint64_t>(size);
    } else {
        std::vector<DirEntry> entries;
        ListDirectory(ListingDir(pageDir_), "*", entries);
        for (const DirEntry& e : entries)
            if (!e.isDirectory && e.name != ownName && !IsTemporaryName(e.name)) total += static_cast<uint64_t>(e.size);
    }
    // A box beyond 4 GB must not read as nearly empty to the quota check.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
    if (!WriteCounterFile(path, size)) failures_.Note(SystemFailure("cannot write", path));
    return size;
}

}  // namespace kovax::mailbox
