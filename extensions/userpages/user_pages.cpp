#include "extensions/userpages/user_pages.h"

#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdlib.h>
#include <string>
#include <system_error>

#include "bridge/header_block.h"
#include "common/account_file.h"
#include "common/config.h"
#include "common/identities.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "companions/sjis/sjis_to_utf8.h"
#include "extensions/userpages/box_actions.h"
#include "extensions/userpages/box_names.h"
#include "extensions/userpages/file_kind.h"
#include "extensions/userpages/folder_page.h"
#include "extensions/userpages/identity_settings.h"
#include "extensions/userpages/list_page.h"
#include "extensions/userpages/response.h"
#include "extensions/userpages/search_page.h"
#include "extensions/userpages/settings_page.h"
#include "extensions/userpages/smtp_settings.h"
#include "mailindex/mail_index.h"
#include "mailmanager/tessivar.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/file_name.h"
#include "platform/html_text.h"
#include "platform/shift_jis.h"
#include "sender/sent_box.h"

namespace kovax::userpages {

namespace {

// The box the sending program files its copies into.
constexpr std::string_view kOutBoxDirectory = "out";

// A name as a plain ASCII file name for the quoted filename="..." parameter,
// which browsers read in no agreed charset: a double-byte character, any other
// byte outside printable ASCII, quotes and backslashes become "_", and so does
// "%", which some browsers take for the start of an escape there.
std::string AsciiFallbackName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (IsShiftJisLeadByte(c) && i + 1 < name.size()) ++i;
        out += (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '%') ? '_' : char(c);
    }
    return out;
}

// The name a file is downloaded under: its ASCII fallback and, when that is not
// the name itself, the name in UTF-8 beside it.
struct DownloadNames {
    explicit DownloadNames(std::string_view name)
        : fallback(AsciiFallbackName(name)), utf8(fallback == name ? std::string() : sjis::ShiftJisToUtf8(name)) {}
    bridge::DownloadName Get() const { return {fallback, utf8}; }

    std::string fallback;
    std::string utf8;
};

bool IsAddressBook(std::string_view box) { return box == "addressbook" || box == "ADDRESSBOOK"; }

// "0" is how the pages say that there is no file.
std::string FileParam(bridge::HandlerContext& request) {
    std::string file = request.GetParam("FILE");
    return file == "0" ? std::string() : file;
}

// [SENDER] USER_MAY_SET_ADDRESS: whether users choose their own sending
// address; otherwise the administrator sets it. Read on every request.
bool UserMaySetAddress() { return ReadSenderPolicy() == SenderPolicy::kUser; }

int SettingsPage(Response& out, const std::string& dataDir, const std::string& userDir, std::string_view notice) {
    if (!out.HtmlHeader()) return 0;
    const AccountFile account = ReadAccountFile(userDir);
    if (!out.File(JoinPath(userDir, "userheader.htm"))) return out.Failure();
    out.Text(notice);
    out.Text(SettingsFields(account, UserMaySetAddress()));
    out.Text(IdentitySection(userDir, account.Email()));
    if (SmtpLoginWanted()) out.Text(SmtpSettingsFields(userDir));
    if (!out.File(JoinPath(dataDir, "userfooter.htm"))) return out.Failure();
    return out.Done();
}

