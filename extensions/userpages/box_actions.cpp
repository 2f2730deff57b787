/*
 * Carries out the mailbox actions of the user pages: bulk commands on the checked messages of a
 * box, the page that picks a move target for one message, the empty-trash confirmation and
 * command, and the box choices a list view shows. Each command resolves the box with BoxDirName,
 * checks its parameters and takes the user lock only around the change itself. File changes go to
 * boxops and read or flag marks go to the mail index. The answer is a redirect back to the list
 * page carrying a FAILED count or NOTICE=none, which AddBoxChoices reads back when that page is
 * drawn.
 */
#include "extensions/userpages/box_actions.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "boxops/box_ops.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/userpages/box_names.h"
#include "mailindex/mail_index.h"
#include "platform/ascii_text.h"
#include "platform/file_name.h"
#include "platform/html_text.h"

namespace kovax::userpages {

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// Both templates are read from the user's own directory.
constexpr const char* kMoveTemplate = "moveto.htm";
constexpr const char* kEmptyTrashTemplate = "emptytrash.htm";

enum class Action { kDelete, kMove, kRestore, kPurge, kRead, kUnread, kFlag, kUnflag };

// Exact, case-sensitive match; an unknown or missing ACTION gives nullopt and the command fails.
std::optional<Action> ActionOf(std::string_view word) {
    static constexpr std::pair<std::string_view, Action> kWords[] = {
        {"delete", Action::kDelete}, {"move", Action::kMove},     {"restore", Action::kRestore},
        {"purge", Action::kPurge},   {"read", Action::kRead},     {"unread", Action::kUnread},
        {"flag", Action::kFlag},     {"unflag", Action::kUnflag},
    };
    for (const auto& [name, action] : kWords) {
        if (word == name) return action;
    }
    return std::nullopt;
}

// These four move or remove files through boxops; the other four only set index marks.
bool ChangesFiles(Action action) {
    return action == Action::kDelete || action == Action::kMove || action == Action::kRestore ||
           action == Action::kPurge;
}

BoxReply Failure() { return {BoxReply::Kind::kFailure, {}}; }
BoxReply PostOnly() { return {BoxReply::Kind::kPostOnly, {}}; }
BoxReply Page(std::string body) { return {BoxReply::Kind::kPage, std::move(body)}; }

bool IsPost(const BoxRequest& in) { return in.request.MethodCode() == bridge::kMethodPost; }

// `ok` is false when the file cannot be opened or a read fails; an empty file gives empty text
// with `ok` true.
std::string ReadText(const std::string& path, bool& ok) {
    std::ifstream file(path, std::ios::binary);
    ok = bool(file);
    if (!ok) return {};
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ok = !file.bad();
    return text;
}

// Back to the list page of `box` the form came from (its PAGE, SORT, ORDER and
// THREADS, checked), with `rest` after them.
BoxReply BackToList(const BoxRequest& in, const std::string& box, const std::string& rest) {
    // The list page's own parameters, read from this request and checked by ReadListQuery.
    const ListQuery back = ReadListQuery([&](std::string_view name) { return in.request.GetParam(name); });
    // ListUrl writes an attribute: "/x/" + the extension's own part, "&amp;" between.
    std::string target = ListUrl(in.user, box, back).substr(std::string_view("/x/").size());
    ReplaceAll(target, "&amp;", "&");
    return {BoxReply::Kind::kRedirect, target + rest};
}

// 0 gives an empty string and 3 gives "&FAILED=3", so a clean run leaves no FAILED parameter.
std::string FailedPart(size_t failed) { return failed ? "&FAILED=" + std::to_string(failed) : std::string(); }

// The stored name a mark is set on: a page's name stands for its message.
std::string StoredNameOf(std::string_view file) {
    // "a.htm" and "a.HTM" become "a.eml"; "a.eml" and a name with no dot stay as they are.
    const size_t dot = file.rfind('.');
    if (dot != std::string_view::npos && EqualsIgnoreCase(file.substr(dot), ".htm")) {
        return std::string(file.substr(0, dot)) + ".eml";
    }
    return std::string(file);
}

// The marks of `files` in `box`; the number that could not be set.
size_t SetMarks(const std::string& userDir, const std::string& box, const std::vector<std::string>& files,
                Action action) {
    const auto index = mailindex::MailIndex::Open(userDir);
    // When the index cannot be opened, every file counts as failed.
    if (!index) return files.size();
    // read and unread work on the seen flag; flag and unflag work on the flagged flag.
    const mailindex::Flag flag =
        action == Action::kRead || action == Action::kUnread ? mailindex::Flag::kSeen : mailindex::Flag::kFlagged;
    const bool on = action == Action::kRead || action == Action::kFlag;
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const std::string& file : files) names.push_back(StoredNameOf(file));
    const int found = index->SetFlags(box, names, flag, on);
    // A negative result fails all names; otherwise the names not found fail, clamped at zero. With
    // 5 names, found=3 gives 2 failed and found=7 gives 0.
    return found < 0 ? names.size() : names.size() - std::min(names.size(), size_t(found));
}

