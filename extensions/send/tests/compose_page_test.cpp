// The compose page filled from the installed template, and the compose
// commands through the bridge, attacked with names that are no stored message.
#include "extensions/send/compose_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "bridge/handler.h"
#include "bridge/testing/fake_request.h"
#include "common/account_file.h"
#include "common/identities.h"
#include "common/user_tree.h"
#include "companions/sjis/sjis_convert.h"
#include "extensions/send/send_request.h"
#include "extensions/testing/installation.h"
#include "platform/html_text.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::send {
namespace {

using bridge::testing::FakeRequest;
using kovax::testing::ReadWholeFile;
using kovax::testing::TestInstallation;

// A character Shift-JIS lacks becomes a character reference here, unlike ProblemText's question
// mark.
std::string Sjis(std::string_view utf8) {
    std::string out;
    sjis::AppendFromUtf8(utf8, out, sjis::Missing::kReference);
    return out;
}

// The installed compose template with its user placeholder replaced by the test user's name.
std::string InstalledTemplate() {
    std::string text = ReadWholeFile(std::string(KOVAX_TEMPLATES) + "/compose.htm");
    ReplaceAll(text, "@@USER@@", "taro");
    return text;
}

// The search resumes one byte after each match, so overlaps count: Count("aaa", "aa") is 2.
size_t Count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An empty fill must leave no placeholder or template block, no KEEP box, no mode choice, no MODE
// field and an empty TO.
TEST(ComposePage, ANewMailIsTheFormWithNoBlockOpen) {
    const std::string page = FillComposeTemplate(InstalledTemplate(), "/nonexistent", ComposeFill{}, "");
    EXPECT_EQ(page.find("{{"), std::string::npos) << page;
    EXPECT_EQ(page.find("<!--["), std::string::npos) << page;
    EXPECT_EQ(page.find("name=\"KEEP\""), std::string::npos);
    EXPECT_EQ(page.find("value=\"forward-inline\""), std::string::npos);
    EXPECT_EQ(page.find("name=\"MODE\""), std::string::npos);
    EXPECT_EQ(Count(page, "name=\"INREPLYTO\""), 0u);
    EXPECT_NE(page.find("name=\"TO\" value=\"\" size=\"60\""), std::string::npos) << page;
}

// Each field carries markup-breaking text; the checks show it escaped, while references such as an
// emoji entity stay as written so the browser shows their characters.
TEST(ComposePage, EveryValueIsEscapedAndReferencesShowTheirCharacters) {
    ComposeFill fill;
    fill.to = "\"Sato\" <ken@example.jp>";
    fill.cc = "a@b.jp";
    fill.bcc = "boss@example.jp";
    fill.subject = "Re: <b>\"x\" & y &#x1F389;";
    fill.body = "\n> </textarea><script>alert(1)</script>\n> &#x1F600;";
    fill.identity = "0";
    fill.inReplyTo = "<a\"b@x>";
    fill.references = "<r@x> <a\"b@x>";
    fill.origBox = "in";
    fill.origFile = "20261211140500_a\"><b@x.eml";
    fill.mode = std::string(kModeReply);
    fill.draftFile = "d.eml";
    const std::string page = FillComposeTemplate(InstalledTemplate(), "/nonexistent", fill, "<em>notice</em>");
    EXPECT_NE(page.find("name=\"TO\" value=\"&quot;Sato&quot; &lt;ken@example.jp&gt;\""), std::string::npos) << page;
    EXPECT_NE(page.find("name=\"CC\" value=\"a@b.jp\""), std::string::npos);
    EXPECT_NE(page.find("name=\"BCC\" value=\"boss@example.jp\""), std::string::npos);
    EXPECT_NE(page.find("name=\"SUBJECT\" value=\"Re: &lt;b&gt;&quot;x&quot; &amp; y &#x1F389;\""), std::string::npos);
    // One line break more than the body has: the browser drops the first.
    EXPECT_NE(page.find("cols=\"72\">\n\n&gt; &lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;\n&gt; &#x1F600;</textarea>"),
              std::string::npos)
        << page;
    // The body's closing textarea and script tags must not survive anywhere in the page.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Each hidden field appears exactly once, with quotes and angle brackets escaped.
    for (const char* hidden :
         {"<input type=\"hidden\" name=\"INREPLYTO\" value=\"&lt;a&quot;b@x&gt;\">",
          "<input type=\"hidden\" name=\"REFERENCES\" value=\"&lt;r@x&gt; &lt;a&quot;b@x&gt;\">",
          "<input type=\"hidden\" name=\"ORIGBOX\" value=\"in\">",
          "<input type=\"hidden\" name=\"ORIGFILE\" value=\"20261211140500_a&quot;&gt;&lt;b@x.eml\">",
          "<input type=\"hidden\" name=\"DRAFT\" value=\"d.eml\">", "<input type=\"hidden\" name=\"MODE\" value=\"reply\">"})
        EXPECT_EQ(Count(page, hidden), 1u) << hidden;
    // The notice is the caller's HTML, above the form.
    const size_t notice = page.find("<p class=\"notice error\"><em>notice</em></p>");
    ASSERT_NE(notice, std::string::npos);
    EXPECT_LT(notice, page.find("<form"));
}

// Both forward modes show the mode as a checked radio choice and every attachment as a ticked KEEP
// box.
TEST(ComposePage, AForwardOffersItsModeAndTheOriginalsAttachments) {
    const struct {
        std::string_view mode;
        const char* checked;
    } cases[] = {
        {kModeForwardInline, "value=\"forward-inline\" checked>"},
        {kModeForwardAttach, "value=\"forward-attach\" checked>"},
    };
    for (const auto& c : cases) {
        ComposeFill fill;
        fill.mode = std::string(c.mode);
        fill.attachments = {{1, Sjis("見積書.csv"), 2048}, {2, "<img>.png", 10}};
        const std::string page = FillComposeTemplate(InstalledTemplate(), "/nonexistent", fill, "");
        // Three checked inputs: the chosen mode and the two attachment boxes.
        EXPECT_EQ(Count(page, " checked>"), 3u) << page;  // the mode and both boxes
        EXPECT_NE(page.find(c.checked), std::string::npos) << page;
        // The mode is the choice, not a hidden field.
        EXPECT_EQ(page.find("name=\"MODE\" value=\"" + std::string(c.mode) + "\">"), std::string::npos);
        // 2048 bytes shows as "2 KB" beside its Shift-JIS name, and 10 bytes as "10 B".
        EXPECT_NE(page.find("<input type=\"checkbox\" name=\"KEEP\" value=\"1\" checked>" + Sjis("見積書.csv") +
                            " (2 KB)</label>"),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find("name=\"KEEP\" value=\"2\" checked>&lt;img&gt;.png (10 B)"), std::string::npos);
        EXPECT_EQ(page.find("{{"), std::string::npos);
        EXPECT_EQ(page.find("<!--["), std::string::npos);
    }
}

// A template without the blocks (an older one): the fields still reach the form.
TEST(ComposePage, AnOlderTemplateStillGetsTheHiddenFields) {
    // With no blocks in the template, TO gets an empty value, BODY gets its leading line break,
    // and the hidden fields go just before the form's end.
    ComposeFill fill;
    fill.mode = std::string(kModeReply);
    fill.inReplyTo = "<a@x>";
    const std::string page = FillComposeTemplate(
        "<form><input name=\"TO\"><textarea name=\"BODY\"></textarea></form>", "/nonexistent", fill, "x");
    EXPECT_EQ(page,
              "<form><input name=\"TO\" value=\"\"><textarea name=\"BODY\">\n</textarea>"
              "<input type=\"hidden\" name=\"INREPLYTO\" value=\"&lt;a@x&gt;\">\n"
              "<input type=\"hidden\" name=\"MODE\" value=\"reply\">\n</form>");
}

// The compose commands through the bridge, against an installation with the
// real template and a box holding stored messages.
class ComposeCommands : public ::testing::Test {
protected:
    // Builds one user with stored messages and a second user, and plants files holding the word
    // "secret" that no compose page may ever show: a password copy, an address book entry, a
    // message without a page and the other user's message.
    void SetUp() override {
        userDir_ = install_.MakeUser("taro", {"in", "out", "draft", "addressbook"});
        AccountFile account;
        account.SetEmail("taro@kovax.test");
        ASSERT_TRUE(WriteAccountFile(userDir_, account));
        std::filesystem::create_directories(UserDirectory(install_.HtmlDir(), "taro"));
        TestInstallation::Write(UserDirectory(install_.HtmlDir(), "taro") + "/compose.htm", InstalledTemplate());
        Store("in", kJapanese, "japanese.eml");
        Store("in", kAttached, "attachment.eml");
        Store("draft", kDraft, "draft.eml");
        TestInstallation::Write(userDir_ + "/password.dat.copy", "secret");
        TestInstallation::Write(userDir_ + "/addressbook/4B454E.dat", "secret");
        // A message without its page: never taken.
        TestInstallation::Write(userDir_ + "/in/20261211000000_nopage@x.eml", "From: secret@x\r\n\r\nsecret\r\n");
        other_ = install_.MakeUser("jiro", {"in"});
        TestInstallation::Write(other_ + "/in/20261211000000_other@x.eml", "From: secret@x\r\n\r\nsecret\r\n");
        TestInstallation::Write(other_ + "/in/20261211000000_other@x.htm", "page");
    }

