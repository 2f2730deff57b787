// The address book extension's requests: entries created, changed and deleted,
// the choice lists, the compose form filled with the chosen recipients (and
// groups), contacts files imported and the book exported, and the groups.
// Every answer is a page or a download; what a request, an entry or an
// imported file holds is escaped into it.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/handler.h"
#include "bridge/header_block.h"
#include "common/config.h"
#include "common/counter_file.h"
#include "common/identities.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/addressbook/book_export.h"
#include "extensions/addressbook/book_handler.h"
#include "extensions/addressbook/book_import.h"
#include "extensions/addressbook/compose_form.h"
#include "extensions/addressbook/entry_store.h"
#include "extensions/addressbook/groups.h"
#include "extensions/addressbook/side_record.h"
#include "extensions/addressbook/text_encoding.h"
#include "platform/html_text.h"

namespace kovax::addressbook {

namespace {

using bridge::HandlerContext;
using bridge::kMaxWriteText;

// The places one request works in; empty where the configuration gives none.
struct BookPaths {
    std::string data;     // PATH: shared templates
    std::string user;     // the user directory: the user's templates
    std::string book;     // the address book directory
    std::string compose;  // the user's page directory, holding compose.htm
};

// Each path is empty when what it comes from is missing. No user directory leaves `book` empty
// too, and an empty HTMLPATH leaves `compose` empty. The compose directory is HTMLPATH/USER/
// followed by the HexName of the user.
BookPaths PathsFor(const std::string& user) {
    BookPaths paths;
    paths.data = ReadConfig("PATH");
    paths.user = UserDirectory(paths.data, user);
    if (!paths.user.empty()) paths.book = JoinPath(paths.user, "addressbook");
    const std::string html = ReadConfig("HTMLPATH");
    if (!html.empty()) paths.compose = JoinPath(JoinPath(html, "USER"), HexName(user));
    return paths;
}

// Writes the text/html header when constructed and sets kResultSend when destroyed. Each handler
// therefore does its work first, builds one Page, and has the result set on whatever return path
// leaves the Page's scope.
class Page final : public ByteSink {
public:
    Page(HandlerContext& request, int32_t& headerLength) : request_(request) {
        bridge::HeaderBlock header;
        header.ContentType("text/html");
        header.Finish(request_, headerLength);
    }
    ~Page() { request_.SetResult(bridge::kResultSend); }

    // WriteText takes NUL-terminated pieces below its limit; a NUL byte in
    // `text` cannot pass and is dropped.
    void Put(std::string_view text) override {
        // Pieces are cut to half of kMaxWriteText. For example, "ab", NUL, "cd" goes out as "ab"
        // then "cd", the NUL skipped.
        constexpr size_t kPiece = kMaxWriteText / 2;
        while (!text.empty()) {
            // The piece ends at whichever comes first: the next NUL, the piece limit or the end of
            // the text. npos from find counts as no NUL.
            const size_t length = std::min({text.find('\0'), kPiece, text.size()});
            // Copying into a std::string gives WriteText the terminator a string_view lacks.
            request_.WriteText(std::string(text.substr(0, length)).c_str());
            text.remove_prefix(length);
            // Drops the NUL that ended the piece, so the next piece starts after it and the loop
            // always advances.
            if (!text.empty() && text.front() == '\0') text.remove_prefix(1);
        }
    }

    // A missing template leaves its part of the page empty.
    void Template(const std::string& dir, std::string_view name) {
        // An empty directory writes nothing; otherwise the file under `dir` is handed to
        // WriteFileToOutput.
        if (!dir.empty()) request_.WriteFileToOutput(JoinPath(dir, name));
    }

