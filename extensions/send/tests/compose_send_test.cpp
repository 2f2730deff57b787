// Replies, forwards, several attachments, Bcc and drafts through the SEND
// request: the real sending program against the fake SMTP server, the
// original and the draft in real boxes built by the box build, the marks in
// the real message index.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extensions/send/tests/send_requests_fixture.h"
#include "mailindex/mail_index.h"
#include "platform/html_text.h"
#include "sender/sent_box.h"

namespace kovax::send {
namespace {

using namespace testing;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A message with a text part and two attachments ("first" and "second bytes").
const std::string kOriginal =
    "Date: Fri, 11 Dec 2026 14:05:00 +0900\r\n"
    "From: Ken Sato <ken.sato@example.jp>\r\n"
    "To: taro@kovax.test\r\n"
    "Subject: report\r\n"
    "Message-ID: <orig@example.jp>\r\n"
    "References: <root@example.jp>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "the text\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"one.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"one.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "Zmlyc3Q=\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"two.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"two.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "c2Vjb25kIGJ5dGVz\r\n"
    "--b1--\r\n";
// The name joins a stamp taken from the Date header with the Message-ID and ends in ".eml"; the
// forward-as-attachment test strips the last four characters to reach the page name.
const std::string kOriginalFile = "20261211140500_orig@example.jp.eml";

// Every test starts with this original in taro's in box and its pages and index rows built, so
// ORIGBOX/ORIGFILE requests and Row lookups have a real message to reach.
class ComposeRequests : public SendRequests {
protected:
    void SetUp() override {
        SendRequests::SetUp();
        std::filesystem::create_directories(userDir_ + "/in");
        // The file is written through the fixture root by its path relative to it, and only then
        // are the box pages rebuilt, so the rebuild sees it.
        root_.Write(Relative(userDir_) + "/in/" + kOriginalFile, kOriginal);
        // A failed rebuild stops the test here, since every later lookup of the original would
        // fail for a reason unrelated to the request.
        ASSERT_TRUE(sender::RebuildBoxPages(userDir_, "in", "IN"));
    }