int SaveSettings(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user,
                 const UserPagesOptions& options) {
    // A change of stored data comes only as a form post.
    if (request.MethodCode() != bridge::kMethodPost) return out.PostOnly();
    const std::string dataDir = config.ReadPath();
    const std::string userDir = UserDirectory(dataDir, user);
    const SettingsForm form = ReadSettingsForm(request, UserMaySetAddress());
    if (const std::string field = RefusedField(form); !field.empty()) {
        return SettingsPage(out, dataDir, userDir,
                            "<p>\r\nNot saved: " + field + " must not hold blanks or control characters.<p>\r\n");
    }
    if (const std::string refused = SmtpLoginWanted() ? RefusedSmtpSettings(request, userDir) : std::string();
        !refused.empty())
        return SettingsPage(out, dataDir, userDir, "<p>\r\nNot saved: " + HtmlText(refused) + ".<p>\r\n");
    std::string refusal;
    {
        UserLock lock(userDir, options.lockWait);
        if (!lock.Held()) return out.Failure();
        AccountFile account = ReadAccountFile(userDir);
        ApplySettingsForm(form, account);
        // All or nothing: an identity that cannot be kept stores nothing of the form.
        const IdentityChange identities = ReadIdentityChange(request, ReadIdentities(userDir), account.Email(),
                                                             ReadSenderPolicy(), ReadSenderGrants(userDir));
        refusal = identities.refusal;
        if (refusal.empty()) {
            if (!WriteAccountFile(userDir, account)) return out.Failure();
            if (identities.list && !WriteIdentities(userDir, *identities.list)) return out.Failure();
        }
    }
    if (!refusal.empty())
        return SettingsPage(out, dataDir, userDir, "<p>\r\nNot saved: " + HtmlText(refusal) + "<p>\r\n");
    if (SmtpLoginWanted() && !SaveSmtpSettings(request, userDir)) return out.Failure();
    return SettingsPage(out, dataDir, userDir, "<p>\r\nSaved.<p>\r\n");
}

int FolderPage(Response& out, SharedConfig& config, const std::string& user) {
    if (!out.HtmlHeader()) return 0;
    const std::string pagesDir = UserDirectory(config.HtmlPath(), user);
    if (!out.File(pagesDir.empty() ? pagesDir : JoinPath(pagesDir, "folders.htm"))) return out.Failure();
    return out.Done();
}

// The box directory a request names; nothing when it names none that exists.
std::optional<std::string> BoxDirectory(const std::string& dataDir, const std::string& user, std::string_view box) {
    return FindEntry(UserDirectory(dataDir, user), box, EntryKind::kDirectory);
}