boxops::Outcome ChangeFiles(const std::string& userDir, const std::string& box, const std::vector<std::string>& files,
                            Action action, const std::string& to) {
    switch (action) {
        case Action::kDelete: return boxops::Delete(userDir, box, files);
        case Action::kMove: return boxops::Move(userDir, box, files, to);
        case Action::kRestore: return boxops::Restore(userDir, files);
        case Action::kPurge: return boxops::Purge(userDir, files);
        // Only the four file actions reach this switch, since BulkCommand checks ChangesFiles
        // first.
        default: return {};
    }
}

// The number in `text` when it is one of at most nine digits; else 0.
uint64_t SmallCount(std::string_view text) {
    // At most nine digits keeps the value far below overflow: "12" gives 12, while "", "1a" and
    // the ten digits "1234567890" all give 0.
    if (text.empty() || text.size() > 9) return 0;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

}  // namespace

std::optional<std::string> BoxDirName(const std::string& userDir, std::string_view box) {
    // Rejects empty and multi-part names before looking at the disk.
    if (box.empty() || !IsSingleName(box) || userDir.empty()) return std::nullopt;
    const std::optional<std::string> dir = FindEntry(userDir, box, EntryKind::kDirectory);
    if (!dir) return std::nullopt;
    // The name of the directory actually found, not the spelling asked for, is what callers use
    // from here on.
    std::string name(LastNameComponent(*dir));
    // Only indexed boxes qualify; the address book is refused even though it is a directory.
    if (!mailindex::IsIndexedBoxName(name) || EqualsIgnoreCase(name, boxops::kAddressBook)) return std::nullopt;
    return name;
}

bool ReadUserRowTemplate(const std::string& userDir, const char* name, RowTemplate& page) {
    bool ok = false;
    const std::string text = ReadText(JoinPath(userDir, name), ok);
    return ok && SplitRowTemplate(text, page);
}

// The user is escaped for a URL; `rest` is appended verbatim and must already be encoded.
BoxReply RedirectTo(std::string_view type, std::string_view user, std::string_view rest) {
    return {BoxReply::Kind::kRedirect,
            "user?TYPE=" + std::string(type) + "&USER=" + UrlAttributeText(user) + std::string(rest)};
}

BoxReply BulkCommand(const BoxRequest& in) {
    // Only POST changes anything; other methods get the post-only reply.
    if (!IsPost(in)) return PostOnly();
    const std::optional<std::string> box = BoxDirName(in.userDir, in.request.GetParam("BOX"));
    const std::optional<Action> action = ActionOf(in.request.GetParam("ACTION"));
    if (!box || !action) return Failure();
    // One more than the limit is asked for, so an oversized list is seen and refused as a whole
    // instead of cut short.
    std::vector<std::string> files = in.request.GetParams("FILE", kMaxBulkFiles + 1);
    if (files.size() > kMaxBulkFiles) return Failure();
    const bool inTrash = *box == boxops::kTrashBox;
    // Restore and purge act only on the trash.
    if ((*action == Action::kRestore || *action == Action::kPurge) && !inTrash) return Failure();
    std::string to;
    if (*action == Action::kMove) {
        // Found as BOX is, so "IN" is the in box too.
        const std::optional<std::string> target = BoxDirName(in.userDir, in.request.GetParam("TO"));
        if (!target || !boxops::IsBox(in.userDir, *target)) return Failure();
        to = *target;
        // Moving into the same box changes nothing and returns before taking the lock.
        if (to == *box) return BackToList(in, *box, {});
    }
    // Mark actions skip this check; they need only the index.
    if (ChangesFiles(*action) && !boxops::IsBox(in.userDir, *box)) return Failure();
    // No checked files redirects with NOTICE=none, which AddBoxChoices turns into noneChecked.
    if (files.empty()) return BackToList(in, *box, "&NOTICE=none");

    // A name that is no single name never reaches the library; it fails alone.
    const auto bad = std::stable_partition(files.begin(), files.end(), [](const std::string& f) {
        return f != "0" && IsSingleName(f);
    });
    size_t failed = size_t(files.end() - bad);
    files.erase(bad, files.end());
    {
        // The lock covers the whole change; if it is not held in time, nothing is changed and the
        // command fails.
        UserLock lock(in.userDir, in.lockWait);
        if (!lock.Held()) return Failure();
        if (ChangesFiles(*action)) {
            failed += ChangeFiles(in.userDir, *box, files, *action, to).failed.size();
        } else {
            failed += SetMarks(in.userDir, *box, files, *action);
        }
    }
    return BackToList(in, *box, FailedPart(failed));
}