    // Builds the fields of a reply-like SEND as taro; `extra` is appended after the base fields,
    // so repeated names such as KEEP keep the order the test gives them. `to` defaults to the
    // original's sender.
    Fields Mail(Fields extra, std::string to = "ken.sato@example.jp") {
        Fields fields{{"TYPE", "SEND"}, {"USER", "taro"}, {"TO", to}, {"SUBJECT", "Re: report"}, {"BODY", "> the text\r\nok"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    }

    std::optional<mailindex::MessageRow> Row(const std::string& box, const std::string& file) {
        // The index is opened anew on each call, so the row reflects whatever the request wrote;
        // an index that fails to open gives nullopt just like a missing row.
        const auto index = mailindex::MailIndex::Open(userDir_);
        return index ? index->Find(box, file) : std::nullopt;
    }

    // Only ".eml" names count as drafts, so the box's own files (its summary and counter) are left
    // out; a draft directory that was never created gives an empty list.
    std::vector<std::string> Drafts() {
        std::vector<std::string> drafts;
        if (!std::filesystem::exists(userDir_ + "/draft")) return drafts;
        for (const std::string& name : SortedNames(userDir_ + "/draft"))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".eml") drafts.push_back(name);
        return drafts;
    }

    // The delivered data with the dot-stuffing undone.
    std::string Delivered() {
        std::string sent = server_.Data();
        // Each "\r\n.." loses the dot after the line break, so the line "..x" becomes ".x"; the
        // search starts again from the beginning after every erase.
        for (size_t at; (at = sent.find("\r\n..")) != std::string::npos;) sent.erase(at + 2, 1);
        return sent;
    }
};

TEST_F(ComposeRequests, ReplyCarriesItsIdsAndMarksTheOriginalAnswered) {
    const std::string page = Send(Mail({{"MODE", "reply"}, {"ORIGBOX", "IN"}, {"ORIGFILE", kOriginalFile},
                                        {"INREPLYTO", "<orig@example.jp>"},
                                        {"REFERENCES", "<root@example.jp> <orig@example.jp>"}}));
    // A successful send answers with a page that leads to the out box copy.
    EXPECT_NE(page.find("BOX=OUT&FILE="), std::string::npos) << page;
    // Both headers must appear adjacent and in this order, with the References value passed
    // through exactly as given.
    EXPECT_NE(Delivered().find("In-Reply-To: <orig@example.jp>\r\nReferences: <root@example.jp> <orig@example.jp>\r\n"),
              std::string::npos)
        << Delivered();
    const auto row = Row("in", kOriginalFile);
    ASSERT_TRUE(row);
    // A reply sets only the answered mark; forwarded stays clear.
    EXPECT_TRUE(row->answered);
    EXPECT_FALSE(row->forwarded);
}

// The original by its page's name, as the message page links it, works too.
TEST_F(ComposeRequests, ForwardAsAttachmentSendsTheOriginalsBytes) {
    // The page name is the ".eml" name with ".htm" in its place; the lower-case box "in" is
    // accepted as well as "IN".
    const std::string page = kOriginalFile.substr(0, kOriginalFile.size() - 4) + ".htm";
    Send(Mail({{"MODE", "forward-attach"}, {"ORIGBOX", "in"}, {"ORIGFILE", page}}, "a@kovax.test"));
    const std::string sent = Delivered();
    EXPECT_NE(sent.find("Content-Type: message/rfc822\r\n"), std::string::npos) << sent;
    // The original's bytes must appear unchanged between the part's blank line and the CRLF that
    // starts the next boundary.
    EXPECT_NE(sent.find("Content-Disposition: inline\r\n\r\n" + kOriginal + "\r\n--"), std::string::npos) << sent;
    const auto row = Row("in", kOriginalFile);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->forwarded);
    EXPECT_FALSE(row->answered);
}

TEST_F(ComposeRequests, ForwardInlineKeepsTheChosenAttachments) {
    // KEEP asks for attachment 2 before attachment 1, so the order checks below can tell request
    // order from the original's order.
    Send(Mail({{"MODE", "forward-inline"}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}, {"KEEP", "2"},
               {"KEEP", "1"}}, "a@kovax.test"),
         std::vector<Upload>{{"mine.txt", "mine"}});
    const std::string sent = Delivered();
    // The upload "mine" appears as its base64 text.
    const size_t mine = sent.find("bWluZQ==");          // the upload first,
    const size_t second = sent.find("c2Vjb25kIGJ5dGVz");  // then the kept ones in the order asked
    const size_t first = sent.find("Zmlyc3Q=");
    ASSERT_NE(mine, std::string::npos) << sent;
    ASSERT_NE(second, std::string::npos) << sent;
    ASSERT_NE(first, std::string::npos) << sent;
    EXPECT_LT(mine, second);
    EXPECT_LT(second, first);
    EXPECT_NE(sent.find("filename=\"two.bin\""), std::string::npos);
    // Forwarding inline marks the original forwarded just as forwarding it as an attachment does.
    EXPECT_TRUE(Row("in", kOriginalFile)->forwarded);
    EXPECT_TRUE(Leftovers().empty());
}

// Two files of one name stay two attachments; Bcc is an envelope recipient
// and in the out box copy only.
TEST_F(ComposeRequests, SeveralAttachmentsAndBcc) {
    // The Bcc has a display name, and the two uploads with the same name differ only in content.
    const std::string page =
        Send(Mail({{"BCC", "Hidden <hidden@kovax.test>"}}, "a@kovax.test"),
             std::vector<Upload>{{"same.txt", "one"}, {"same.txt", "two"}, {"other.txt", "three"}});
    EXPECT_NE(page.find("BOX=OUT&FILE="), std::string::npos) << page;
    const std::string sent = Delivered();
    // Each of the three upload contents must appear in base64, so neither same-named file replaced
    // the other.
    for (const char* base64 : {"b25l", "dHdv", "dGhyZWU="}) EXPECT_NE(sent.find(base64), std::string::npos) << base64;
    // No part of the Bcc reaches the delivered data, not even its display name.
    EXPECT_EQ(sent.find("hidden"), std::string::npos) << sent;
    // The Bcc address still appears as an envelope recipient in the SMTP conversation.
    EXPECT_NE(std::find(server_.Commands().begin(), server_.Commands().end(), "RCPT TO:<hidden@kovax.test>"),
              server_.Commands().end());
    std::string copy;
    for (const std::string& name : SortedNames(userDir_ + "/out"))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".eml") copy = ReadWholeFile(userDir_ + "/out/" + name);
    // The out box copy is the delivered data with a Bcc header in front, and the display name is
    // written quoted.
    EXPECT_EQ(copy, "Bcc: \"Hidden\" <hidden@kovax.test>\r\n" + sent);
}