    void Store(const std::string& box, const std::string& stem, const char* fixture) {
        std::filesystem::copy_file(std::string(KOVAX_FIXTURES) + "/" + fixture, userDir_ + "/" + box + "/" + stem + ".eml");
        TestInstallation::Write(userDir_ + "/" + box + "/" + stem + ".htm", "page");
    }

    // Runs the query as the authenticated test user and checks the bridge's status.
    std::string Get(const std::string& query, uint32_t expected = KOVAX_STATUS_SUCCESS) {
        FakeRequest request = FakeRequest::Get(query);
        request.remoteUser = "taro";
        EXPECT_EQ(install_.Run(request, bridge::HandleRequest), expected) << query;
        return request.written;
    }

    // Every regular file's contents under the data directory; equal snapshots before and after
    // prove nothing was written.
    std::map<std::string, std::string> Tree() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(install_.DataDir()))
            if (entry.is_regular_file()) files[entry.path().string()] = ReadWholeFile(entry.path().string());
        return files;
    }

    static constexpr const char* kJapanese = "20261211140500_meeting-2@example.jp";
    static constexpr const char* kAttached = "20261211150000_quote@example.jp";
    static constexpr const char* kDraft = "20261215010000_draft-1@kovax.test";
    TestInstallation install_;
    std::string userDir_;
    std::string other_;
};

