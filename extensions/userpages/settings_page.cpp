/*
 * Builds the settings form and reads it back. SettingsFields writes the address input and, for
 * each POP3 record, inputs whose names end in the record's two-digit number. ReadSettingsForm
 * reads back those same names into a SettingsForm. RefusedField checks that form, and
 * ApplySettingsForm writes it into the AccountFile. ApplySettingsForm only cuts values to their
 * field width; refusing what cannot be stored is RefusedField's job alone.
 */
#include "extensions/userpages/settings_page.h"

#include <cstdio>

#include "platform/ascii_text.h"
#include "platform/html_text.h"
#include "platform/shift_jis.h"

namespace kovax::userpages {

namespace {

// Bytes each text field holds (its NUL not counted).
constexpr size_t kEmailBytes = 49;
// Server, user and password widths, which CutToField and ServerStorable keep to.
constexpr size_t kServerBytes = 49;
constexpr size_t kUserBytes = 19;
constexpr size_t kPasswordBytes = 49;

// The number is passed twice, so a format with two %02d fields fills both. Numbered("POP3%02d", 7)
// gives "POP307", and text beyond 159 bytes is cut off.
std::string Numbered(const char* format, int number) {
    char text[160];
    std::snprintf(text, sizeof text, format, number, number);
    return text;
}

// Bytes from 0x80 up are not control characters here, so Shift-JIS text passes.
bool HasControl(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

bool HasBlankOrControl(std::string_view text) { return HasControl(text) || text.find(' ') != std::string_view::npos; }

// A server is `host[:port]`, or one of the schemes the fetch knows before it.
// One longer than its field is refused, not cut: a cut name is another server.
bool ServerStorable(std::string_view server) {
    // The length is checked first, so a 50-byte name is refused whatever it holds.
    if (server.size() > kServerBytes) return false;
    // Without "://" any host or host:port of fitting length is accepted, including an empty one.
    if (server.find("://") == std::string_view::npos) return true;
    for (const std::string_view scheme : {"pop3s://", "imap://", "imaps://"})
        if (StartsWithIgnoreCase(server, scheme)) return true;
    return false;
}

// At most `bytes` bytes, ending before a double-byte character that would not fit.
std::string CutToField(std::string_view text, size_t bytes) {
    // Steps one character at a time. For "ab" followed by a double-byte character, with 3 bytes
    // allowed, it stops at 2 and gives "ab".
    size_t end = 0;
    while (end < text.size()) {
        const size_t width = IsShiftJisLeadByte(static_cast<unsigned char>(text[end])) ? 2 : 1;
        // A lead byte that is the text's last byte is dropped as well, since it has no second
        // byte.
        if (end + width > bytes || end + width > text.size()) break;
        end += width;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

// Every stored value goes through HtmlText before it goes into a VALUE attribute.
std::string SettingsFields(const AccountFile& account, bool addressSettable) {
    std::string page;
    if (addressSettable) {
        page = "<p>\r\nEmail Address<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"EMAIL\" SIZE=60 VALUE=\"";
        page += HtmlText(account.Email());
        page += "\"><BR><p>\r\n";
    } else {
        // No NAME: the form sends no address, and the administrator's stays.
        page = "<p>\r\nEmail Address (set by the administrator)<br>\r\n"
               "<INPUT TYPE=\"TEXT\" ID=\"EMAIL\" SIZE=60 READONLY VALUE=\"";
        page += HtmlText(account.Email());
        page += "\"><BR><p>\r\n";
    }
    page += "<p>\r\nA POP3 password left empty keeps the password stored for that account.<p>\r\n";
    // Records are numbered from 1, and the names match the ones ReadSettingsForm reads.
    for (int i = 1; i <= kAccountRecordCount; ++i) {
        const Pop3Account record = account.Record(i);
        page += Numbered("\r\nPOP3 Server(%02d)<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"POP3%02d\" SIZE=60 VALUE=\"", i);
        page += HtmlText(record.server);
        page += "\"><BR>\r\n";
        page += Numbered(
            "\r\nPOP3 Server UserName(%02d)<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"POP3USER%02d\" SIZE=60 VALUE=\"", i);
        page += HtmlText(record.user);
        page += "\"><BR>\r\n";
        // Never the stored password; "new-password" keeps the browser from
        // filling in the site login, which saving would then store.
        page += Numbered("\r\nPOP3 Server Password(%02d)<br>\r\n<INPUT TYPE=\"PASSWORD\" NAME=\"POP3PASSWORD%02d\" "
                         "SIZE=60 AUTOCOMPLETE=\"new-password\" VALUE=\"",
                         i);
        // The password input is always written with an empty value.
        page += "\"><BR>\r\n";
        // The two radio inputs share one name, and the stored flag decides which one is checked.
        const bool on = record.deleteAfterRetrieval;
        page += Numbered("\r\n<INPUT TYPE=\"RADIO\" NAME=\"POP3DELETE%02d\" SIZE=60 VALUE=\"", i);
        page += "1";
        page += Numbered(on ? "\" CHECKED>Delete after recieved(%02d)" : "\">Delete after recieved(%02d)", i);
        page += Numbered("\r\n<INPUT TYPE=\"RADIO\" NAME=\"POP3DELETE%02d\" SIZE=60 VALUE=\"", i);
        page += "0";
        page += Numbered(on ? "\">Not delete after recieved(%02d)<P>\r\n"
                            : "\" CHECKED>Not delete after recieved(%02d)<P>\r\n",
                         i);
    }
    return page;
}

SettingsForm ReadSettingsForm(bridge::HandlerContext& request, bool addressSettable) {
    SettingsForm form;
    // Without a settable address, email stays empty, and ApplySettingsForm leaves the stored
    // address alone.
    if (addressSettable) form.email = request.GetParam("EMAIL");
    for (int i = 1; i <= kAccountRecordCount; ++i) {
        FormAccount& account = form.accounts[size_t(i - 1)];
        account.server = request.GetParam(Numbered("POP3%02d", i));
        account.user = request.GetParam(Numbered("POP3USER%02d", i));
        account.password = request.GetParam(Numbered("POP3PASSWORD%02d", i));
        // A missing value, or anything other than "1", turns deleting after retrieval off.
        account.deleteAfterRetrieval = request.GetParam(Numbered("POP3DELETE%02d", i)) == "1";
    }
    return form;
}

std::string RefusedField(const SettingsForm& form) {
    // The check order is the address, then each record's server, user name and password. Only the
    // first field that fails is named.
    if (form.email && HasControl(*form.email)) return "Email Address";
    for (int i = 1; i <= kAccountRecordCount; ++i) {
        const FormAccount& account = form.accounts[size_t(i - 1)];
        // An empty server passes both checks, so a record can be cleared. User names get no length
        // check here; they are cut to their width when applied.
        if (HasBlankOrControl(account.server) || !ServerStorable(account.server)) return Numbered("POP3 Server(%02d)", i);
        if (HasBlankOrControl(account.user)) return Numbered("POP3 Server UserName(%02d)", i);
        if (HasControl(account.password)) return Numbered("POP3 Server Password(%02d)", i);
    }
    return {};
}

void ApplySettingsForm(const SettingsForm& form, AccountFile& account) {
    if (form.email) account.SetEmail(CutToField(*form.email, kEmailBytes));
    for (int i = 1; i <= kAccountRecordCount; ++i) {
        const FormAccount& in = form.accounts[size_t(i - 1)];
        Pop3Account record;
        record.server = CutToField(in.server, kServerBytes);
        record.user = CutToField(in.user, kUserBytes);
        // The stored password is read from the record before SetRecord replaces it.
        record.password = in.password.empty() ? account.Record(i).password : CutToField(in.password, kPasswordBytes);
        record.deleteAfterRetrieval = in.deleteAfterRetrieval;
        // The whole record is replaced; only the values set above are carried into it.
        account.SetRecord(i, record);
    }
}

}  // namespace kovax::userpages