TEST_F(ComposeRequests, LimitsAreNamedAndTheMailKept) {
    struct Case {
        const char* what;
        std::string settings;
        Fields extra;
        size_t uploads;
        size_t uploadSize;
        std::string reason;
    };
    // For the last limit case, three uploads of 400000 bytes give 1200000 bytes, above a 1 MB
    // limit. For the "kept ones count too" case, one upload and two kept attachments make three,
    // one more than the setting of 2.
    const Case cases[] = {
        {"21 attachments", "", {}, 21, 10, "A mail takes at most 20 attachments."},
        {"more than the setting", "MAXATTACHMENTS=2\n", {}, 3, 10, "A mail takes at most 2 attachments."},
        {"kept ones count too", "MAXATTACHMENTS=2\n",
         {{"MODE", "forward-inline"}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}, {"KEEP", "1"}, {"KEEP", "2"}},
         1, 10, "A mail takes at most 2 attachments."},
        {"total too large", "MAXATTACH=1\n", {}, 3, 400000, "The attachments together are larger than 1 MB."},
        {"refused Bcc address", "", {{"BCC", "ok@kovax.test, bad<@kovax.test"}}, 1, 10, "(bad<@kovax.test)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets its own settings; the first case passes an empty string and expects the
        // limit of 20.
        Configure(c.settings);
        std::vector<Upload> uploads;
        for (size_t i = 0; i < c.uploads; ++i) uploads.push_back({"f" + std::to_string(i) + ".bin", std::string(c.uploadSize, 'x')});
        const std::string page = Send(Mail(c.extra), uploads);
        // The reason is searched for in its HTML-escaped form, so the "<" in the refused Bcc is
        // matched as it appears on the page.
        EXPECT_NE(page.find(HtmlText(c.reason)), std::string::npos) << page;
        // A refusal gives back the form with the typed values in place, here the subject field.
        EXPECT_NE(page.find("name=\"SUBJECT\" size=\"60\" value=\"Re: report\""), std::string::npos);
        EXPECT_NE(page.find("f0.bin"), std::string::npos);  // to be chosen again
        // An empty command list means no SMTP connection was made, so nothing was sent.
        EXPECT_TRUE(server_.Commands().empty());
        EXPECT_TRUE(Leftovers().empty());
    }
}

