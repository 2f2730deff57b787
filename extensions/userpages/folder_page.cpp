/*
 * Serves the folder pane and the folder-editing page and runs the three folder changes. Both pages
 * fill a user row template with counts from the mail index, keyed by directory name, beside the
 * folder list of the box library. Each change is a POST that holds the user lock only around the
 * library call and answers with a redirect to FOLDERS carrying one word of kNotices, which
 * FoldersPage turns into a section flag.
 */
#include "extensions/userpages/folder_page.h"

#include <map>
#include <set>
#include <vector>

#include "boxops/box_ops.h"
#include "common/user_lock.h"
#include "companions/sjis/sjis_to_utf8.h"
#include "extensions/userpages/box_names.h"
#include "mailindex/mail_index.h"
#include "platform/html_text.h"

namespace kovax::userpages {

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

enum class FolderChange { kCreate, kRename, kRemove };

constexpr const char* kBoxesTemplate = "boxes.htm";
constexpr const char* kFoldersTemplate = "folderedit.htm";

// Bytes of a typed name looked at: a name the library would refuse for its
// length anyway is refused before it is converted.
constexpr size_t kMaxTypedName = 4 * boxops::kMaxDisplayNameBytes;

// The outcomes FOLDERS can tell of; each is a section N_<WORD> of its template.
constexpr std::string_view kNotices[] = {"created", "renamed", "removed", "badname",  "exists",
                                         "reserved", "notempty", "missing", "failed", "busy"};

// Success depends on the change, e.g. kNone after kRename gives "renamed"; an error outside the
// switch gives "failed".
std::string_view NoticeOf(boxops::FolderError error, FolderChange change) {
    switch (error) {
        case boxops::FolderError::kNone:
            return change == FolderChange::kCreate ? "created" : change == FolderChange::kRename ? "renamed" : "removed";
        case boxops::FolderError::kBadName: return "badname";
        case boxops::FolderError::kExists: return "exists";
        case boxops::FolderError::kReserved: return "reserved";
        case boxops::FolderError::kNotEmpty: return "notempty";
        case boxops::FolderError::kMissing: return "missing";
        case boxops::FolderError::kFailed: return "failed";
    }
    return "failed";
}

// Empty when the index cannot be opened or listed, so every folder then shows a total of zero.
std::map<std::string, mailindex::BoxCounts> CountsByBox(const std::string& userDir) {
    std::map<std::string, mailindex::BoxCounts> byName;
    std::vector<mailindex::BoxCounts> counts;
    if (const auto index = mailindex::MailIndex::Open(userDir); index && index->Boxes(counts)) {
        for (mailindex::BoxCounts& box : counts) byName[box.name] = std::move(box);
    }
    return byName;
}

// Clamps a negative count from the index to zero: -3 gives 0, 7 gives 7.
uint64_t Count(int64_t n) { return uint64_t(std::max<int64_t>(n, 0)); }

BoxReply Notice(const BoxRequest& in, std::string_view word) {
    return RedirectTo("FOLDERS", in.user, "&NOTICE=" + std::string(word));
}

BoxReply FolderCommand(const BoxRequest& in, FolderChange change) {
    if (in.request.MethodCode() != bridge::kMethodPost) return {BoxReply::Kind::kPostOnly, {}};
    std::string dirName;
    if (change != FolderChange::kCreate) {
        dirName = in.request.GetParam("BOX");
        // A BOX that is not a single name never reaches the library and reads as "missing".
        if (!IsSingleName(dirName)) return Notice(in, "missing");
    }
    std::string name;
    if (change != FolderChange::kRemove) {
        const std::string typed = in.request.GetParam("NAME");
        // The limit is checked on the Shift-JIS bytes before conversion; a shorter name may still
        // come back from the library as badname.
        if (typed.size() > kMaxTypedName) return Notice(in, "badname");
        name = sjis::ShiftJisToUtf8(typed);
    }
    boxops::FolderError error = boxops::FolderError::kFailed;
    {
        // The lock lives only in this block, so it is released before the redirect is built; one
        // not gained within lockWait answers "busy" with nothing changed.
        UserLock lock(in.userDir, in.lockWait);
        if (!lock.Held()) return Notice(in, "busy");
        switch (change) {
            case FolderChange::kCreate: error = boxops::CreateFolder(in.userDir, name, &dirName); break;
            case FolderChange::kRename: error = boxops::RenameFolder(in.userDir, dirName, name); break;
            case FolderChange::kRemove:
                // Only TOTRASH exactly "1" asks for removal to the trash.
                error = boxops::RemoveFolder(in.userDir, dirName, in.request.GetParam("TOTRASH") == "1");
                break;
        }
    }
    return Notice(in, NoticeOf(error, change));
}

}  // namespace