// The user's link format of summary rows (temp2.htm) for the box named `boxWord`;
// nothing when the user has none.
std::optional<std::string> SummaryLinkFormat(const std::string& userDir, std::string_view boxWord) {
    std::ifstream in(JoinPath(userDir, "temp2.htm"), std::ios::binary);
    if (!in) return std::nullopt;
    std::string format((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::string_view kBoxMarker = "TTTTT";
    if (const size_t at = format.find(kBoxMarker); at != std::string::npos) {
        format.replace(at, kBoxMarker.size(), boxWord);
    }
    return format;
}

// SORT (1 sender, 2 subject, 3 date) and ORDER (0 ascending, 1 descending): the
// box's summary in that order, made in a directory of this request's own, so a
// GET reads the box and changes nothing in it. The directory goes with the
// object; the page sent keeps the file open until it is sent.
class SortedSummary {
public:
    ~SortedSummary() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // False when the request asks for an order there is none of, the user has
    // no link format or no directory can be made.
    bool Make(bridge::HandlerContext& request, const std::string& userDir, const std::string& boxDir) {
        const std::string sort = request.GetParam("SORT");
        const std::string order = request.GetParam("ORDER");
        if (sort != "1" && sort != "2" && sort != "3") return false;
        if (!order.empty() && order != "0" && order != "1") return false;
        // The box word of the links is the box's directory name in capitals, as
        // the box builds write it ("IN" for in).
        std::string boxWord(LastNameComponent(boxDir));
        for (char& c : boxWord) {
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        }
        const std::optional<std::string> link = SummaryLinkFormat(userDir, boxWord);
        if (!link) return false;
        std::string dir = JoinPath(TempDirectory(), "quillet_sort_XXXXXX");
        if (::mkdtemp(dir.data()) == nullptr) return false;
        dir_ = dir;
        const std::string source = boxDir + "/";
        const std::string target = dir_ + "/";
        Tessivar_MakeSortedSummary(source.c_str(), target.c_str(), "*.eml", link->c_str(), sort[0] - '0',
                                   order == "1" ? 1 : 0);
        return true;
    }

    std::string Path() const { return JoinPath(dir_, "summary.htm"); }

private:
    std::string dir_;
};

int SummaryPage(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user,
                const UserPagesOptions& options) {
    const std::string box = request.GetParam("BOX");
    if (box.empty() || IsAddressBook(box) || !IsSingleName(box)) return out.Failure();
    const std::string dataDir = config.ReadPath();
    const std::optional<std::string> boxDir = BoxDirectory(dataDir, user, box);
    const std::string userDir = UserDirectory(dataDir, user);
    // Copies the sending program could not file wait for whoever holds the
    // user's lock next: the out box shown is the one with them in it. When the
    // lock stays busy they wait on, and the box is shown as it is.
    if (boxDir && *boxDir == JoinPath(userDir, kOutBoxDirectory)) {
        sender::FilePendingCopies(userDir, options.pendingFilingWait);
    }
    SortedSummary sorted;
    const bool sorting = boxDir && !request.GetParam("SORT").empty();
    if (sorting && !sorted.Make(request, userDir, *boxDir)) return out.Failure();
    if (!out.HtmlHeader()) return 0;
    if (!boxDir || !out.File(sorting ? sorted.Path() : JoinPath(*boxDir, "summary.htm"))) return out.NoData();
    return out.Done();
}

// An attachment file of a box: never one of the files the system keeps there
// (messages, pages, summary, counter, locks, hidden records), nor anything of
// the address book.
int Attachment(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user) {
    const std::string box = request.GetParam("BOX");
    const std::string file = FileParam(request);
    if (box.empty() || file.empty() || !IsSingleName(box) || !IsSingleName(file)) return out.Failure();
    const std::string dataDir = config.ReadPath();
    const std::optional<std::string> boxDir = BoxDirectory(dataDir, user, box);
    if (!boxDir || EqualsIgnoreCase(LastNameComponent(*boxDir), "addressbook")) return out.Failure();
    const std::optional<std::string> path = FindEntry(*boxDir, file, EntryKind::kFile);
    if (!path || IsBoxOwnFile(*boxDir, LastNameComponent(*path))) return out.Failure();

    const std::string_view name = LastNameComponent(*path);
    const FileKind kind = KindOfFile(name, *path);
    const DownloadNames names(name);
    bridge::HeaderBlock header;
    header.ContentType(std::string(ContentTypeOf(kind)) + "; name=\"" + names.fallback + "\"");
    header.ContentDisposition(ShownInline(kind) ? "inline" : "attachment", names.Get());
    if (!out.Header(std::move(header), /*withHtmlType=*/false)) return out.Failure();
    if (!out.File(*path)) return out.Failure();
    return out.Done();
}

// A stored message itself, for the user to keep: FILE is STEM.eml, found as
// MESSAGE finds STEM.htm. Always a download of no type a browser shows, so no
// mail's bytes are ever read as a page of this site.
int MessageSource(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user) {
    const std::string box = request.GetParam("BOX");
    const std::string file = FileParam(request);
    if (box.empty() || file.empty() || !IsSingleName(box) || !IsSingleName(file)) return out.Failure();
    const std::optional<std::string> boxDir = BoxDirectory(config.ReadPath(), user, box);
    if (!boxDir || EqualsIgnoreCase(LastNameComponent(*boxDir), "addressbook")) return out.Failure();
    const std::optional<std::string> path = StoredMessagePath(*boxDir, file);
    if (!path) return out.Failure();

    const DownloadNames names(LastNameComponent(*path));
    bridge::HeaderBlock header;
    header.ContentType("application/octet-stream");
    header.ContentDisposition("attachment", names.Get());
    if (!out.Header(std::move(header), /*withHtmlType=*/false)) return out.Failure();
    if (!out.File(*path)) return out.Failure();
    return out.Done();
}

// A message page: only one the box build wrote for a message stored in the box.
// Without FILE there is none to show.
void MarkSeen(const std::string& userDir, const std::string& boxDir, const std::string& pagePath,
              const UserPagesOptions& options);

int MessagePage(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user,
                const UserPagesOptions& options) {
    if (!out.HtmlHeader()) return 0;
    const std::string box = request.GetParam("BOX");
    const std::string file = FileParam(request);
    if (box.empty() || IsAddressBook(box) || !IsSingleName(box)) return out.Failure();
    if (!file.empty() && !IsSingleName(file)) return out.Failure();
    if (file.empty()) return out.NoData();
    const std::string dataDir = config.ReadPath();
    const std::optional<std::string> boxDir = BoxDirectory(dataDir, user, box);
    const std::optional<std::string> page = boxDir ? MessagePagePath(*boxDir, file) : std::nullopt;
    if (!page || !out.File(*page)) return out.Failure();
    MarkSeen(UserDirectory(dataDir, user), *boxDir, *page, options);
    return out.Done();
}

// The templates of the list pages, in the user directory.
constexpr const char* kListTemplate = "list.htm";

bool ReadRowTemplate(const std::string& path, RowTemplate& page) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && SplitRowTemplate(text, page);
}

// The index's name of the box a request's BOX names: its directory's name as
// on disk, found as the other commands find it; nothing for a name that is no
// box of the index (the address book, a reserved or dotted name, none there).
std::optional<std::string> IndexedBox(const std::string& dataDir, const std::string& user, std::string_view box) {
    if (box.empty() || IsAddressBook(box) || !IsSingleName(box)) return std::nullopt;
    const std::optional<std::string> dir = BoxDirectory(dataDir, user, box);
    if (!dir) return std::nullopt;
    std::string name(LastNameComponent(*dir));
    if (!mailindex::IsIndexedBoxName(name)) return std::nullopt;
    return name;
}

// The stored message a message page shows: its name with ".eml".
std::string StoredNameOfPage(std::string_view pagePath) {
    std::string name(LastNameComponent(pagePath));
    name.resize(name.rfind('.'));
    return name + ".eml";
}

int64_t Now(const UserPagesOptions& options) { return options.now ? options.now() : int64_t(std::time(nullptr)); }

mailindex::SortKey IndexSort(ListSort sort) {
    switch (sort) {
        case ListSort::kDate: return mailindex::SortKey::kDate;
        case ListSort::kFrom: return mailindex::SortKey::kFrom;
        case ListSort::kSubject: return mailindex::SortKey::kSubject;
        case ListSort::kSize: return mailindex::SortKey::kSize;
    }
    return mailindex::SortKey::kDate;
}

// The one change a reading request makes, as in every mail client. It never
// keeps the page from being shown: when the lock or the index is not to be
// had, the message stays unread.
void MarkSeen(const std::string& userDir, const std::string& boxDir, const std::string& pagePath,
              const UserPagesOptions& options) {
    const std::string box(LastNameComponent(boxDir));
    if (!mailindex::IsIndexedBoxName(box)) return;
    UserLock lock(userDir, options.markSeenWait);
    if (!lock.Held()) return;
    if (const auto index = mailindex::MailIndex::Open(userDir)) index->MarkSeen(box, StoredNameOfPage(pagePath));
}

// A page of a box through the index. Parameters that make no sense give the
// first page, newest first; a page past the end gives the last page.
int ListPage(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user,
             const UserPagesOptions& options) {
    if (!out.HtmlHeader()) return 0;
    const std::string dataDir = config.ReadPath();
    const std::string userDir = UserDirectory(dataDir, user);
    const std::optional<std::string> box = IndexedBox(dataDir, user, request.GetParam("BOX"));
    if (!box) return out.NoData();
    RowTemplate page;
    if (!ReadRowTemplate(JoinPath(userDir, kListTemplate), page)) return out.Failure();
    const ListQuery query = ReadListQuery([&](std::string_view name) { return request.GetParam(name); });
    const ListSettings settings = ReadListSettings(userDir);
    const auto index = mailindex::MailIndex::Open(userDir);
    if (!index) return out.Failure();
    mailindex::ListOptions asked;
    asked.page = int(std::min<uint64_t>(query.page, INT_MAX));
    asked.pageSize = settings.pageSize;
    asked.sort = IndexSort(query.sort);
    asked.descending = !query.ascending;
    asked.threads = query.threads;
    mailindex::ListResult result;
    if (!index->List(*box, asked, result)) return out.Failure();

    ListView view;
    view.user = user;
    view.boxName = *box;
    view.query = query;
    view.query.page = uint64_t(std::max(result.page, 1));
    view.pageCount = uint64_t(std::max(result.pages, 1));
    view.total = uint64_t(std::max<int64_t>(result.total, 0));
    view.unread = uint64_t(std::max<int64_t>(result.unread, 0));
    view.rows.reserve(result.rows.size());
    for (mailindex::MessageRow& row : result.rows) view.rows.push_back(RowOf(std::move(row)));
    view.utcOffsetMinutes = settings.utcOffsetMinutes;
    view.pageSize = settings.pageSize;
    view.nowUtc = Now(options);
    AddBoxChoices({request, user, userDir, options.lockWait}, view);
    out.Text(RenderListPage(page, view));
    return out.Done();
}

// The way back to the list page a form came from: relative, so the browser
// comes back with a GET; only checked values go into it.
int BackToList(bridge::HandlerContext& request, Response& out, const std::string& user, std::string_view box) {
    const ListQuery back = ReadListQuery([&](std::string_view name) { return request.GetParam(name); });
    std::string target = ListUrl(user, box, back).substr(std::string_view("/x/").size());
    ReplaceAll(target, "&amp;", "&");
    if (!request.DiscardOutput()) return 0;
    out.Text(target);
    request.SetResult(bridge::kResultRedirect);
    return 1;
}

// LISTSETTINGS: the rows per page and the time zone of the lists, from the
// form at the foot of a list page. Values out of bounds change nothing.
int SaveListSettings(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user,
                     const UserPagesOptions& options) {
    if (request.MethodCode() != bridge::kMethodPost) return out.PostOnly();
    const std::string dataDir = config.ReadPath();
    const std::string userDir = UserDirectory(dataDir, user);
    const std::optional<std::string> box = IndexedBox(dataDir, user, request.GetParam("BOX"));
    if (!box) return out.Failure();
    {
        UserLock lock(userDir, options.lockWait);
        if (!lock.Held()) return out.Failure();
        // Read under the lock: the settings of the file that are not in the form stay.
        ListSettings settings = ReadListSettings(userDir);
        if (!ParseListSettings(request.GetParam("PAGESIZE"), request.GetParam("TIMEZONE"),
                               request.GetParam("TRASHDAYS"), settings) ||
            !WriteListSettings(userDir, settings)) {
            return out.Failure();
        }
    }
    return BackToList(request, out, user, *box);
}

// MARKUNREAD, FLAG and UNFLAG of the message whose page FILE names, then back
// to the list page the request came from (its PAGE, SORT, ORDER, THREADS).
int MarkMessage(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user,
                mailindex::Flag flag, bool on, const UserPagesOptions& options) {
    if (request.MethodCode() != bridge::kMethodPost) return out.PostOnly();
    const std::string dataDir = config.ReadPath();
    const std::string userDir = UserDirectory(dataDir, user);
    const std::optional<std::string> box = IndexedBox(dataDir, user, request.GetParam("BOX"));
    const std::string file = FileParam(request);
    if (!box || file.empty() || !IsSingleName(file)) return out.Failure();
    const std::optional<std::string> page = MessagePagePath(JoinPath(userDir, *box), file);
    if (!page) return out.Failure();
    {
        UserLock lock(userDir, options.lockWait);
        if (!lock.Held()) return out.Failure();
        const auto index = mailindex::MailIndex::Open(userDir);
        if (!index || !index->SetFlag(*box, StoredNameOfPage(*page), flag, on)) return out.Failure();
    }
    return BackToList(request, out, user, *box);
}

// The answer of a box or folder command as the response.
int Answer(bridge::HandlerContext& request, Response& out, const BoxReply& reply) {
    switch (reply.kind) {
        case BoxReply::Kind::kPage:
            if (!out.HtmlHeader()) return 0;
            out.Text(reply.text);
            return out.Done();
        case BoxReply::Kind::kRedirect:
            if (!request.DiscardOutput()) return 0;
            out.Text(reply.text);
            request.SetResult(bridge::kResultRedirect);
            return 1;
        case BoxReply::Kind::kPostOnly: return out.PostOnly();
        case BoxReply::Kind::kFailure: break;
    }
    return out.Failure();
}

int BoxCommand(bridge::HandlerContext& request, Response& out, SharedConfig& config, const std::string& user,
               const UserPagesOptions& options, BoxReply (*command)(const BoxRequest&)) {
    return Answer(request, out, command({request, user, UserDirectory(config.ReadPath(), user), options.lockWait}));
}

}  // namespace