// Hostile values: nothing is sent, marked or read outside the user's boxes.
TEST_F(ComposeRequests, AttackRowsAreRefused) {
    // A second user, jiro, gets a valid copy of the original with the same templates and rebuilt
    // pages, so the one refusal that reaches his box cannot come from a missing file.
    const std::string otherDir = UserDirectory(data_, "jiro");
    std::filesystem::create_directories(otherDir + "/in");
    root_.Write(Relative(otherDir) + "/in/" + kOriginalFile, kOriginal);
    for (const char* name : {"temp1.htm", "temp2.htm", "temp3.htm"})
        std::filesystem::copy_file(userDir_ + "/" + name, otherDir + "/" + name);
    ASSERT_TRUE(sender::RebuildBoxPages(otherDir, "in", "IN"));
    // The path climbs out of taro's directory into jiro's in box.
    const std::string otherBox = "../" + std::filesystem::path(otherDir).filename().string() + "/in";
    struct Case {
        const char* what;
        Fields extra;
        std::string reason;
    };
    const std::string fwd = "forward-inline";
    const Case cases[] = {
        {"KEEP not a number", {{"MODE", fwd}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}, {"KEEP", "1x"}},
         "not given by its number"},
        {"KEEP zero", {{"MODE", fwd}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}, {"KEEP", "0"}},
         "not given by its number"},
        {"KEEP huge", {{"MODE", fwd}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}, {"KEEP", "99999999999"}},
         "not given by its number"},
        {"KEEP out of range", {{"MODE", fwd}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}, {"KEEP", "3"}},
         "no attachment 3"},
        {"KEEP without a source", {{"KEEP", "1"}}, "no message to keep attachments of"},
        {"ORIGFILE with dots", {{"MODE", "reply"}, {"ORIGBOX", "in"}, {"ORIGFILE", "../in/" + kOriginalFile}}, "is gone"},
        {"ORIGFILE a dot name", {{"MODE", "reply"}, {"ORIGBOX", "in"}, {"ORIGFILE", "..eml"}}, "is gone"},
        {"ORIGFILE the summary", {{"MODE", "reply"}, {"ORIGBOX", "in"}, {"ORIGFILE", "summary.htm"}}, "is gone"},
        {"ORIGBOX the user directory", {{"MODE", "reply"}, {"ORIGBOX", "."}, {"ORIGFILE", "password.dat"}}, "is gone"},
        {"another user's box", {{"MODE", "forward-attach"}, {"ORIGBOX", otherBox}, {"ORIGFILE", kOriginalFile}},
         "is gone"},
        {"forward-attach without original", {{"MODE", "forward-attach"}}, "not given"},
        {"unknown mode", {{"MODE", "bounce"}}, "mode"},
        {"CR LF in INREPLYTO", {{"INREPLYTO", "<a@b>\r\nBcc: spy@evil.test"}}, "In-Reply-To is not"},
        {"LF in REFERENCES", {{"REFERENCES", "<a@b>\nX: y"}}, "References is not"},
        {"draft of another box", {{"DRAFT", kOriginalFile}}, "The draft is gone."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = Send(Mail(c.extra));
        EXPECT_NE(page.find(c.reason), std::string::npos) << page;
        EXPECT_TRUE(server_.Commands().empty());
        EXPECT_TRUE(Leftovers().empty());
    }
    // After every case, the original still carries neither mark and no draft was written.
    const auto row = Row("in", kOriginalFile);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->answered || row->forwarded);
    EXPECT_TRUE(Drafts().empty());
}