BoxReply MoveToPage(const BoxRequest& in) {
    const std::optional<std::string> box = BoxDirName(in.userDir, in.request.GetParam("BOX"));
    const std::string file = in.request.GetParam("FILE");
    if (!box || !IsSingleName(file)) return Failure();
    // The asked name is resolved to a stored message in the box, and the page uses the stored file
    // name from then on.
    const std::optional<std::string> path = StoredMessagePath(JoinPath(in.userDir, *box), file);
    if (!path) return Failure();
    RowTemplate page;
    if (!ReadUserRowTemplate(in.userDir, kMoveTemplate, page)) return Failure();
    const std::string stored(LastNameComponent(*path));

    Values values;
    values["USER"] = UrlAttributeText(in.user);
    values["BOX"] = UrlAttributeText(*box);
    values["BOXNAME"] = HtmlText(*box);
    values["DISPLAYNAME"] = MailTextForPage(boxops::FolderDisplayName(in.userDir, *box));
    values["FILE"] = HtmlText(stored);
    // "m1.eml" gives "m1.htm"; a name with no dot has npos from rfind, so the whole name is kept
    // and ".htm" is appended.
    values["PAGEFILE"] = UrlAttributeText(stored.substr(0, stored.rfind('.')) + ".htm");
    if (const auto index = mailindex::MailIndex::Open(in.userDir)) {
        // SUBJECT is filled only when the index has a row for the message.
        if (const auto row = index->Find(*box, stored)) values["SUBJECT"] = MailTextForPage(row->subject);
    }
    std::string out = FillFields(page.head, values);
    // One row per folder other than the current box; each row starts from the head's values and
    // adds its own TO, NAME and TRASH.
    for (const boxops::Folder& folder : boxops::ListFolders(in.userDir)) {
        if (folder.dirName == *box) continue;
        Values row = values;
        row["TO"] = HtmlText(folder.dirName);
        // A folder with no display name shows its directory name.
        row["NAME"] = MailTextForPage(folder.displayName.empty() ? folder.dirName : folder.displayName);
        row["TRASH"] = folder.dirName == boxops::kTrashBox ? "1" : "0";
        out += FillFields(page.row, row);
    }
    out += FillFields(page.foot, values);
    return Page(std::move(out));
}

BoxReply EmptyTrashCommand(const BoxRequest& in) {
    // A request that is not a POST gets the confirmation page and changes nothing; only a POST
    // empties the trash.
    if (!IsPost(in)) {
        bool ok = false;
        const std::string text = ReadText(JoinPath(in.userDir, kEmptyTrashTemplate), ok);
        if (!ok) return Failure();
        int64_t total = 0;
        if (const auto index = mailindex::MailIndex::Open(in.userDir)) {
            mailindex::ListOptions asked;
            // Only the total is needed, so a page of one row is listed.
            asked.pageSize = 1;
            mailindex::ListResult result;
            if (index->List(boxops::kTrashBox, asked, result)) total = result.total;
        }
        Values values;
        values["USER"] = UrlAttributeText(in.user);
        // The total stays 0 when the index cannot be opened or the listing fails; EMPTY is "1"
        // whenever it is not above zero.
        values["TOTAL"] = std::to_string(std::max<int64_t>(total, 0));
        values["EMPTY"] = total > 0 ? "0" : "1";
        return Page(FillFields(text, values));
    }
    size_t failed = 0;
    {
        UserLock lock(in.userDir, in.lockWait);
        if (!lock.Held()) return Failure();
        failed = boxops::EmptyTrash(in.userDir).failed.size();
    }
    // A default query sends the user to the first page of the trash after emptying it.
    const ListQuery first;
    std::string target = ListUrl(in.user, boxops::kTrashBox, first).substr(std::string_view("/x/").size());
    ReplaceAll(target, "&amp;", "&");
    return {BoxReply::Kind::kRedirect, target + FailedPart(failed)};
}

void AddBoxChoices(const BoxRequest& in, ListView& view) {
    view.displayName = boxops::FolderDisplayName(in.userDir, view.boxName);
    for (const boxops::Folder& folder : boxops::ListFolders(in.userDir)) {
        if (folder.dirName != view.boxName) view.moveTargets.emplace_back(folder.dirName, folder.displayName);
    }
    view.trashDays = boxops::ReadTrashDays(in.userDir);
    // The FAILED count comes from the redirect URL; anything that is not a short number shows as
    // 0.
    view.failed = SmallCount(in.request.GetParam("FAILED"));
    view.noneChecked = in.request.GetParam("NOTICE") == "none";
}

}  // namespace kovax::userpages