    // `text` is Shift-JIS and goes through HtmlText before reaching the page.
    void Escaped(std::string_view text) { Put(HtmlText(text)); }
    // Text of the page's own, written here in UTF-8.
    void Ja(std::string_view utf8) { Put(Utf8ToSjis(utf8)); }
    // Text from a file being imported (UTF-8), escaped.
    void EscapedUtf8(std::string_view utf8) { Escaped(Utf8ToSjis(utf8)); }

private:
    HandlerContext& request_;
};

// The temporary Page writes the header, writes failed.htm from the shared directory, and sets the
// result when the statement ends.
void FailurePage(HandlerContext& request, int32_t& headerLength, const std::string& dataDir) {
    Page(request, headerLength).Template(dataDir, "failed.htm");
}

// An entry name is only ever a file name through HexName, so it cannot leave the
// book; a control character would still break the pages that show it.
bool IsShowableName(std::string_view name) {
    // Rejects bytes below 0x20 and 0x7F. Bytes from 0x80 up pass, so names with double-byte
    // characters are accepted.
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Stores the entry only when the name is present and showable and an e-mail address is given. The
// existence check, the entry write and the side-record write all run under the user's lock. A
// missing name, no lock or a failed write all lead to adfailed.htm.
void Create(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const BookOptions& options) {
    AddressEntry entry;
    // Every field is read from its layout's request parameter, so an absent parameter stores an
    // empty field.
    for (const FieldLayout& layout : kEntryFields) {
        entry.Set(layout.field, request.GetParam(layout.parameter));
    }
    const std::string name = request.GetParam("NAME");
    // The edit form marks itself: a bare CREATE leaves the side record alone.
    const bool fromEditForm = !request.GetParam("EXTRA").empty();
    bool stored = false;
    if (!name.empty() && IsShowableName(name) && !entry.Get(EntryField::Email).empty()) {
        const UserLock lock(paths.user, options.lockWait);
        // `existed` must be measured before WriteEntry, which makes the entry exist.
        const bool existed = lock.Held() && EntryExists(paths.book, name);
        stored = lock.Held() && WriteEntry(paths.book, name, entry);
        if (stored) {
            // A record left by an entry of this name that is gone is not this entry's.
            SideRecord side = existed ? ReadSideRecord(paths.book, name) : SideRecord{};
            if (fromEditForm) {
                const std::string reading = request.GetParam("READING");
                // The reading is cut to the length SjisCutLength gives for kMaxReadingBytes before
                // it is stored.
                side.reading = reading.substr(0, SjisCutLength(reading, kMaxReadingBytes));
            }
            // A new entry always gets a record written, even an empty one, replacing any record a
            // deleted entry of that name left. An existing entry's record is rewritten only from
            // the edit form.
            if (!existed || fromEditForm) WriteSideRecord(paths.book, name, side);
            // The user's total is recomputed after every stored change while the lock is still
            // held.
            RecomputeUserTotal(paths.user);
        }
    }
    Page(request, headerLength).Template(paths.user, stored ? "adok.htm" : "adfailed.htm");
}

// A missing name or no lock gives the shared failure page. Otherwise the entry is deleted, its
// name is removed from every group, and adok.htm follows.
void Delete(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const BookOptions& options) {
    const std::string name = request.GetParam("NAME");
    if (name.empty()) return FailurePage(request, headerLength, paths.data);
    {
        const UserLock lock(paths.user, options.lockWait);
        if (!lock.Held()) return FailurePage(request, headerLength, paths.data);
        DeleteEntry(paths.book, name);
        std::vector<Group> groups = ReadGroups(paths.book);
        // The groups file is rewritten only when RemoveMember reports that some group held the
        // name.
        if (RemoveMember(groups, name)) WriteGroups(paths.book, groups);
        RecomputeUserTotal(paths.user);
    }
    Page(request, headerLength).Template(paths.user, "adok.htm");
}

// The user name carried on to the next request, then `tail`.
void HiddenUser(Page& page, const std::string& user, std::string_view tail) {
    // Opens the hidden USER field's value attribute. `tail` must close the quote and the tag.
    page.Put("<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"");
    page.Escaped(user);
    page.Put(tail);
}

// The edit form of one entry; a missing entry shows empty fields.
void EditForm(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user) {
    // The six single-line fields of the form. Their parameter names come from LayoutOf, so the
    // posted form fills the same parameters Create reads.
    static constexpr struct {
        EntryField field;
        const char* label;
    } kTextFields[] = {{EntryField::Email, "Email"}, {EntryField::Company, "Company"},
                       {EntryField::Title, "Title"}, {EntryField::Department, "Department"},
                       {EntryField::Tel, "Phone"},   {EntryField::Fax, "Fax"}};

    const std::string name = request.GetParam("NAME");
    if (name.empty()) return FailurePage(request, headerLength, paths.data);
    // A missing entry reads as empty fields, so the form still shows for a new name.
    const AddressEntry entry = ReadEntry(paths.book, name);
    Page page(request, headerLength);
    page.Template(paths.user, "bookchgheader.htm");
    page.Put("<H3>Name=");
    page.Escaped(name);
    page.Put("<BR></H3>\r\n");
    HiddenUser(page, user, "\"><BR>\r\n");
    page.Put("<INPUT TYPE=\"HIDDEN\" NAME=\"NAME\" SIZE=0 VALUE=\"");
    page.Escaped(name);
    page.Put("\"><BR>\r\n");
    for (const auto& text : kTextFields) {
        page.Put(std::string("<p>\r\n") + text.label + "<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"" +
                   LayoutOf(text.field).parameter + "\" SIZE=60 VALUE=\"");
        page.Escaped(entry.Get(text.field));
        page.Put("\"><BR>\r\n");
    }
    page.Put("<p>\r\nAddress<br>\r\n<TEXTAREA NAME=\"ADDRESS\" ROWS=5 COLS=58>");
    page.Escaped(entry.Get(EntryField::Address));
    page.Put("</TEXTAREA><BR>\r\n");
    // The reading comes from the side record and is posted back as READING.
    page.Ja("<p>\r\nよみがな<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"READING\" SIZE=60 VALUE=\"");
    page.Escaped(ReadSideRecord(paths.book, name).reading);
    // EXTRA=1 marks the post as coming from this form, so Create rewrites the side record's
    // reading.
    page.Put("\"><BR>\r\n<INPUT TYPE=\"HIDDEN\" NAME=\"EXTRA\" VALUE=\"1\">\r\n");
    // The header comes from the user's directory, but the footer comes from the shared one.
    page.Template(paths.data, "bookchgfooter.htm");
}

// The edit and delete choice lists.
void ChoiceList(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user,
                bool forDelete) {
    // SEARCH is turned into a pattern by EntryPattern. ListEntries writes matching entries as
    // options between the header template and the closing </SELECT>.
    Page page(request, headerLength);
    page.Template(paths.user, forDelete ? "bookdelheader.htm" : "bookrdheader.htm");
    ListEntries(paths.book, EntryPattern(request.GetParam("SEARCH")), ListStyle::Option, page);
    page.Put("</SELECT>\r\n");
    HiddenUser(page, user, "\">\r\n");
    page.Template(paths.user, forDelete ? "bookdelfooter.htm" : "bookrdfooter.htm");
}

// The groups as check boxes above the recipient rows: a ticked group sends all
// its addresses to To.
void GroupChoice(Page& page, const std::vector<Group>& groups) {
    // No groups means no paragraph at all. Boxes are named GROUP1, GROUP2 and so on, with the
    // group's name as value, which is what AddGroupChoice reads back.
    if (groups.empty()) return;
    page.Ja("<p class=\"groups\">グループ (To に追加):\r\n");
    for (size_t i = 0; i < groups.size(); ++i) {
        page.Put("<label><INPUT TYPE=\"CHECKBOX\" NAME=\"" + RowParameter("GROUP", i + 1) + "\" VALUE=\"");
        page.Escaped(groups[i].name);
        page.Put("\">");
        page.Escaped(groups[i].name);
        page.Put("</label>\r\n");
    }
    page.Put("</p>\r\n");
}

// Reads GROUP1 to GROUP<kMaxGroups> and appends each named group's members as To addresses.
// Unknown group names and members without an address are skipped. An address already chosen as To
// or as any kind other than Cc is not repeated, but one chosen only as Cc is added again as To.
void AddGroupChoice(HandlerContext& request, const BookPaths& paths, std::vector<ChosenAddress>& choice) {
    std::vector<std::string> chosenGroups;
    for (size_t n = 1; n <= kMaxGroups; ++n) {
        std::string name = request.GetParam(RowParameter("GROUP", n));
        if (!name.empty()) chosenGroups.push_back(std::move(name));
    }
    if (chosenGroups.empty()) return;
    const std::vector<Group> groups = ReadGroups(paths.book);
    for (const std::string& name : chosenGroups) {
        const Group* group = FindGroup(groups, name);
        if (group == nullptr) continue;
        for (const std::string& member : group->members) {
            // return rather than break: once kMaxChosenAddresses is reached, the remaining groups
            // are skipped too.
            if (choice.size() >= kMaxChosenAddresses) return;
            // The member's address is read from the book now, so an entry changed since grouping
            // sends to its current address.
            const std::string email = ReadEntry(paths.book, member).Get(EntryField::Email);
            if (email.empty()) continue;
            const bool already = std::any_of(choice.begin(), choice.end(), [&](const ChosenAddress& c) {
                return c.address == email && c.kind != RecipientKind::Cc;
            });
            if (!already) choice.push_back({email, RecipientKind::To});
        }
    }
}

// The group boxes come before the entry list, so ticked groups and chosen rows arrive in the same
// post.
void RecipientList(HandlerContext& request, int32_t& headerLength, const BookPaths& paths,
                   const std::string& user) {
    Page page(request, headerLength);
    page.Template(paths.user, "booksndheader.htm");
    GroupChoice(page, ReadGroups(paths.book));
    ListEntries(paths.book, EntryPattern(request.GetParam("SEARCH")), ListStyle::Recipient, page);
    page.Put("<p>\r\n");
    HiddenUser(page, user, "\"><BR>\r\n");
    page.Template(paths.data, "booksndfooter.htm");
}

void ComposeForm(HandlerContext& request, int32_t& headerLength, const BookPaths& paths) {
    // The chosen rows are read through the lambda from the request's parameters. Group members are
    // appended after them.
    std::vector<ChosenAddress> choice = ReadChoice([&](const std::string& name) { return request.GetParam(name); });
    AddGroupChoice(request, paths, choice);
    // The header is written before the template is read, so a missing compose directory or
    // compose.htm gives an empty page that is still sent.
    Page page(request, headerLength);
    if (paths.compose.empty()) return;
    std::ifstream in(JoinPath(paths.compose, "compose.htm"), std::ios::binary);
    if (!in) return;
    const std::string tmpl{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The identity select is filled in first, and the result then receives the recipients as it is
    // written to the page.
    FillComposeTemplate(FillIdentitySelect(tmpl, IdentityOptionsOf(paths.user, kOwnIdentity)), choice, page);
}

// ---- Import and export -----------------------------------------------------

// The pages below share one frame: the user's tool header and the shared footer.
void ToolFooter(Page& page, const BookPaths& paths) { page.Template(paths.data, "booktoolfooter.htm"); }

// A multipart post with TYPE=IMPORT. The user travels in the hidden field between the two fixed
// parts.
void ImportForm(Page& page, const std::string& user) {
    page.Ja("<h2>連絡先の読み込み</h2>\r\n"
            "<p class=\"muted\">vCard (.vcf) または CSV (Google、Outlook、Thunderbird、Excel) のファイルを選んでください。"
            "文字コードは自動で判別します。5 MB、10,000 件まで。追加する前に確認の画面が出ます。</p>\r\n"
            "<form method=\"post\" action=\"/x/book\" enctype=\"multipart/form-data\">\r\n"
            "<INPUT TYPE=\"HIDDEN\" NAME=\"TYPE\" VALUE=\"IMPORT\">\r\n");
    HiddenUser(page, user, "\">\r\n");
    page.Ja("<INPUT TYPE=\"FILE\" NAME=\"FILE\" required>\r\n"
            "<button class=\"primary\" type=\"submit\">確認へ進む</button>\r\n</form>\r\n");
}

// Each link is a GET to EXPORT with the user URL-encoded by UrlAttributeText; "&amp;" is the
// attribute form of "&". EXPORT is not in the post-only list, so these links reach it.
void ExportLinks(Page& page, const std::string& user) {
    static constexpr struct {
        const char* format;
        const char* label;
    } kLinks[] = {{"VCARD", "vCard 3.0 (UTF-8)"},
                  {"CSV", "CSV (Shift_JIS、Excel 向け)"},
                  {"CSVUTF8", "CSV (UTF-8、BOM 付き)"}};
    page.Ja("<h2>書き出し</h2>\r\n<ul>\r\n");
    for (const auto& link : kLinks) {
        page.Put(std::string("<li><a href=\"/x/book?TYPE=EXPORT&amp;USER="));
        page.Put(UrlAttributeText(user));
        page.Put(std::string("&amp;FORMAT=") + link.format + "\">");
        // The labels are UTF-8 literals, converted like the rest of the page's own text.
        page.Ja(link.label);
        page.Put("</a>\r\n");
    }
    page.Put("</ul>\r\n");
}

void ImportPage(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user) {
    Page page(request, headerLength);
    page.Template(paths.user, "booktoolheader.htm");
    ImportForm(page, user);
    ExportLinks(page, user);
    ToolFooter(page, paths);
}

// `cls` is written into the attribute unescaped, so callers pass only the fixed names "ok" and
// "error".
void Notice(Page& page, std::string_view cls, std::string_view utf8) {
    page.Put("<p class=\"notice " + std::string(cls) + "\">");
    page.Ja(utf8);
    page.Put("</p>\r\n");
}

// Returns UTF-8 literals that the caller converts through Ja. An unlisted value gives an empty
// reason.
const char* ProblemText(ProblemKind kind) {
    switch (kind) {
        case ProblemKind::kOutsideCard: return "BEGIN:VCARD と END:VCARD の外にある行です";
        case ProblemKind::kNoColon: return "「:」がなく、項目として読めません";
        case ProblemKind::kUnclosedCard: return "END:VCARD がなく、この連絡先は途中で切れています";
        case ProblemKind::kUnclosedQuote: return "「\"」が閉じられないまま、ファイルが終わっています";
        case ProblemKind::kNoHeader: return "見出しの行に、名前やメールアドレスの列が見つかりません";
    }
    return "";
}

const char* SkipText(SkipReason reason) {
    switch (reason) {
        case SkipReason::kInBook: return "同じメールアドレスがアドレス帳にあります";
        case SkipReason::kTwiceInFile: return "同じメールアドレスがファイルの前の方にあります";
        case SkipReason::kNoAddress: return "メールアドレスがありません";
        case SkipReason::kAddressTooLong: return "メールアドレスが 49 文字を超えるか、使えない文字を含みます";
    }
    return "";
}

// For Shift-JIS text, as held by planned entries. Texts taken straight from the file go through
// ReasonRow instead.
void Cell(Page& page, std::string_view sjis) {
    page.Put("<td>");
    page.Escaped(sjis);
    page.Put("</td>");
}

// A row of the preview for what is not added: the line, the texts it showed
// (UTF-8) and why.
void ReasonRow(Page& page, size_t line, std::initializer_list<std::string_view> texts, std::string_view reason) {
    page.Put("<tr>");
    // The line number is plain ASCII, so it goes through Cell. The other texts are UTF-8 from the
    // file and go through EscapedUtf8.
    Cell(page, std::to_string(line));
    for (std::string_view text : texts) {
        page.Put("<td>");
        page.EscapedUtf8(text);
        page.Put("</td>");
    }
    page.Put("<td>");
    page.Ja(reason);
    page.Put("</td></tr>\r\n");
}

// Up to three tables: entries to add, contacts skipped, and lines that could not be read. A table
// appears only when it has rows.
void PreviewTables(Page& page, const ImportPlan& plan) {
    if (!plan.added.empty()) {
        page.Ja("<h3>追加する連絡先</h3>\r\n<table>\r\n<tr><th>行</th><th>名前</th><th>よみがな</th>"
                "<th>メールアドレス</th><th>注意</th></tr>\r\n");
        for (const PlannedEntry& e : plan.added) {
            page.Put("<tr>");
            Cell(page, std::to_string(e.line));
            Cell(page, e.name);
            Cell(page, e.side.reading);
            Cell(page, e.entry.Get(EntryField::Email));
            page.Put("<td>");
            for (size_t i = 0; i < e.notes.size(); ++i) {
                if (i > 0) page.Put("<br>");
                // Notes are UTF-8 and are joined with <br> within one cell.
                page.EscapedUtf8(e.notes[i]);
            }
            page.Put("</td></tr>\r\n");
        }
        page.Put("</table>\r\n");
    }
    if (!plan.skipped.empty()) {
        page.Ja("<h3>追加しない連絡先</h3>\r\n<table>\r\n<tr><th>行</th><th>名前</th><th>メールアドレス</th>"
                "<th>理由</th></tr>\r\n");
        for (const SkippedContact& s : plan.skipped) ReasonRow(page, s.line, {s.name, s.email}, SkipText(s.reason));
        page.Put("</table>\r\n");
    }
    if (!plan.read.problems.empty()) {
        page.Ja("<h3>読めなかった行</h3>\r\n<table>\r\n<tr><th>行</th><th>内容</th><th>理由</th></tr>\r\n");
        for (const ReadProblem& p : plan.read.problems) ReasonRow(page, p.line, {p.text}, ProblemText(p.kind));
        page.Put("</table>\r\n");
    }
}

// The size and count limits end the preview with a notice and no form. Otherwise the format,
// encoding, counts and tables appear, and the confirm form follows only when the plan is
// acceptable.
void Preview(Page& page, const ImportPlan& plan, const std::string& user, const std::string& token) {
    page.Ja("<h2>読み込みの確認</h2>\r\n");
    if (plan.tooLarge) {
        return Notice(page, "error", "ファイルが 5 MB を超えています。分けてから読み込んでください。");
    }
    if (plan.read.tooManyContacts) {
        return Notice(page, "error", "連絡先が 10,000 件を超えています。分けてから読み込んでください。");
    }
    page.Ja(std::string("<p>形式: ") + (plan.read.format == FileFormat::kVCard ? "vCard" : "CSV") +
            "、文字コード: " + EncodingName(plan.encoding) + "</p>\r\n");
    page.Ja("<p>追加: " + std::to_string(plan.added.size()) + " 件、追加しない: " +
            std::to_string(plan.skipped.size()) + " 件、読めなかった行: " +
            std::to_string(plan.read.problems.size()) + "</p>\r\n");
    page.Ja("<p class=\"muted\">各項目はアドレス帳の長さ (会社 全角24文字、役職・部署・電話・FAX 全角9文字、"
            "住所 全角49文字) までで切ります。Shift_JIS にない文字 (一部の記号、絵文字、異体字など) は"
            "「?」に置き換えて保存します。</p>\r\n");
    PreviewTables(page, plan);
    // An unacceptable plan still shows its tables, so the user sees why nothing would be added.
    if (!plan.Acceptable()) {
        return Notice(page, "error", "追加できる連絡先がありません。");
    }
    page.Ja("<form method=\"post\" action=\"/x/book\">\r\n<INPUT TYPE=\"HIDDEN\" NAME=\"TYPE\" VALUE=\"IMPORTCONFIRM\">\r\n");
    HiddenUser(page, user, "\">\r\n");
    // The token names the kept file that ConfirmImport looks up. It is the only link between the
    // two requests besides USER.
    page.Put("<INPUT TYPE=\"HIDDEN\" NAME=\"TOKEN\" VALUE=\"" + token + "\">\r\n");
    page.Ja("<button class=\"primary\" type=\"submit\">" + std::to_string(plan.added.size()) +
            " 件を追加する</button>\r\n</form>\r\n");
}

// Reads the upload only when it is a regular file within kMaxImportBytes. Planning and keeping the
// file for confirmation run under the user's lock, which is released before the page is written.
void Import(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user,
            const BookOptions& options) {
    const std::string upload = request.GetUpload("FILE");
    struct stat st {};
    // `present` requires a non-empty upload path that stat reports as a regular file.
    const bool present = !upload.empty() && ::stat(upload.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    ImportPlan plan;
    std::string token;
    // Without a file the request has failed. An oversized file sets tooLarge and is not a failure,
    // so Preview explains the limit.
    bool failed = !present;
    if (present && uint64_t(st.st_size) > kMaxImportBytes) {
        plan.tooLarge = true;
    } else if (present) {
        std::ifstream in(upload, std::ios::binary);
        const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const UserLock lock(paths.user, options.lockWait);
        if (lock.Held()) {
            plan = PlanImport(file, paths.book);
            if (plan.Acceptable()) token = KeepPendingImport(paths.user, file);
            // Only an acceptable plan whose file could not be kept is a failure. An unacceptable
            // plan is shown by Preview with its reasons.
            failed = plan.Acceptable() && token.empty();
        } else {
            failed = true;
        }
    }
    Page page(request, headerLength);
    page.Template(paths.user, "booktoolheader.htm");
    if (failed) {
        // With a file present, a failure means no lock or no kept file, so the notice asks the
        // user to try later; without a file, it asks the user to choose one.
        Notice(page, "error", present ? "読み込みを準備できませんでした。しばらくしてからもう一度お試しください。"
                                      : "読み込むファイルを選んでください。");
        ImportForm(page, user);
    } else {
        Preview(page, plan, user, token);
    }
    ToolFooter(page, paths);
}

// `stale` stays true unless the token finds a kept file. The pending file is dropped only after a
// successful apply, so after a failed apply the same token can be confirmed again.
void ConfirmImport(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user,
                   const BookOptions& options) {
    const std::string token = request.GetParam("TOKEN");
    size_t added = 0;
    bool done = false, stale = true;
    {
        const UserLock lock(paths.user, options.lockWait);
        if (lock.Held()) {
            if (const auto file = PendingImport(paths.user, token)) {
                stale = false;
                // Planned again against the book as it is now: what changed since
                // the preview is still never added twice.
                const ImportPlan plan = PlanImport(*file, paths.book);
                // A plan with nothing left to add counts as done and reports 0 added.
                done = plan.added.empty() || ApplyImport(plan, paths.book);
                if (done) {
                    added = plan.added.size();
                    DropPendingImport(paths.user);
                    RecomputeUserTotal(paths.user);
                }
            }
        }
    }
    Page page(request, headerLength);
    page.Template(paths.user, "booktoolheader.htm");
    if (done) {
        Notice(page, "ok", std::to_string(added) + " 件をアドレス帳に追加しました。");
    } else if (stale) {
        Notice(page, "error", "この確認は古いか、別の読み込みのものです。何も追加していません。"
                              "もう一度ファイルを選んでください。");
        ImportForm(page, user);
    } else {
        Notice(page, "error", "追加できませんでした。アドレス帳は読み込みの前のままです。");
    }
    ToolFooter(page, paths);
}

// FORMAT selects one of three kinds, and an unknown or missing format gives the shared failure
// page. No lock is taken while the book is read.
void Export(HandlerContext& request, int32_t& headerLength, const BookPaths& paths) {
    const std::string format = request.GetParam("FORMAT");
    struct Kind {
        const char* format;
        ExportFormat exportFormat;
        const char* contentType;
        const char* fileName;
    };
    static constexpr Kind kKinds[] = {
        {"VCARD", ExportFormat::kVCard, "text/vcard; charset=utf-8", "addressbook.vcf"},
        {"CSV", ExportFormat::kCsvShiftJis, "text/csv; charset=Shift_JIS", "addressbook.csv"},
        {"CSVUTF8", ExportFormat::kCsvUtf8, "text/csv; charset=utf-8", "addressbook-utf8.csv"},
    };
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (format == k.format) kind = &k;
    if (kind == nullptr) return FailurePage(request, headerLength, paths.data);
    const std::string body = ExportBook(LoadBook(paths.book), kind->exportFormat);
    bridge::HeaderBlock header;
    header.ContentType(kind->contentType);
    // The attachment disposition gets the file name in both of its slots.
    header.ContentDisposition("attachment", {kind->fileName, kind->fileName});
    header.Add("X-Content-Type-Options", "nosniff");
    // When the header cannot be finished, nothing is written and no result is set.
    if (!header.Finish(request, headerLength)) return;
    constexpr size_t kPiece = kMaxWriteText / 2;
    // Pieces are kMaxWriteText / 2 bytes, as in Page::Put. Each piece is handed over as a
    // NUL-terminated string.
    for (size_t at = 0; at < body.size(); at += kPiece) {
        request.WriteText(body.substr(at, kPiece).c_str());
    }
    request.SetResult(bridge::kResultSend);
}

// ---- Groups ----------------------------------------------------------------

void GroupList(Page& page, const std::vector<Group>& groups, const std::string& user) {
    // The create form posts GROUPCREATE. Each group is listed as a GET link to READGROUP, with the
    // user and the group name URL-encoded, followed by its member count.
    page.Ja("<h2>グループ</h2>\r\n<form class=\"inline\" method=\"post\" action=\"/x/book\">\r\n"
            "<INPUT TYPE=\"HIDDEN\" NAME=\"TYPE\" VALUE=\"GROUPCREATE\">\r\n");
    HiddenUser(page, user, "\">\r\n");
    page.Ja("<INPUT TYPE=\"TEXT\" NAME=\"GROUP\" placeholder=\"新しいグループの名前\" required>\r\n"
            "<button type=\"submit\">作る</button>\r\n</form>\r\n<ul>\r\n");
    for (const Group& group : groups) {
        page.Put("<li><a href=\"/x/book?TYPE=READGROUP&amp;USER=" + UrlAttributeText(user) +
                 "&amp;GROUP=" + UrlAttributeText(group.name) + "\">");
        page.Escaped(group.name);
        page.Put("</a> (" + std::to_string(group.members.size()) + ")\r\n");
    }
    page.Put("</ul>\r\n");
}

// One group: rename, delete, and every entry with a box ticked for members.
void GroupForm(Page& page, const Group& group, const std::string& user, const BookPaths& paths) {
    // Opens a post form carrying TYPE, USER and GROUP. Each caller adds its own fields and closes
    // the form.
    const auto hidden = [&](std::string_view type) {
        page.Put("<form class=\"inline\" method=\"post\" action=\"/x/book\">\r\n<INPUT TYPE=\"HIDDEN\" NAME=\"TYPE\" VALUE=\"" +
                 std::string(type) + "\">\r\n");
        HiddenUser(page, user, "\">\r\n");
        page.Put("<INPUT TYPE=\"HIDDEN\" NAME=\"GROUP\" VALUE=\"");
        page.Escaped(group.name);
        page.Put("\">\r\n");
    };
    page.Put("<h3>");
    page.Escaped(group.name);
    page.Put("</h3>\r\n");
    hidden("GROUPRENAME");
    page.Ja("<INPUT TYPE=\"TEXT\" NAME=\"NEWNAME\" placeholder=\"新しい名前\" required>\r\n"
            "<button type=\"submit\">名前を変える</button>\r\n</form>\r\n");
    hidden("GROUPDELETE");
    page.Ja("<button type=\"submit\">グループを削除</button>\r\n</form>\r\n");
    hidden("GROUPSET");
    // The whole book in listing order. ROWS tells ChangeGroups how many MEMBER parameters to read.
    const std::vector<BookRecord> book = LoadBook(paths.book);
    page.Put("<INPUT TYPE=\"HIDDEN\" NAME=\"ROWS\" VALUE=\"" + std::to_string(book.size()) + "\">\r\n");
    page.Put("<div class=\"recipients\">\r\n");
    for (size_t i = 0; i < book.size(); ++i) {
        const bool member = std::any_of(group.members.begin(), group.members.end(), [&](const std::string& m) {
            // Membership is matched by the HexName of both names, the same form entry names take
            // on disk.
            return HexName(m) == HexName(book[i].name);
        });
        // Row numbers start at 1 to match the loop in ChangeGroups.
        page.Put("<label><INPUT TYPE=\"CHECKBOX\" NAME=\"" + RowParameter("MEMBER", i + 1) + "\" VALUE=\"");
        page.Escaped(book[i].name);
        page.Put(member ? "\" checked>" : "\">");
        page.Escaped(book[i].name);
        page.Put("(");
        page.Escaped(book[i].entry.Get(EntryField::Email));
        page.Put(")</label><BR>\r\n");
    }
    page.Ja("</div>\r\n<button class=\"primary\" type=\"submit\">メンバーを保存</button>\r\n</form>\r\n");
}

// Groups are read without the lock, for display only. GROUP picks the group whose form is shown;
// an unknown name shows only the list.
void GroupPage(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user,
               std::string_view notice = {}, bool error = false) {
    const std::vector<Group> groups = ReadGroups(paths.book);
    const std::string chosen = request.GetParam("GROUP");
    Page page(request, headerLength);
    page.Template(paths.user, "booktoolheader.htm");
    if (!notice.empty()) Notice(page, error ? "error" : "ok", notice);
    GroupList(page, groups, user);
    if (const Group* group = chosen.empty() ? nullptr : FindGroup(groups, chosen)) {
        GroupForm(page, *group, user, paths);
    }
    ToolFooter(page, paths);
}

// The group commands: each changes the groups file under the user's lock, then
// shows the groups page with what happened.
void ChangeGroups(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user,
                  const std::string& type, const BookOptions& options) {
    // GROUP names the group for every command. Groups are read only when the lock is held;
    // otherwise FindGroup searches an empty list.
    const std::string name = request.GetParam("GROUP");
    std::string message;
    bool ok = false;
    {
        const UserLock lock(paths.user, options.lockWait);
        std::vector<Group> groups = lock.Held() ? ReadGroups(paths.book) : std::vector<Group>{};
        Group* group = FindGroup(groups, name);
        if (!lock.Held()) {
            message = "アドレス帳が使用中です。しばらくしてからもう一度お試しください。";
        } else if (type == "GROUPCREATE") {
            if (!IsGroupName(name)) {
                message = "グループの名前は 1 から全角30文字までで、制御文字は使えません。";
            } else if (group != nullptr) {
                message = "同じ名前のグループがあります。";
            } else if (groups.size() >= kMaxGroups) {
                message = "グループは 100 個までです。";
            } else {
                groups.push_back({name, {}});
                ok = true;
            }
        } else if (group == nullptr) {
            message = "そのグループはありません。";
        } else if (type == "GROUPRENAME") {
            const std::string newName = request.GetParam("NEWNAME");
            const Group* other = FindGroup(groups, newName);
            if (!IsGroupName(newName)) {
                message = "グループの名前は 1 から全角30文字までで、制御文字は使えません。";
            } else if (other != nullptr && other != group) {
                message = "同じ名前のグループがあります。";
            } else {
                group->name = newName;
                ok = true;
            }
        } else if (type == "GROUPDELETE") {
            // `group` points into `groups`, so its offset from data() is its index.
            groups.erase(groups.begin() + (group - groups.data()));
            ok = true;
        } else {  // GROUPSET
            // No request carries more parameters than this.
            constexpr size_t kMaxRows = 10000;
            // A missing or non-numeric ROWS gives 0, which leaves the group with no members.
            // Larger counts are capped at 10000.
            const size_t rows =
                std::min<size_t>(std::strtoul(request.GetParam("ROWS").c_str(), nullptr, 10), kMaxRows);
            std::vector<std::string> members;
            // Stops at kMaxGroupMembers members, even when more rows are ticked.
            for (size_t n = 1; n <= rows && members.size() < kMaxGroupMembers; ++n) {
                std::string member = request.GetParam(RowParameter("MEMBER", n));
                // Only names of entries the book holds become members.
                if (!member.empty() && EntryExists(paths.book, member)) members.push_back(std::move(member));
            }
            group->members = std::move(members);
            ok = true;
        }
        // A command that succeeded still fails when the groups file cannot be written, and its
        // message replaces the success notice.
        if (ok && !WriteGroups(paths.book, groups)) {
            ok = false;
            message = "グループを保存できませんでした。";
        }
    }
    // The page is written after the lock is released. It reads the groups again, so it shows what
    // was saved.
    GroupPage(request, headerLength, paths, user, ok ? "グループを更新しました。" : message, !ok);
}

}  // namespace

// Only GET and POST with a TYPE and a USER get past the first check; anything else gets the
// failure page from the configured PATH. Every path returns 1, with the outcome carried by the
// page or the result set on the request.
int HandleBookRequest(HandlerContext& request, int32_t& headerLength, const BookOptions& options) {
    using namespace bridge;
    const std::string type = request.GetParam("TYPE");
    const std::string user = request.GetParam("USER");
    const int method = request.MethodCode();
    if ((method != kMethodPost && method != kMethodGet) || type.empty() || user.empty()) {
        FailurePage(request, headerLength, ReadConfig("PATH"));
        return 1;
    }
    // The commands that change the book, and the edit form that leads to a
    // change, come only as form posts; a link never reaches them.
    static constexpr std::string_view kPostOnly[] = {"CREATE",        "CHANGE",      "DELETE",      "IMPORT",
                                                     "IMPORTCONFIRM", "GROUPCREATE", "GROUPRENAME", "GROUPDELETE",
                                                     "GROUPSET"};
    // A post-only command arriving by GET gets kResultPostOnly and no page.
    if (std::find(std::begin(kPostOnly), std::end(kPostOnly), type) != std::end(kPostOnly) && method != kMethodPost) {
        request.SetResult(kResultPostOnly);
        return 1;
    }
    // The paths are computed once here and passed to each handler.
    const BookPaths paths = PathsFor(user);
    if (type == "CREATE") {
        Create(request, headerLength, paths, options);
    } else if (type == "CHANGE") {
        EditForm(request, headerLength, paths, user);
    } else if (type == "READCHANGE" || type == "READDELETE") {
        ChoiceList(request, headerLength, paths, user, type == "READDELETE");
    } else if (type == "READSEND") {
        RecipientList(request, headerLength, paths, user);
    } else if (type == "DELETE") {
        Delete(request, headerLength, paths, options);
    } else if (type == "ADTOSEND") {
        ComposeForm(request, headerLength, paths);
    } else if (type == "READIMPORT") {
        ImportPage(request, headerLength, paths, user);
    } else if (type == "IMPORT") {
        Import(request, headerLength, paths, user, options);
    } else if (type == "IMPORTCONFIRM") {
        ConfirmImport(request, headerLength, paths, user, options);
    } else if (type == "EXPORT") {
        Export(request, headerLength, paths);
    } else if (type == "READGROUP") {
        GroupPage(request, headerLength, paths, user);
    } else if (type == "GROUPCREATE" || type == "GROUPRENAME" || type == "GROUPDELETE" || type == "GROUPSET") {
        ChangeGroups(request, headerLength, paths, user, type, options);
    } else {
        FailurePage(request, headerLength, paths.data);
    }
    return 1;
}

}  // namespace kovax::addressbook

namespace kovax::bridge {

// The bridge's entry point hands every request to the book handler with default BookOptions.
int HandleRequest(HandlerContext& request, int32_t& headerLength) {
    return addressbook::HandleBookRequest(request, headerLength, addressbook::BookOptions{});
}

}  // namespace kovax::bridge