// A GET changes nothing: no draft, no mark, no mail.
TEST_F(ComposeRequests, GetSavesAndMarksNothing) {
    // The query carries SAVEDRAFT and a reply to the original, so the 405 status alone shows that
    // the GET changed nothing.
    FakeRequest request = FakeRequest::Get("TYPE=SEND&USER=taro&TO=a%40kovax.test&SAVEDRAFT=1&MODE=reply&ORIGBOX=in&"
                                           "ORIGFILE=" + kOriginalFile);
    request.remoteUser = "taro";
    // The request goes straight to the bridge with the temp directory and its upload subdirectory.
    bridge::ProcessRequest(request, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"});
    EXPECT_EQ(request.statusCode, 405u);
    EXPECT_TRUE(Drafts().empty());
    EXPECT_FALSE(Row("in", kOriginalFile)->answered);
    EXPECT_TRUE(server_.Commands().empty());
}

// A failed send leaves the original unmarked and the draft in place.
TEST_F(ComposeRequests, FailedSendMarksNothingAndKeepsTheDraft) {
    // This first request saves a draft without sending, so the failing send below has a draft to
    // keep.
    Send(Mail({{"SAVEDRAFT", "1"}, {"MODE", "reply"}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}}));
    ASSERT_EQ(Drafts().size(), 1u);
    // Every RCPT TO line gets a 550 answer; other lines get nullopt and fall through to the fake
    // server's normal reply.
    server_.hook = [](const std::string& line) -> std::optional<FakeReply> {
        if (line.rfind("RCPT TO:", 0) == 0) return FakeReply{{"550 unknown user\r\n"}};
        return std::nullopt;
    };
    const std::string page = Send(Mail({{"MODE", "reply"}, {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile},
                                        {"DRAFT", Drafts()[0]}}));
    EXPECT_NE(page.find("the server refused it"), std::string::npos) << page;
    // The draft is still there and the original is still unmarked after the refusal.
    EXPECT_EQ(Drafts().size(), 1u);
    EXPECT_FALSE(Row("in", kOriginalFile)->answered);
}