BoxReply BoxesPane(const BoxRequest& in) {
    RowTemplate page;
    // A template or index that cannot be read gives the default reply, a kFailure.
    if (!ReadUserRowTemplate(in.userDir, kBoxesTemplate, page)) return {};
    const auto index = mailindex::MailIndex::Open(in.userDir);
    std::vector<mailindex::BoxCounts> counts;
    if (!index || !index->Boxes(counts)) return {};
    std::map<std::string, const mailindex::BoxCounts*> byName;
    // The map holds pointers into counts, which is not changed again before the page is rendered.
    for (const mailindex::BoxCounts& box : counts) byName[box.name] = &box;

    std::vector<BoxEntry> boxes;
    std::set<std::string> shown;
    for (const boxops::Folder& folder : boxops::ListFolders(in.userDir)) {
        BoxEntry entry{folder.dirName, 0, 0, folder.displayName};
        if (const auto it = byName.find(folder.dirName); it != byName.end()) {
            entry.total = Count(it->second->total);
            entry.unread = Count(it->second->unread);
        }
        shown.insert(folder.dirName);
        boxes.push_back(std::move(entry));
    }
    // Boxes the installation made by hand stay reachable, under their own names.
    for (const mailindex::BoxCounts& box : counts) {
        // Boxes the index knows but ListFolders does not give follow the folders in index order,
        // with no display name.
        if (!shown.contains(box.name)) boxes.push_back({box.name, Count(box.total), Count(box.unread), {}});
    }
    return {BoxReply::Kind::kPage, RenderBoxesPage(page, in.user, boxes)};
}

BoxReply FoldersPage(const BoxRequest& in) {
    RowTemplate page;
    if (!ReadUserRowTemplate(in.userDir, kFoldersTemplate, page)) return {};
    Values values;
    values["USER"] = UrlAttributeText(in.user);
    values["MAXNAME"] = std::to_string(boxops::kMaxDisplayNameBytes);
    const std::string notice = in.request.GetParam("NOTICE");
    // NOTICE is matched against the fixed words, so only a known outcome sets a field: "notempty"
    // sets N_NOTEMPTY to 1, and any other value sets none.
    for (const std::string_view word : kNotices) {
        if (notice == word) {
            std::string name = "N_" + std::string(word);
            for (char& c : name) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            values[name] = "1";
        }
    }
    const std::map<std::string, mailindex::BoxCounts> counts = CountsByBox(in.userDir);
    std::string rows;
    size_t own = 0;
    for (const boxops::Folder& folder : boxops::ListFolders(in.userDir)) {
        if (folder.builtin) continue;
        ++own;
        // Each row starts from a copy of the page fields, so the row part can use USER, MAXNAME
        // and the notice flag too.
        Values row = values;
        row["BOX"] = HtmlText(folder.dirName);
        row["NAME"] = MailTextForPage(folder.displayName);
        const auto it = counts.find(folder.dirName);
        row["TOTAL"] = std::to_string(it == counts.end() ? 0 : Count(it->second.total));
        rows += FillFields(page.row, row);
    }
    // Set after the rows are filled, so only the head and foot see FOLDERCOUNT.
    values["FOLDERCOUNT"] = std::to_string(own);
    return {BoxReply::Kind::kPage, FillFields(page.head, values) + rows + FillFields(page.foot, values)};
}


BoxReply CreateFolderCommand(const BoxRequest& in) { return FolderCommand(in, FolderChange::kCreate); }
BoxReply RenameFolderCommand(const BoxRequest& in) { return FolderCommand(in, FolderChange::kRename); }
BoxReply RemoveFolderCommand(const BoxRequest& in) { return FolderCommand(in, FolderChange::kRemove); }

}  // namespace kovax::userpages
