// Replies, forwards and drafts filled from stored messages.
#include "extensions/send/reply_fill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companions/sjis/sjis_convert.h"
#include "extensions/send/source_message.h"
#include "mailmanager/engine/body_decoding.h"
#include "platform/byte_sink.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::send {
namespace {

using kovax::testing::ScopedTempDir;

// Turns a UTF-8 literal into the Shift-JIS bytes that the fill functions take and return, so each
// expectation can be written readably. sjis::Missing::kReference decides how a character with no
// Shift-JIS form is written.
std::string Sjis(std::string_view utf8) {
    std::string out;
    sjis::AppendFromUtf8(utf8, out, sjis::Missing::kReference);
    return out;
}

// Joins the KOVAX_FIXTURES directory with a file name, so "japanese.eml" becomes that directory
// plus "/japanese.eml".
std::string Fixture(std::string_view name) { return std::string(KOVAX_FIXTURES) + "/" + std::string(name); }

// Holds the parsed message on the heap beside what was read from it. Pointers taken from the
// message, such as an attachment's part, then stay valid when Opened is returned by value.
struct Opened {
    std::unique_ptr<engine::MailMessage> message;
    OriginalMail original;
};

Opened Open(const std::string& path) {
    Opened opened;
    opened.message = std::make_unique<engine::MailMessage>(path);
    // ParseBody runs before ReadOriginal so the original is read from a parsed message. Each call
    // gets fresh default engine settings.
    opened.message->ParseBody(0, -1, std::make_shared<const engine::EngineSettings>());
    opened.original = ReadOriginal(*opened.message);
    return opened;
}

// Both functions get each subject. A reply strips every leading reply or forward mark, in any case
// and with a half- or full-width colon, plus a list tag like "[ml:12]", then adds one "Re: ". A
// forward strips only forward marks and the list tag, keeping reply marks, then adds "Fwd: ".
TEST(ReplyFill, SubjectsCarryExactlyOneMark) {
    const struct {
        const char* subject;
        const char* reply;
        const char* forward;
    } cases[] = {
        {"来週の会議", "Re: 来週の会議", "Fwd: 来週の会議"},
        {"", "Re: ", "Fwd: "},
        {"Re: 会議", "Re: 会議", "Fwd: Re: 会議"},
        {"RE: re: Re[2]: Re(3): 会議", "Re: 会議", "Fwd: RE: re: Re[2]: Re(3): 会議"},
        {"返信: 会議", "Re: 会議", "Fwd: 返信: 会議"},
        {"返信：会議", "Re: 会議", "Fwd: 返信：会議"},
        {"Fwd: FW: Fw: 転送: 会議", "Re: 会議", "Fwd: 会議"},
        {"転送：Re: 会議", "Re: 会議", "Fwd: Re: 会議"},
        {"[ml:12] Re: 会議", "Re: 会議", "Fwd: Re: 会議"},
        // Case stays: only the marks go.
        {"re: Meeting NOTES", "Re: Meeting NOTES", "Fwd: re: Meeting NOTES"},
        // Not a mark: no colon after the word.
        {"Reply needed", "Re: Reply needed", "Fwd: Reply needed"},
        // What Shift-JIS lacks stays a reference.
        {"Re: Party &#x1F389;", "Re: Party &#x1F389;", "Fwd: Re: Party &#x1F389;"},
    };
    // The subject is streamed with each failure so the failing row can be named.
    for (const auto& c : cases) {
        EXPECT_EQ(ReplySubject(Sjis(c.subject)), Sjis(c.reply)) << c.subject;
        EXPECT_EQ(ForwardSubject(Sjis(c.subject)), Sjis(c.forward)) << c.subject;
    }
}

sender::Mailbox Box(std::string name, std::string address) { return {std::move(name), std::move(address)}; }

// Only the addresses are kept, in order, so these tests check which recipients remain and their
// order but not their display names.
std::vector<std::string> Addresses(const std::vector<sender::Mailbox>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.address);
    return out;
}

