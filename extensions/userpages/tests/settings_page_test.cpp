/*
 * Tests the three pieces behind the settings page, all on in-memory values with no installation or
 * bridge. SettingsFields renders an AccountFile as form markup, and its second argument decides
 * whether the address is an editable field. RefusedField checks a submitted SettingsForm and
 * returns the label of the first field that cannot be stored, or an empty string.
 * ApplySettingsForm writes an accepted form into an AccountFile, keeping every byte the form has
 * no field for.
 */
#include "extensions/userpages/settings_page.h"

#include <gtest/gtest.h>

namespace kovax::userpages {
namespace {

// Restarts the search one character past each hit, so overlapping hits all count: "aa" occurs
// twice in "aaa". An empty `what` is found at every position, so it counts text.size() + 1.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A default AccountFile stands for a user with no stored accounts, and the page still shows all
// twenty blocks.
TEST(SettingsFields, AnEmptyAccountFileGivesTwentyEmptyBlocksWithDeletionOff) {
    const std::string page = SettingsFields(AccountFile(), true);
    EXPECT_TRUE(page.starts_with(
        "<p>\r\nEmail Address<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"EMAIL\" SIZE=60 VALUE=\"\"><BR><p>\r\n"));
    // The labels are matched exactly as the page prints them, spelling included, so this counts
    // the checked "not delete" radio of every block.
    EXPECT_EQ(Count(page, "\" CHECKED>Not delete after recieved("), 20u);
    EXPECT_EQ(Count(page, "\" CHECKED>Delete after recieved("), 0u);
    // The last block, matched in full: numbers are two digits, and the password field is always
    // sent with an empty VALUE and the new-password autocomplete hint.
    EXPECT_NE(page.find("\r\nPOP3 Server(20)<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"POP320\" SIZE=60 VALUE=\"\"><BR>\r\n"
                        "\r\nPOP3 Server UserName(20)<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"POP3USER20\" SIZE=60 "
                        "VALUE=\"\"><BR>\r\n"
                        "\r\nPOP3 Server Password(20)<br>\r\n<INPUT TYPE=\"PASSWORD\" NAME=\"POP3PASSWORD20\" "
                        "SIZE=60 AUTOCOMPLETE=\"new-password\" VALUE=\"\"><BR>\r\n"
                        "\r\n<INPUT TYPE=\"RADIO\" NAME=\"POP3DELETE20\" SIZE=60 VALUE=\"1\">Delete after "
                        "recieved(20)"
                        "\r\n<INPUT TYPE=\"RADIO\" NAME=\"POP3DELETE20\" SIZE=60 VALUE=\"0\" CHECKED>Not delete "
                        "after recieved(20)<P>\r\n"),
              std::string::npos);
}

// Values are HTML-escaped before they go into a VALUE attribute, so an address holding quote,
// angle brackets and ampersand cannot end the attribute.
TEST(SettingsFields, ValuesAreEscapedAndStoredPasswordsNeverShown) {
    AccountFile account;
    account.SetEmail("taro\"><script>&@example.jp");
    account.SetRecord(1, {false, "pop.example.jp", "<b>taro", "s3cret-one"});
    account.SetRecord(2, {true, "pop2.example.jp", "hanako", "s3cret-two"});
    // Any nonzero flag means deletion, not only the 1 this system writes.
    account.Bytes()[304 + 276] = 5;
    const std::string page = SettingsFields(account, true);
    EXPECT_NE(page.find("VALUE=\"taro&quot;&gt;&lt;script&gt;&amp;@example.jp\""), std::string::npos);
    EXPECT_NE(page.find("VALUE=\"&lt;b&gt;taro\""), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Neither stored password appears anywhere in the page, not even escaped.
    EXPECT_EQ(page.find("s3cret"), std::string::npos);
    // Account 02's flag was forced to a nonzero value other than 1, and its "delete" radio is
    // still the checked one.
    EXPECT_NE(page.find("VALUE=\"1\" CHECKED>Delete after recieved(02)"), std::string::npos);
    // Account 01 was stored with deletion off, so its "not delete" radio is checked.
    EXPECT_NE(page.find("VALUE=\"0\" CHECKED>Not delete after recieved(01)"), std::string::npos);
    // Exactly one radio is checked in each of the twenty blocks, and nothing else on the page
    // carries CHECKED.
    EXPECT_EQ(Count(page, " CHECKED>"), 20u);
}

// Where the administrator sets the address, the page shows it without a field
// that a form would send.
TEST(SettingsFields, AnAddressUsersMayNotSetIsShownReadOnly) {
    AccountFile account;
    account.SetEmail("taro@example.jp");
    // With false the address is shown READONLY and without NAME="EMAIL", so a submitted form
    // carries no address.
    const std::string page = SettingsFields(account, false);
    EXPECT_EQ(page.find("NAME=\"EMAIL\""), std::string::npos);
    EXPECT_NE(page.find("READONLY VALUE=\"taro@example.jp\""), std::string::npos);
}

// Each case starts from a default form and changes a few fields; the expected label is empty where
// the whole form is acceptable.
TEST(RefusedField, NamesTheFirstFieldThatCannotBeStored) {
    const struct {
        void (*fill)(SettingsForm&);
        const char* label;
    } cases[] = {
        {[](SettingsForm&) {}, ""},
        {[](SettingsForm& f) { f.accounts[0] = {"pop.example.jp", "taro", "pass word", true}; }, ""},
        {[](SettingsForm& f) { f.accounts[0].server = "pop example"; }, "POP3 Server(01)"},
        {[](SettingsForm& f) { f.accounts[0].server = "imap://mail.example.jp"; }, ""},
        {[](SettingsForm& f) { f.accounts[0].server = "IMAPS://[2001:db8::1]:993"; }, ""},
        {[](SettingsForm& f) { f.accounts[0].server = "pop3s://pop.example.jp"; }, ""},
        {[](SettingsForm& f) { f.accounts[0].server = "imaps://" + std::string(41, 'h'); }, ""},
        // Cut to its field it would name another host.
        {[](SettingsForm& f) { f.accounts[0].server = "imaps://" + std::string(42, 'h'); }, "POP3 Server(01)"},
        {[](SettingsForm& f) { f.accounts[1].server = "ftp://mail.example.jp"; }, "POP3 Server(02)"},
        {[](SettingsForm& f) { f.accounts[1].server = "imap://mail example"; }, "POP3 Server(02)"},
        {[](SettingsForm& f) { f.accounts[2].user = "ta ro"; }, "POP3 Server UserName(03)"},
        {[](SettingsForm& f) { f.accounts[2].user = "taro\t"; }, "POP3 Server UserName(03)"},
        {[](SettingsForm& f) { f.accounts[19].password = "x\r\nDELE 1"; }, "POP3 Server Password(20)"},
        {[](SettingsForm& f) { f.email = "taro@example.jp\r\nBcc: x"; }, "Email Address"},
        {[](SettingsForm& f) {
             f.accounts[4].server = "a\x01";
             f.accounts[1].user = "b c";
         },
         "POP3 Server UserName(02)"},
    };
    // A fresh default SettingsForm must pass, because the first case leaves it untouched and
    // expects an empty label.
    for (const auto& c : cases) {
        SettingsForm form;
        c.fill(form);
        EXPECT_EQ(RefusedField(form), c.label);
    }
}

// ApplySettingsForm only copies and cuts values; it does not check them, so the over-long values
// here are stored shortened rather than refused.
TEST(ApplySettingsForm, ValuesAreCutToTheirFieldsAndAnEmptyPasswordKeepsTheStoredOne) {
    AccountFile account;
    account.SetQuotaMegabytes(30);
    // These bytes have no form field, and the expectations further down require them to survive
    // both applications unchanged.
    account.Bytes()[0] = 'Q';          // bytes the form has no field for
    account.Bytes()[304 + 200] = 'R';
    account.SetRecord(1, {false, "old.example.jp", "old", "kept-password"});
    account.SetRecord(2, {false, "old2.example.jp", "old2", "replaced"});

    SettingsForm form;
    form.email = "taro@example.jp";
    // An empty password means "keep the stored one", so record 1 keeps its old password while its
    // server, user and deletion flag change.
    form.accounts[0] = {"pop.example.jp", "taro", "", true};
    // Sixty server bytes are cut to 49. The user name is 18 bytes plus a two-byte character; that
    // character is dropped whole rather than split at the field's end.
    form.accounts[1] = {std::string(60, 's'), std::string(18, 'u') + "\x82\xA0", "new-password", false};
    ApplySettingsForm(form, account);

    EXPECT_EQ(account.Email(), "taro@example.jp");
    // With no address in the form, a second application keeps the address the first one stored.
    form.email.reset();  // the form of a user who may not set the address
    ApplySettingsForm(form, account);
    EXPECT_EQ(account.Email(), "taro@example.jp");
    EXPECT_EQ(account.QuotaMegabytes(), 30u);
    EXPECT_EQ(account.Bytes()[0], 'Q');
    EXPECT_EQ(account.Bytes()[304 + 200], 'R');
    const Pop3Account first = account.Record(1);
    EXPECT_EQ(first.server, "pop.example.jp");
    EXPECT_EQ(first.user, "taro");
    EXPECT_EQ(first.password, "kept-password");
    EXPECT_TRUE(first.deleteAfterRetrieval);
    const Pop3Account second = account.Record(2);
    EXPECT_EQ(second.server, std::string(49, 's'));
    EXPECT_EQ(second.user, std::string(18, 'u'));  // the double-byte character does not fit
    EXPECT_EQ(second.password, "new-password");
    EXPECT_FALSE(second.deleteAfterRetrieval);
    // Record 3 was neither stored nor filled in the form, so it stays unused.
    EXPECT_FALSE(account.Record(3).InUse());
}

}  // namespace
}  // namespace kovax::userpages