TEST_F(ComposeCommands, RepliesForwardsAndDraftsOpenFilled) {
    // An upper-case BOX and a page's .htm name still find the message; ORIGFILE comes back as the
    // on-disk .eml name.
    const std::string reply = Get("TYPE=REPLY&USER=taro&BOX=IN&FILE=" + std::string(kJapanese) + ".htm");
    EXPECT_NE(reply.find("name=\"TO\" value=\"" + Sjis("佐藤 健") + " &lt;ken.sato@example.jp&gt;\""),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("name=\"CC\" value=\"\""), std::string::npos);
    EXPECT_NE(reply.find("name=\"ORIGBOX\" value=\"in\""), std::string::npos);
    EXPECT_NE(reply.find("name=\"ORIGFILE\" value=\"" + std::string(kJapanese) + ".eml\""), std::string::npos);
    EXPECT_NE(reply.find("name=\"INREPLYTO\" value=\"&lt;meeting-2@example.jp&gt;\""), std::string::npos);

    // Reply-all keeps a quoted display name with a comma intact in CC.
    const std::string all = Get("TYPE=REPLYALL&USER=taro&BOX=in&FILE=" + std::string(kJapanese) + ".eml");
    EXPECT_NE(all.find("name=\"CC\" value=\"hanako@example.jp, &quot;Suzuki, Ichiro&quot; &lt;ichiro@Example.JP&gt;, "
                      "HANAKO@EXAMPLE.JP\""),
              std::string::npos)
        << all;

    // A forward opens as inline with each attachment ticked and numbered in order.
    const std::string forward = Get("TYPE=FORWARD&USER=taro&BOX=in&FILE=" + std::string(kAttached) + ".htm");
    EXPECT_NE(forward.find("value=\"forward-inline\" checked>"), std::string::npos);
    EXPECT_NE(forward.find("name=\"KEEP\" value=\"1\" checked>" + Sjis("見積書.csv")), std::string::npos) << forward;
    EXPECT_NE(forward.find("name=\"KEEP\" value=\"2\" checked>dot.png"), std::string::npos);
    EXPECT_NE(forward.find(Sjis("---------- 転送メッセージ ----------")), std::string::npos);

    // A draft needs no BOX; its KEEP boxes number its own attachments and its MODE is restored.
    const std::string draft = Get("TYPE=DRAFT&USER=taro&FILE=" + std::string(kDraft) + ".eml");
    EXPECT_NE(draft.find("name=\"BCC\" value=\"boss@example.jp\""), std::string::npos) << draft;
    EXPECT_NE(draft.find("name=\"DRAFT\" value=\"" + std::string(kDraft) + ".eml\""), std::string::npos);
    EXPECT_NE(draft.find("name=\"KEEP\" value=\"1\" checked>plan.pdf"), std::string::npos);
    EXPECT_NE(draft.find("name=\"MODE\" value=\"reply\""), std::string::npos);
}