TEST(ReplyFill, RecipientsDropTheUsersOwnAndDuplicates) {
    const std::vector<std::string> own = {"taro@kovax.test", "sales@kovax.test"};
    OriginalMail original;
    original.from = {Box("Ken", "ken@example.jp")};
    original.to = {Box("", "taro@KOVAX.TEST"), Box("", "hanako@example.jp"), Box("", "sales@kovax.test")};
    original.cc = {Box("", "Hanako@EXAMPLE.jp"), Box("", "ken@Example.JP"), Box("", "ichiro@example.jp")};
    const struct {
        const char* what;
        OriginalMail original;
        bool toAll;
        std::vector<std::string> to, cc;
    } cases[] = {
        {"reply", original, false, {"ken@example.jp"}, {}},
        // The local part counts exactly: Hanako@ is another mailbox than hanako@.
        {"reply to all", original, true, {"ken@example.jp"}, {"hanako@example.jp", "Hanako@EXAMPLE.jp", "ichiro@example.jp"}},
        {"reply-to", [&] { OriginalMail o = original; o.replyTo = {Box("", "list@example.jp")}; return o; }(), true,
         {"list@example.jp"}, {"hanako@example.jp", "Hanako@EXAMPLE.jp", "ken@Example.JP", "ichiro@example.jp"}},
        // The user's own mail (from the out box): answered to its recipients.
        {"own mail", [&] { OriginalMail o = original; o.from = {Box("", "taro@KOVAX.test")}; return o; }(), false,
         {"hanako@example.jp"}, {}},
        {"no author", OriginalMail{}, true, {}, {}},
    };
    // A plain reply goes to the author only. A reply to all adds the other recipients to Cc. A
    // mail sent by the user goes to its own recipients. An empty original gives empty lists.
    for (const auto& c : cases) {
        const ReplyAddresses got = ReplyRecipients(c.original, c.toAll, own);
        EXPECT_EQ(Addresses(got.to), c.to) << c.what;
        EXPECT_EQ(Addresses(got.cc), c.cc) << c.what;
    }
}

// Quotes names that hold a comma, leaves a bare address without a name, writes Shift-JIS names
// unquoted, and escapes quotes with backslashes. In Shift-JIS the first character of ソフト ends in
// the backslash byte, yet it must read back unchanged.
TEST(ReplyFill, MailboxesAreWrittenSoTheyReadBack) {
    const std::vector<sender::Mailbox> list = {Box("Suzuki, Ichiro", "ichiro@example.jp"), Box("", "a@b.jp"),
                                               Box(Sjis("佐藤 健"), "ken@example.jp"), Box("a \"b\"", "q@b.jp"),
                                               Box(Sjis("ソフト"), "soft@example.jp")};
    const std::string text = MailboxesText(list);
    EXPECT_EQ(text, "\"Suzuki, Ichiro\" <ichiro@example.jp>, a@b.jp, " + Sjis("佐藤 健") +
                        " <ken@example.jp>, \"a \\\"b\\\"\" <q@b.jp>, " + Sjis("ソフト") + " <soft@example.jp>");
    // The written text must parse back without error into the same names and addresses, in the
    // same order.
    const sender::AddressList back = sender::ParseAddressList(text);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.mailboxes.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(back.mailboxes[i].address, list[i].address);
        EXPECT_EQ(back.mailboxes[i].displayName, list[i].displayName);
    }
}