// Saved with an attachment and a Bcc, listed like any box, saved again in
// place, then sent: the attachment goes along by number and the draft leaves
// the box with its page, its attachment file and its index row.
TEST_F(ComposeRequests, DraftSavedReplacedAndSent) {
    const std::string saved = Send(Mail({{"SAVEDRAFT", "1"}, {"BCC", "hidden@kovax.test"}, {"MODE", "reply"},
                                         {"ORIGBOX", "in"}, {"ORIGFILE", kOriginalFile}}),
                                   std::vector<Upload>{{"notes.txt", "draft notes"}});
    // The page must carry the same notice bytes that the compose-template test expects inside its
    // notice paragraph.
    EXPECT_NE(saved.find("\x89\xBA\x8F\x91\x82\xAB\x82\xF0\x95\xDB\x91\xB6\x82\xB5\x82\xDC\x82\xB5\x82\xBD"),
              std::string::npos)
        << saved;
    EXPECT_TRUE(server_.Commands().empty());
    ASSERT_EQ(Drafts().size(), 1u);
    std::string draft = Drafts()[0];
    const std::string text = ReadWholeFile(userDir_ + "/draft/" + draft);
    // The draft file opens with the Bcc header, so the Bcc is kept for a later send.
    EXPECT_EQ(text.rfind("Bcc: hidden@kovax.test\r\n", 0), 0u) << text;
    // This header stores the compose mode, the identity and the original's box and file in the
    // draft itself.
    EXPECT_NE(text.find("X-Kovax-Draft: mode=reply; identity=0; origbox=in; origfile=" + kOriginalFile + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ZHJhZnQgbm90ZXM="), std::string::npos);  // "draft notes"
    // The upload is also stored as its own file beside the draft.
    EXPECT_TRUE(std::filesystem::exists(userDir_ + "/draft/notes.txt"));
    // The answer page carries the draft's file name in a DRAFT field, which a later save or send
    // passes back.
    EXPECT_NE(saved.find("name=\"DRAFT\" value=\"" + draft + "\""), std::string::npos) << saved;
    {
        const auto index = mailindex::MailIndex::Open(userDir_);
        mailindex::ListResult list;
        // The draft box is listed through the index like any other box.
        ASSERT_TRUE(index->List("draft", {}, list));
        EXPECT_EQ(list.total, 1);
    }

    // Saved again from the opened draft, keeping its attachment: still one draft.
    Send(Mail({{"SAVEDRAFT", "1"}, {"DRAFT", draft}, {"KEEP", "1"}, {"MODE", "reply"}, {"ORIGBOX", "in"},
               {"ORIGFILE", kOriginalFile}}));
    ASSERT_EQ(Drafts().size(), 1u);
    // The name is read again after the re-save, since the test does not assume it stayed the same.
    draft = Drafts()[0];
    EXPECT_NE(ReadWholeFile(userDir_ + "/draft/" + draft).find("ZHJhZnQgbm90ZXM="), std::string::npos);

    // The draft's attachment goes along only because KEEP 1 names it.
    const std::string sent = Send(Mail({{"DRAFT", draft}, {"KEEP", "1"}, {"MODE", "reply"}, {"ORIGBOX", "in"},
                                        {"ORIGFILE", kOriginalFile}}));
    EXPECT_NE(sent.find("BOX=OUT&FILE="), std::string::npos) << sent;
    EXPECT_NE(Delivered().find("ZHJhZnQgbm90ZXM="), std::string::npos);
    EXPECT_TRUE(Drafts().empty());
    // Only the box's own summary and counter stay.
    EXPECT_EQ(SortedNames(userDir_ + "/draft"), (std::vector<std::string>{"counter.dat", "summary.htm"}));
    // The original is marked answered only by this real send; saving the draft twice did not mark
    // it.
    EXPECT_TRUE(Row("in", kOriginalFile)->answered);
    const auto index = mailindex::MailIndex::Open(userDir_);
    mailindex::ListResult list;
    ASSERT_TRUE(index->List("draft", {}, list));
    EXPECT_EQ(list.total, 0);
    EXPECT_TRUE(Leftovers().empty());
}

// With the user's compose template, a saved draft and a refused send come
// back as the compose page itself: the notice above, the values in place, the
// draft's attachments offered as ticked KEEP boxes.
TEST_F(ComposeRequests, PagesAfterASaveOrARefusalAreTheComposePage) {
    // Copying the compose template into taro's web directory is what makes the save and refusal
    // pages come back as the compose page.
    std::filesystem::create_directories(UserDirectory(root_.File("www"), "taro"));
    std::filesystem::copy_file(std::string(KOVAX_TEMPLATES) + "/compose.htm",
                               UserDirectory(root_.File("www"), "taro") + "/compose.htm");
    const std::string saved = Send(Mail({{"SAVEDRAFT", "1"}}, "a@kovax.test"),
                                   std::vector<Upload>{{"notes.txt", "draft notes"}});
    ASSERT_EQ(Drafts().size(), 1u);
    EXPECT_NE(saved.find("<p class=\"notice error\">\x89\xBA\x8F\x91\x82\xAB\x82\xF0\x95\xDB\x91\xB6\x82\xB5\x82\xDC\x82\xB5\x82\xBD</p>"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("value=\"" + Drafts()[0] + "\""), std::string::npos) << saved;
    // The draft's attachment is offered again as a KEEP checkbox that is already ticked.
    EXPECT_NE(saved.find("name=\"KEEP\" value=\"1\" checked>notes.txt"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Re: report"), std::string::npos);

    // The second address in TO is malformed, so the send is refused before any SMTP command is
    // issued.
    const std::string refused = Send(Mail({{"DRAFT", Drafts()[0]}, {"KEEP", "1"}}, "ok@kovax.test, broken<@x"),
                                     std::vector<Upload>{{"again.txt", "x"}});
    // The refused address is named escaped, inside parentheses.
    EXPECT_NE(refused.find("(broken&lt;@x)"), std::string::npos) << refused;
    EXPECT_NE(refused.find("again.txt"), std::string::npos);  // to be chosen again
    // The TO field keeps exactly what was typed, escaped for HTML.
    EXPECT_NE(refused.find("value=\"ok@kovax.test, broken&lt;@x\""), std::string::npos) << refused;
    EXPECT_NE(refused.find("name=\"KEEP\" value=\"1\" checked>notes.txt"), std::string::npos);
    EXPECT_TRUE(server_.Commands().empty());
    // A refused send leaves the existing draft as it was, still the only one.
    EXPECT_EQ(Drafts().size(), 1u);
}

}  // namespace
}  // namespace kovax::send