// Whatever BOX and FILE say, the page is the compose page with a notice, and
// nothing outside the user's stored messages is read or changed.
TEST_F(ComposeCommands, NamesThatAreNoStoredMessageGiveANotice) {
    // Cases cover empty names, encoded slashes and backslashes, dot directories, the address book
    // in any case, messages without a page, a control character, a very long name, another user's
    // box and a draft outside the draft box.
    const std::string japanese = std::string(kJapanese) + ".eml";
    const std::string longName(100000, 'a');
    const struct {
        const char* type;
        std::string box, file;
    } cases[] = {
        {"REPLY", "in", "20261211140500_gone@example.jp.eml"},
        {"REPLY", "in", ""},
        {"REPLY", "", japanese},
        {"REPLY", "..", "in%2F" + japanese},
        {"REPLY", "in", "..%2Fpassword.dat.copy"},
        {"REPLY", "in", "..%2F..%2F" + HexName("jiro") + "%2Fin%2F20261211000000_other@x.eml"},
        {"REPLY", ".", "password.dat.copy"},
        {"REPLY", "%2E%2E", "password.dat.copy"},
        {"FORWARD", "addressbook", "4B454E.dat"},
        {"FORWARD", "ADDRESSBOOK", "4B454E.dat"},
        {"FORWARD", "in%2F..", "password.dat.copy"},
        {"FORWARD", "in", "20261211000000_nopage@x.eml"},
        {"FORWARD", "in", "20261211000000_nopage@x.htm"},
        {"REPLYALL", "in", "summary.htm"},
        {"REPLYALL", "in", ".." },
        {"REPLYALL", "in", japanese + "%0A"},
        {"REPLYALL", "in", longName},
        {"REPLYALL", "in", "20261211140500_meeting-2@example.jp%5C..%5C..%5Cpassword.dat.copy"},
        {"DRAFT", "", "..%2Fin%2F" + japanese},
        {"DRAFT", "", japanese},  // a draft is only ever of the box "draft"
    };
    const auto before = Tree();
    // Each query must give a notice, show no secret, carry no ORIGFILE or MODE, and leave the
    // first TO field empty.
    for (const auto& c : cases) {
        const std::string query = std::string("TYPE=") + c.type + "&USER=taro&BOX=" + c.box + "&FILE=" + c.file;
        const std::string page = Get(query);
        EXPECT_NE(page.find("<p class=\"notice error\">"), std::string::npos) << query << "\n" << page.substr(0, 2000);
        EXPECT_EQ(page.find("secret"), std::string::npos) << query;
        EXPECT_EQ(page.find("name=\"ORIGFILE\""), std::string::npos) << query;
        EXPECT_EQ(page.find("name=\"MODE\""), std::string::npos) << query;
        // The first TO field found must be the empty one, so nothing from a message reached it.
        EXPECT_EQ(page.find("name=\"TO\" value=\"\""), page.find("name=\"TO\"")) << query;
    }
    const std::string gone = Get("TYPE=REPLY&USER=taro&BOX=in&FILE=20261211140500_gone@example.jp.eml");
    // A missing message gives its own notice text.
    EXPECT_NE(gone.find(Sjis("返信できません: そのメールは見つかりません。")), std::string::npos);
    // Another user's name is refused by the bridge.
    FakeRequest foreign = FakeRequest::Get("TYPE=REPLY&USER=jiro&BOX=in&FILE=20261211000000_other@x.eml");
    foreign.remoteUser = "taro";
    install_.Run(foreign, bridge::HandleRequest);
    EXPECT_EQ(foreign.written.find("secret"), std::string::npos);
    // No query changed any file.
    EXPECT_EQ(Tree(), before);
}