// The message id is bracketed and appended last. Each id is kept once, at its first place. Folded
// whitespace collapses to single spaces, and malformed ids, including a malformed message id, are
// dropped.
TEST(ReplyFill, ReferencesEndInTheOriginalAndStayCapped) {
    std::string many;
    // Thirty ids go in, but the capped result keeps the first and the last eighteen (r13 to r30).
    // With the original appended, that makes twenty ids.
    for (int i = 1; i <= 30; ++i) many += "<r" + std::to_string(i) + "@x> ";
    std::string capped = "<r1@x>";
    for (int i = 13; i <= 30; ++i) capped += " <r" + std::to_string(i) + "@x>";
    const struct {
        std::string references, messageId, expected;
    } cases[] = {
        {"", "id@x", "<id@x>"},
        {"", "", ""},
        {"<a@x>\r\n <b@x>", "id@x", "<a@x> <b@x> <id@x>"},
        // Each id once; the original last.
        {"<a@x> <id@x> <a@x>", "id@x", "<a@x> <id@x>"},
        // Not ids: blanks inside, no brackets.
        {"<a b@x> c@x <d@x>", "bad id", "<d@x>"},
        {many, "id@x", capped + " <id@x>"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyReferences(c.references, c.messageId), c.expected) << c.references;
}

TEST(ReplyFill, ReplyToAJapaneseMailQuotesItUnderItsAttribution) {
    const Opened mail = Open(Fixture("japanese.eml"));
    UserAddresses user;
    user.own = {"taro@kovax.test", "sales@kovax.test"};
    user.identities = {{4, "hanako@example.jp"}};
    // The last argument is the user's zone offset in minutes, here 540 for nine hours ahead.
    const ComposeFill fill = ReplyFill(mail.original, true, user, 9 * 60);
    EXPECT_EQ(fill.mode, kModeReply);
    EXPECT_EQ(fill.to, Sjis("佐藤 健 <ken.sato@example.jp>"));
    // HANAKO@ is another local part than hanako@; only the domain's case is ignored.
    EXPECT_EQ(fill.cc, "hanako@example.jp, \"Suzuki, Ichiro\" <ichiro@Example.JP>, HANAKO@EXAMPLE.JP");
    EXPECT_EQ(fill.subject, Sjis("Re: 来週の会議"));
    // The body starts with two empty lines for typing, then the attribution. Each line is quoted
    // with "> ", and an empty line becomes a bare ">".
    EXPECT_EQ(fill.body, Sjis("\n\n2026年12月11日(金) 14:05 佐藤 健 <ken.sato@example.jp>:\n"
                              "> 来週の会議は月曜日の10時からです。\n>\n> よろしくお願いします。\n"));
    EXPECT_EQ(fill.inReplyTo, "<meeting-2@example.jp>");
    // The stored References are followed by the replied mail's own id, which is also the
    // In-Reply-To value.
    EXPECT_EQ(fill.references, "<meeting-0@example.jp> <meeting-1@example.jp> <meeting-2@example.jp>");
    // The mail came to hanako@, one of the user's identities.
    EXPECT_EQ(fill.identity, "4");
}

// Moving from zone 540 to 0 turns 14:05 into 05:05 on the same day. At -480 it becomes 21:05 on
// the day before, with the weekday following the date.
TEST(ReplyFill, AttributionTellsTheDateInTheUsersZone) {
    const Opened mail = Open(Fixture("japanese.eml"));
    const struct {
        int zone;
        const char* expected;
    } cases[] = {
        {9 * 60, "2026年12月11日(金) 14:05 佐藤 健 <ken.sato@example.jp>:"},
        {0, "2026年12月11日(金) 05:05 佐藤 健 <ken.sato@example.jp>:"},
        {-8 * 60, "2026年12月10日(木) 21:05 佐藤 健 <ken.sato@example.jp>:"},
    };
    for (const auto& c : cases) EXPECT_EQ(Attribution(mail.original, c.zone), Sjis(c.expected)) << c.zone;
    // A date that cannot be read leaves only the name and address before the colon.
    OriginalMail undated = mail.original;
    undated.date = "someday";
    EXPECT_EQ(Attribution(undated, 0), Sjis("佐藤 健 <ken.sato@example.jp>:"));
}

// Quoting uses the text a reader sees. Characters Shift-JIS lacks become numeric references, and
// an HTML-only mail is reduced to its text.
TEST(ReplyFill, TextIsWhatAReaderSeesWithReferencesForWhatShiftJisLacks) {
    const struct {
        const char* file;
        std::string quoted;
    } cases[] = {
        {"utf8.eml", Sjis("> See you there &#x1F600;\n> パーティーは土曜日です。\n")},
        // No markup, style or script of an HTML-only mail.
        {"html_only.eml", Sjis("> 本日限りの&セール\n>\n> 二行目\n")},
    };
    for (const auto& c : cases) {
        const Opened mail = Open(Fixture(c.file));
        EXPECT_EQ(QuotedText(mail.original.text, mail.original.textCut), c.quoted) << c.file;
    }
    const Opened utf8 = Open(Fixture("utf8.eml"));
    // With no own addresses and not replying to all, only the reply address is filled.
    const ComposeFill fill = ReplyFill(utf8.original, false, {}, 9 * 60);
    EXPECT_EQ(fill.to, "list@example.com");
    EXPECT_EQ(fill.subject, Sjis("Re: Party &#x1F389; パーティー"));
    EXPECT_NE(fill.body.find(Sjis("2026年12月15日(火) 16:30 Alice <alice@example.com>:\n")), std::string::npos)
        << fill.body;
}

TEST(ReplyFill, LongQuotesAreCutAfterAWholeLineWithANote) {
    ScopedTempDir dir;
    std::string body;
    // Each line is twenty Shift-JIS bytes, forty digits and a newline, 61 bytes in all. The loop
    // stops once the body reaches 1,300,000 bytes, well past kMaxQuoteBytes.
    const std::string line = Sjis("あいうえおかきくけこ") + "0123456789012345678901234567890123456789\n";
    while (body.size() < 1'300'000) body += line;
    const std::string path =
        dir.Write("long.eml", "From: a@b.jp\r\nSubject: x\r\nContent-Type: text/plain; charset=Shift_JIS\r\n\r\n" + body);
    const Opened mail = Open(path);
    // The cut already happens when the original is read. textCut records it, so the quote and the
    // forward can add the note.
    EXPECT_TRUE(mail.original.textCut);
    EXPECT_LE(mail.original.text.size(), kMaxQuoteBytes);
    const std::string note = Sjis("[1 MB を超える部分は省略しました]\n");
    for (const std::string& text : {QuotedText(mail.original.text, mail.original.textCut), ForwardedText(mail.original)}) {
        ASSERT_TRUE(text.ends_with(note));
        EXPECT_LE(text.size(), kMaxQuoteBytes + 2048);
        // Every line before the note is whole.
        const std::string kept = text.substr(0, text.size() - note.size());
        // The kept text must end in the last ten digits and the newline of a whole line, so no
        // line is split at the cut.
        EXPECT_TRUE(kept.ends_with(line.substr(line.size() - 11))) << kept.substr(kept.size() - 80);
    }
    // A short text is not cut, and a quote made long by its marks is.
    EXPECT_EQ(QuotedText("a\n", false), "> a\n");
    // Newlines stay under the limit unquoted, but each becomes ">\n" when quoted, nearly doubling
    // the size. The quote is cut and noted even though textCut is false.
    std::string empties(kMaxQuoteBytes - 10, '\n');
    const std::string quoted = QuotedText(empties, false);
    EXPECT_TRUE(quoted.ends_with(note));
    EXPECT_LE(quoted.size(), kMaxQuoteBytes + note.size());
}

TEST(ReplyFill, ForwardInlineShowsTheOriginalAndOffersItsAttachments) {
    const Opened mail = Open(Fixture("attachment.eml"));
    const std::vector<SourceAttachment> attachments = SourceAttachments(*mail.message);
    ASSERT_EQ(attachments.size(), 2u);
    // Attachments are numbered from 1. A size is the decoded byte count, as the CSV's size equals
    // its Shift-JIS content with "\n" line ends.
    EXPECT_EQ(attachments[0].number, 1);
    EXPECT_EQ(attachments[0].name, Sjis("見積書.csv"));
    EXPECT_EQ(attachments[0].size, Sjis("品名,数量\nりんご,3\n").size());
    EXPECT_EQ(attachments[1].number, 2);
    EXPECT_EQ(attachments[1].name, "dot.png");
    EXPECT_EQ(attachments[1].size, 8u);

    // Only the first attachment is chosen, so the fill carries exactly one. A forward answers
    // nothing, so In-Reply-To stays empty.
    const ComposeFill fill = ForwardFill(mail.original, {{1, attachments[0].name, attachments[0].size}});
    EXPECT_EQ(fill.mode, kModeForwardInline);
    EXPECT_EQ(fill.to, "");
    EXPECT_EQ(fill.subject, Sjis("Fwd: 見積書"));
    EXPECT_EQ(fill.body, Sjis("\n\n---------- 転送メッセージ ----------\n"
                              "From: 佐藤 健 <ken.sato@example.jp>\n"
                              "Date: Fri, 11 Dec 2026 15:00:00 +0900\n"
                              "Subject: 見積書\n"
                              "To: taro@kovax.test\n\n"
                              "見積書を送ります。\n"));
    ASSERT_EQ(fill.attachments.size(), 1u);
    EXPECT_EQ(fill.inReplyTo, "");
}

// KEEP numbers attachments as the box build lists them, which the send takes
// them by: a nested message's own attachments before the message itself.
TEST(ReplyFill, AttachmentsAreNumberedAsTheBoxBuildListsThem) {
    for (const char* file : {"attachment.eml", "nested.eml", "japanese.eml"}) {
        const Opened mail = Open(Fixture(file));
        std::vector<std::string> names;
        for (const SourceAttachment& a : SourceAttachments(*mail.message)) {
            // Numbers must run 1, 2, 3 in list order. Each name plus a newline must rebuild
            // AttachmentNames exactly.
            EXPECT_EQ(a.number, int(names.size()) + 1);
            names.push_back(a.name + "\n");
        }
        std::string listed;
        for (const std::string& name : names) listed += name;
        EXPECT_EQ(listed, mail.message->AttachmentNames()) << file;
    }
    const Opened nested = Open(Fixture("nested.eml"));
    const std::vector<SourceAttachment> list = SourceAttachments(*nested.message);
    // The nested message's inner.txt comes before fwd.eml itself, and then outer.pdf.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "inner.txt");
    EXPECT_EQ(list[0].size, 5u);  // "abc" and its line end
    EXPECT_EQ(list[1].name, "fwd.eml");
    EXPECT_EQ(list[2].name, "outer.pdf");
    EXPECT_EQ(list[2].size, 9u);
    // The nested message stays open for its part: the send decodes it.
    std::string inner;
    StringSink sink(inner);
    ASSERT_NE(list[0].part, nullptr);
    // Decoding the part through the message kept in Opened yields "abc" with a CRLF line end.
    engine::DecodeBody(*list[0].part, sink, engine::BodyDecoding{.base64 = true, .lineEnd = "\r\n"});
    EXPECT_EQ(inner, "abc\r\n");
}

TEST(ReplyFill, DraftReadsBackWhatWasSaved) {
    const Opened mail = Open(Fixture("draft.eml"));
    // Addresses, subject, body, threading ids, identity, mode and the replied mail's box and file
    // all come back from the saved draft.
    const ComposeFill fill = DraftFill(mail.original, {{1, "plan.pdf", 9}});
    EXPECT_EQ(fill.to, Sjis("佐藤 健 <ken.sato@example.jp>"));
    EXPECT_EQ(fill.cc, "hanako@example.jp");
    EXPECT_EQ(fill.bcc, "boss@example.jp");
    EXPECT_EQ(fill.subject, Sjis("Re: 来週の会議"));
    EXPECT_EQ(fill.body, Sjis("了解です。\n\n> 来週の会議\n"));
    EXPECT_EQ(fill.inReplyTo, "<meeting-2@example.jp>");
    EXPECT_EQ(fill.references, "<meeting-1@example.jp> <meeting-2@example.jp>");
    EXPECT_EQ(fill.identity, "3");
    EXPECT_EQ(fill.mode, kModeReply);
    EXPECT_EQ(fill.origBox, "in");
    EXPECT_EQ(fill.origFile, "20261211140500_meeting-2@example.jp.eml");
    ASSERT_EQ(fill.attachments.size(), 1u);

    // A line of another shape: what cannot be read is passed over.
    const struct {
        const char* line;
        const char* identity;
        std::string_view mode;
    } cases[] = {
        {"identity=x7; mode=sideways", "", kModeNew},
        {"mode=forward-attach;identity=12", "12", kModeForwardAttach},
        {"garbage", "", kModeNew},
        {";;=;", "", kModeNew},
    };
    for (const auto& c : cases) {
        // Each case copies the read draft and replaces only its draft line, with no attachments
        // chosen.
        OriginalMail draft = mail.original;
        draft.draftLine = c.line;
        const ComposeFill other = DraftFill(draft, {});
        EXPECT_EQ(other.identity, c.identity) << c.line;
        EXPECT_EQ(other.mode, c.mode) << c.line;
    }
}

}  // namespace
}  // namespace kovax::send
