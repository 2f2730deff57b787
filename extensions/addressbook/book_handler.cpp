// The address book extension's requests: entries created, changed and deleted,
// the choice lists, and the compose form filled with the chosen recipients.
// Every answer is a page; what a request or an entry holds is escaped into it.
#include <algorithm>
#include <fstream>
#include <iterator>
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
#include "extensions/addressbook/book_handler.h"
#include "extensions/addressbook/compose_form.h"
#include "extensions/addressbook/entry_store.h"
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

BookPaths PathsFor(const std::string& user) {
    BookPaths paths;
    paths.data = ReadConfig("PATH");
    paths.user = UserDirectory(paths.data, user);
    if (!paths.user.empty()) paths.book = JoinPath(paths.user, "addressbook");
    const std::string html = ReadConfig("HTMLPATH");
    if (!html.empty()) paths.compose = JoinPath(JoinPath(html, "USER"), HexName(user));
    return paths;
}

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
        constexpr size_t kPiece = kMaxWriteText / 2;
        while (!text.empty()) {
            const size_t length = std::min({text.find('\0'), kPiece, text.size()});
            request_.WriteText(std::string(text.substr(0, length)).c_str());
            text.remove_prefix(length);
            if (!text.empty() && text.front() == '\0') text.remove_prefix(1);
        }
    }

    // A missing template leaves its part of the page empty.
    void Template(const std::string& dir, std::string_view name) {
        if (!dir.empty()) request_.WriteFileToOutput(JoinPath(dir, name));
    }

    void Escaped(std::string_view text) { Put(HtmlText(text)); }

private:
    HandlerContext& request_;
};

void FailurePage(HandlerContext& request, int32_t& headerLength, const std::string& dataDir) {
    Page(request, headerLength).Template(dataDir, "failed.htm");
}

// An entry name is only ever a file name through HexName, so it cannot leave the
// book; a control character would still break the pages that show it.
bool IsShowableName(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

void Create(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const BookOptions& options) {
    AddressEntry entry;
    for (const FieldLayout& layout : kEntryFields) {
        entry.Set(layout.field, request.GetParam(layout.parameter));
    }
    const std::string name = request.GetParam("NAME");
    bool stored = false;
    if (!name.empty() && IsShowableName(name) && !entry.Get(EntryField::Email).empty()) {
        const UserLock lock(paths.user, options.lockWait);
        stored = lock.Held() && WriteEntry(paths.book, name, entry);
        if (stored) RecomputeUserTotal(paths.user);
    }
    Page(request, headerLength).Template(paths.user, stored ? "adok.htm" : "adfailed.htm");
}

void Delete(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const BookOptions& options) {
    const std::string name = request.GetParam("NAME");
    if (name.empty()) return FailurePage(request, headerLength, paths.data);
    {
        const UserLock lock(paths.user, options.lockWait);
        if (!lock.Held()) return FailurePage(request, headerLength, paths.data);
        DeleteEntry(paths.book, name);
        RecomputeUserTotal(paths.user);
    }
    Page(request, headerLength).Template(paths.user, "adok.htm");
}

// The user name carried on to the next request, then `tail`.
void HiddenUser(Page& page, const std::string& user, std::string_view tail) {
    page.Put("<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"");
    page.Escaped(user);
    page.Put(tail);
}

// The edit form of one entry; a missing entry shows empty fields.
void EditForm(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user) {
    static constexpr struct {
        EntryField field;
        const char* label;
    } kTextFields[] = {{EntryField::Email, "Email"}, {EntryField::Company, "Company"},
                       {EntryField::Title, "Title"}, {EntryField::Department, "Department"},
                       {EntryField::Tel, "Phone"},   {EntryField::Fax, "Fax"}};

    const std::string name = request.GetParam("NAME");
    if (name.empty()) return FailurePage(request, headerLength, paths.data);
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
    page.Template(paths.data, "bookchgfooter.htm");
}

// The edit and delete choice lists.
void ChoiceList(HandlerContext& request, int32_t& headerLength, const BookPaths& paths, const std::string& user,
                bool forDelete) {
    Page page(request, headerLength);
    page.Template(paths.user, forDelete ? "bookdelheader.htm" : "bookrdheader.htm");
    ListEntries(paths.book, EntryPattern(request.GetParam("SEARCH")), ListStyle::Option, page);
    page.Put("</SELECT>\r\n");
    HiddenUser(page, user, "\">\r\n");
    page.Template(paths.user, forDelete ? "bookdelfooter.htm" : "bookrdfooter.htm");
}

void RecipientList(HandlerContext& request, int32_t& headerLength, const BookPaths& paths,
                   const std::string& user) {
    Page page(request, headerLength);
    page.Template(paths.user, "booksndheader.htm");
    ListEntries(paths.book, EntryPattern(request.GetParam("SEARCH")), ListStyle::Recipient, page);
    page.Put("<p>\r\n");
    HiddenUser(page, user, "\"><BR>\r\n");
    page.Template(paths.data, "booksndfooter.htm");
}

void ComposeForm(HandlerContext& request, int32_t& headerLength, const BookPaths& paths) {
    const std::vector<ChosenAddress> choice =
        ReadChoice([&](const std::string& name) { return request.GetParam(name); });
    Page page(request, headerLength);
    if (paths.compose.empty()) return;
    std::ifstream in(JoinPath(paths.compose, "compose.htm"), std::ios::binary);
    if (!in) return;
    const std::string tmpl{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    FillComposeTemplate(FillIdentitySelect(tmpl, IdentityOptionsOf(paths.user, kOwnIdentity)), choice, page);
}

}  // namespace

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
    if ((type == "CREATE" || type == "CHANGE" || type == "DELETE") && method != kMethodPost) {
        request.SetResult(kResultPostOnly);
        return 1;
    }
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
    } else {
        FailurePage(request, headerLength, paths.data);
    }
    return 1;
}

}  // namespace kovax::addressbook

namespace kovax::bridge {

int HandleRequest(HandlerContext& request, int32_t& headerLength) {
    return addressbook::HandleBookRequest(request, headerLength, addressbook::BookOptions{});
}

}  // namespace kovax::bridge