// The forward page posts its ticked boxes whichever mode is chosen: as an
// attachment, the original goes whole and the boxes are passed over.
TEST_F(ComposeCommands, AForwardAsAttachmentPassesOverTheTickedBoxes) {
    // The same ticks are passed over when the whole original is attached and kept as {1, 2} for an
    // inline forward, with a limit of 20.
    SendRequest typed;
    typed.mode = std::string(kModeForwardAttach);
    typed.origBox = "in";
    typed.origFile = std::string(kAttached) + ".eml";
    typed.keep = {"1", "2"};
    const ResolvedRequest attached = ResolveRequest(typed, userDir_, 20);
    EXPECT_EQ(attached.refusal, "");
    EXPECT_TRUE(attached.keep.empty());
    ASSERT_TRUE(attached.original);
    typed.mode = std::string(kModeForwardInline);
    const ResolvedRequest inlined = ResolveRequest(typed, userDir_, 20);
    EXPECT_EQ(inlined.refusal, "");
    EXPECT_EQ(inlined.keep, (std::vector<size_t>{1, 2}));
}

// Reads change nothing, whatever the method.
TEST_F(ComposeCommands, AReadFromAForeignPageChangesNothing) {
    // A POST of a read changes nothing, and a PUT of any read type shows none of the message's
    // contents.
    const auto before = Tree();
    FakeRequest post = FakeRequest::Post("TYPE=REPLY&USER=taro&BOX=in&FILE=" + std::string(kJapanese) + ".eml");
    post.remoteUser = "taro";
    install_.Run(post, bridge::HandleRequest);
    EXPECT_EQ(Tree(), before);
    for (const char* type : {"REPLY", "FORWARD", "DRAFT"}) {
        FakeRequest put = FakeRequest::Get(std::string("TYPE=") + type + "&USER=taro&BOX=in&FILE=" + kJapanese + ".eml");
        put.method = "PUT";
        put.remoteUser = "taro";
        install_.Run(put, bridge::HandleRequest);
        EXPECT_EQ(put.written.find(Sjis("佐藤")), std::string::npos) << type;
    }
    EXPECT_EQ(Tree(), before);
}

}  // namespace
}  // namespace kovax::send