int HandleUserPages(bridge::HandlerContext& request, int32_t& headerLength, SharedConfig& config,
                    const UserPagesOptions& options) {
    Response out(request, headerLength, config);
    const std::string type = request.GetParam("TYPE");
    const std::string user = request.GetParam("USER");
    const int method = request.MethodCode();
    if ((method != bridge::kMethodPost && method != bridge::kMethodGet) || type.empty() || user.empty()) {
        return out.Failure();
    }
    if (type == "USER") {
        const std::string dataDir = config.Path();
        return SettingsPage(out, dataDir, UserDirectory(dataDir, user), {});
    }
    if (type == "SAVEUSER") return SaveSettings(request, out, config, user, options);
    if (type == "FOLDER") return FolderPage(out, config, user);
    if (type == "SUMMARY") return SummaryPage(request, out, config, user, options);
    if (type == "SHOWATTACH") return Attachment(request, out, config, user);
    if (type == "MESSAGE") return MessagePage(request, out, config, user, options);
    if (type == "LIST") return ListPage(request, out, config, user, options);
    if (type == "BOXES") return BoxCommand(request, out, config, user, options, BoxesPane);
    if (type == "BULK") return BoxCommand(request, out, config, user, options, BulkCommand);
    if (type == "MOVETO") return BoxCommand(request, out, config, user, options, MoveToPage);
    if (type == "EMPTYTRASH") return BoxCommand(request, out, config, user, options, EmptyTrashCommand);
    if (type == "FOLDERS") return BoxCommand(request, out, config, user, options, FoldersPage);
    if (type == "FOLDERCREATE") return BoxCommand(request, out, config, user, options, CreateFolderCommand);
    if (type == "FOLDERRENAME") return BoxCommand(request, out, config, user, options, RenameFolderCommand);
    if (type == "FOLDERREMOVE") return BoxCommand(request, out, config, user, options, RemoveFolderCommand);
    if (type == "MARKUNREAD") return MarkMessage(request, out, config, user, mailindex::Flag::kSeen, false, options);
    if (type == "FLAG") return MarkMessage(request, out, config, user, mailindex::Flag::kFlagged, true, options);
    if (type == "UNFLAG") return MarkMessage(request, out, config, user, mailindex::Flag::kFlagged, false, options);
    if (type == "LISTSETTINGS") return SaveListSettings(request, out, config, user, options);
    if (type == "SOURCE") return MessageSource(request, out, config, user);
    if (type == "SEARCH") return SearchCommand(request, headerLength, config, user, options);
    return out.Failure();
}

}  // namespace kovax::userpages
