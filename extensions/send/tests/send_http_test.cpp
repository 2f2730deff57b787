// The send extension as a browser reaches it: through kovaxd, logged in, with
// the compose page's multipart post. The delivery goes to the test Postfix on
// 127.0.0.1:2525.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sender/tests/fake_smtp_server.h"
#include "sender/tests/loop_testing.h"
#include "extensions/send/tests/send_through_kovaxd.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::send {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kovax::server::testing::HttpResponse;
using kovax::server::testing::Kovaxd;
using kovax::testing::ReadWholeFile;

// "日本語" as a browser sends it (UTF-8) and as the page shows it (Shift-JIS).
const std::string kUtf8Nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
// The Shift-JIS bytes the handler's HTML pages must contain wherever kUtf8Nihongo was posted, so a
// match proves the text was converted and not passed through.
const std::string kSjisNihongo = "\x93\xFA\x96\x7B\x8C\xEA";
// Multipart inserts values without escaping, so no field value or attachment content may contain
// this string; Send passes the same string in the Content-Type header.
constexpr const char* kBoundary = "----KovaxHttpSend";

// One uploaded file part; `name` goes unescaped between the quotes of filename="...".
struct Attachment {
    std::string name;
    std::string content;
};

// Builds the form body: one part per field in the given order, then at most one file part, always
// named ATTACH, then the closing delimiter. For example, fields {{"A","1"}} and no file give
// "--B\r\nContent-Disposition: form-data; name=\"A\"\r\n\r\n1\r\n--B--\r\n", with B being
// kBoundary.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields, const Attachment* file) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                value + "\r\n";
    // A null `file` leaves the form with text fields only, which is how the tests send without an
    // upload.
    if (file)
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"ATTACH\"; filename=\"" +
                file->name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file->content + "\r\n";
    // The trailing "--" marks the last delimiter; without it the form is unterminated.
    return body + "--" + kBoundary + "--\r\n";
}

class SendHttp : public ::testing::Test {
protected:
    // smtpPort_ is read here, so a subclass must set it in its constructor, which runs before
    // SetUp; SendHttpFake does so.
    void SetUp() override {
        testing::StartWithSender(server_, "[SMTP]\nSERVER=127.0.0.1\nPORT=" + std::to_string(smtpPort_) + "\n",
                                 userDir_, cookie_);
    }
    void TearDown() override {
        // Neither the upload, the form nor the composed mail outlives its request.
        EXPECT_EQ(testing::FilesBelow(server_.TempDir()), std::vector<fs::path>());
        // A missing .spool directory also passes, since FilesBelow returns no files for a
        // directory that does not exist.
        EXPECT_EQ(testing::FilesBelow(userDir_ + "/.spool"), std::vector<fs::path>());
        // The server log is printed when kovaxd does not stop with status 0.
        EXPECT_EQ(server_.Stop(), 0) << server_.Log();
    }

    // Posts to the send path with taro's cookie and a multipart type whose boundary matches the
    // one Multipart writes.
    HttpResponse Send(const std::vector<std::pair<std::string, std::string>>& fields, const Attachment* file) {
        return server_.Post("/x/send", Multipart(fields, file), cookie_,
                            std::string("multipart/form-data; boundary=") + kBoundary);
    }

    // The default for the tests against the test Postfix; SendHttpFake replaces it with its fake
    // server's port.
    uint16_t smtpPort_ = 2525;  // the test Postfix
    Kovaxd server_;
    std::string userDir_;
    std::string cookie_;
};

// A TO of only a comma and spaces counts as no destination. The compose page comes back with every
// typed value, converted to Shift-JIS and HTML-escaped, and no out box copy is written.
TEST_F(SendHttp, MissingDestinationSaysSoAndKeepsTheTypedMail) {
    const Attachment file{"notes.txt", "some notes"};
    const HttpResponse page =
        Send({{"TYPE", "SEND"}, {"USER", "taro"}, {"TO", " , "}, {"CC", ""}, {"FROMNAME", "Taro"},
              {"SUBJECT", kUtf8Nihongo + " & more"}, {"BODY", "first line\r\n" + kUtf8Nihongo}},
             &file);
    ASSERT_EQ(page.status, 200) << server_.Log();
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_NE(page.body.find("You must supply at least one destination address."), std::string::npos) << page.body;
    // TO is shown back exactly as typed, with its spaces and comma, not as the parsed empty list.
    EXPECT_NE(page.body.find("name=\"TO\" size=\"60\" value=\" , \""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("name=\"FROMNAME\" size=\"60\" value=\"Taro\""), std::string::npos);
    // Both conversions in one value: UTF-8 becomes Shift-JIS and "&" becomes "&amp;".
    EXPECT_NE(page.body.find("name=\"SUBJECT\" size=\"60\" value=\"" + kSjisNihongo + " &amp; more\""),
              std::string::npos)
        << page.body;
    // The body's CRLF survives inside the textarea unchanged.
    EXPECT_NE(page.body.find(">first line\r\n" + kSjisNihongo + "</textarea>"), std::string::npos) << page.body;
    EXPECT_TRUE(testing::FilesBelow(userDir_ + "/out").empty());
}

// Under the integration lock: the test Postfix takes the mail.
TEST_F(SendHttp, DeliveredMailIsAnsweredWithTheOutBoxSummary) {
    // The Postfix fixture's state directory holds the delivered Maildir; without it the test
    // cannot find the delivery and stops here.
    const char* state = std::getenv("KOVAX_POSTFIX_STATE");
    ASSERT_NE(state, nullptr) << "run through ctest: the Postfix fixture sets KOVAX_POSTFIX_STATE";
    const fs::path delivered = fs::path(state) / "mail/testuser/Maildir/new";
    // The count before sending lets the wait loop skip rescanning until a new file has appeared.
    const size_t before = testing::FilesBelow(delivered).size();

    // 200000 bytes of i*7%251: i=0 gives 0, i=1 gives 7, i=36 gives 252%251=1, so the content
    // holds NULs and high bytes and exercises a binary attachment of some size.
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 % 251);
    const Attachment file{kUtf8Nihongo + ".bin", content};
    // Process id plus a clock count makes the subject unique, so earlier deliveries in the shared
    // Maildir are not taken for this one.
    const std::string token = std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const HttpResponse page = Send({{"TYPE", "SEND"}, {"USER", "taro"}, {"TO", "Test <testuser@kovax.test>"},
                                    {"CC", ""}, {"FROMNAME", "Taro"}, {"SUBJECT", "over http " + token},
                                    {"BODY", kUtf8Nihongo + "\r\nsecond line"}},
                                   &file);
    ASSERT_EQ(page.status, 200) << server_.Log();
    // The answer is the out box summary the run rebuilt.
    const std::string summary = ReadWholeFile(userDir_ + "/out/summary.htm");
    ASSERT_FALSE(summary.empty());
    // The reply must equal the rebuilt summary file byte for byte.
    EXPECT_EQ(page.body, summary);
    EXPECT_NE(page.body.find("BOX=OUT&FILE="), std::string::npos) << page.body;
    size_t copies = 0;
    // Exactly one .eml copy in the out tree shows the run stored the sent mail once.
    for (const fs::path& p : testing::FilesBelow(userDir_ + "/out")) copies += p.extension() == ".eml";
    EXPECT_EQ(copies, 1u);

    // Postfix filed it; the subject's token finds it among earlier deliveries.
    std::string mail;
    // Delivery is asynchronous: poll for up to 30 seconds, sleeping 50 ms between scans.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (mail.empty() && std::chrono::steady_clock::now() < deadline) {
        if (testing::FilesBelow(delivered).size() > before)
            for (const fs::path& p : testing::FilesBelow(delivered))
                if (const std::string text = ReadWholeFile(p.string()); text.find(token) != std::string::npos) mail = text;
        if (mail.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(mail.empty()) << "no delivery with subject token " << token;
    // The typed name is combined with the account's address, not with any typed address.
    EXPECT_NE(mail.find("From: \"Taro\" <taro@kovax.test>"), std::string::npos) << mail.substr(0, 2000);
    EXPECT_NE(mail.find("filename*=iso-2022-jp''"), std::string::npos);
}

// Against a scripted SMTP server in this process, served from its message
// loop while kovaxd handles the request.
class SendHttpFake : public SendHttp {
protected:
    // The constructor runs before SetUp, so the fake server's port is in place when SetUp writes
    // KOVAX.INI.
    SendHttpFake() {
        sender::testing::EnsureNotificationWindow();
        smtpPort_ = smtp_.Port();
    }

    // Runs `call` on another thread while this thread pumps its message loop, which serves the
    // fake SMTP server; a blocking call here instead would leave the server unserved while kovaxd
    // waits on it. If pumping times out, the expectation fails and get() still waits for the call
    // to return.
    HttpResponse Pumped(const std::function<HttpResponse()>& call) {
        auto done = std::async(std::launch::async, call);
        EXPECT_TRUE(sender::testing::PumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
        return done.get();
    }

    // A member of the derived class, so it is constructed before the constructor body above reads
    // its port.
    sender::testing::FakeSmtpServer smtp_;
};

// No request parameter ever names a file: ATTACH as a query or body parameter,
// with or without a command, reads and deletes nothing. Only the file part
// this request uploaded is attached.
TEST_F(SendHttpFake, AttachParameterNeverNamesAFile) {
    // A file outside the user's tree whose content must stay untouched and never appear in a mail.
    kovax::testing::ScopedTempDir elsewhere;
    const std::string secret = elsewhere.Write("secret.txt", "TOP SECRET CONTENT");
    // For example, "/tmp/x/secret.txt" becomes "%2Ftmp/x/secret.txt".
    const std::string encoded = "%2F" + secret.substr(1);  // the leading slash, encoded; the rest is plain
    // A URL-encoded form, with %40 standing for "@" in the address.
    const std::string mail = "TYPE=SEND&USER=taro&TO=a%40kovax.test&SUBJECT=s&BODY=b&FROMNAME=Taro";
    // One way of naming the file: the expected HTTP status and whether any SMTP traffic should
    // follow.
    struct Case {
        const char* what;
        std::function<HttpResponse()> call;
        int status;
        bool sent;
    };
    // GET is refused with 405 either way; a plain form with the command sends mail; ATTACH without
    // a command sends nothing; a multipart ATTACH that is a plain field rather than a file part
    // sends mail with no attachment.
    const Case cases[] = {
        {"GET with the command", [&] { return server_.Get("/x/send?" + mail + "&ATTACH=" + encoded, cookie_); }, 405,
         false},
        {"GET with ATTACH alone", [&] { return server_.Get("/x/send?ATTACH=" + encoded, cookie_); }, 405, false},
        {"POST form with the command", [&] { return server_.Post("/x/send", mail + "&ATTACH=" + encoded, cookie_); },
         200, true},
        {"POST form with ATTACH alone", [&] { return server_.Post("/x/send", "USER=taro&ATTACH=" + encoded, cookie_); },
         200, false},
        {"multipart with ATTACH as a plain field",
         [&] {
             return Send({{"TYPE", "SEND"}, {"USER", "taro"}, {"TO", "a@kovax.test"}, {"SUBJECT", "s"},
                          {"BODY", "b"}, {"ATTACH", secret}},
                         nullptr);
         },
         200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fake server, so `sent` is judged by growth in its command list, not
        // by its length.
        const size_t before = smtp_.Commands().size();
        const HttpResponse page = Pumped(c.call);
        EXPECT_EQ(page.status, c.status) << server_.Log();
        EXPECT_EQ(smtp_.Commands().size() > before, c.sent);
        if (c.sent) {
            // No "multipart" in the data means the mail has no attachment part at all.
            EXPECT_EQ(smtp_.Data().find("multipart"), std::string::npos) << smtp_.Data();
            EXPECT_EQ(smtp_.Data().find("secret.txt"), std::string::npos);
        }
        // Checked after every case: the file was neither deleted nor changed.
        EXPECT_EQ(ReadWholeFile(secret), "TOP SECRET CONTENT");
    }

    // An uploaded file part is attached.
    const Attachment file{"notes.txt", "uploaded notes"};
    // The same path with a real file part does attach it, so the refusals above are not a general
    // failure to attach.
    const HttpResponse page = Pumped([&] {
        return Send({{"TYPE", "SEND"}, {"USER", "taro"}, {"TO", "a@kovax.test"}, {"BODY", "b"}}, &file);
    });
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(smtp_.Data().find("filename=\"notes.txt\""), std::string::npos) << smtp_.Data();
    EXPECT_NE(smtp_.Data().find("dXBsb2FkZWQgbm90ZXM="), std::string::npos);  // base64 of the content
}

// A page of another site can neither send nor save a draft: kovaxd refuses
// the POST before the handler runs. The host's own page saves it.
TEST_F(SendHttpFake, ForeignOriginSendsAndSavesNothing) {
    const std::vector<std::pair<std::string, std::string>> fields{
        {"TYPE", "SEND"}, {"USER", "taro"}, {"TO", "a@kovax.test"}, {"BODY", "b"}, {"SAVEDRAFT", "1"}};
    const std::string body = Multipart(fields, nullptr);
    // A raw header line, since the request below is written out in full.
    const std::string type = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";
    // A foreign origin, the "null" origin and a missing Origin header are all refused with 403.
    for (const std::string origin : {"Origin: http://evil.example\r\n", "Origin: null\r\n", ""}) {
        SCOPED_TRACE(origin);
        const HttpResponse page = Pumped([&] {
            // The raw request text lets each case set or leave out the Origin header.
            return server_.Send(server::testing::RequestText("POST", "/x/send", Kovaxd::CookieLine(cookie_) + origin + type, body));
        });
        EXPECT_EQ(page.status, 403) << server_.Log();
    }
    // Not even the draft directory was created by the refused requests.
    EXPECT_FALSE(fs::exists(userDir_ + "/draft"));
    EXPECT_TRUE(smtp_.Commands().empty());
    // The same fields through the Send helper are accepted and saved as one draft.
    const HttpResponse saved = Pumped([&] { return Send(fields, nullptr); });
    EXPECT_EQ(saved.status, 200) << server_.Log();
    size_t drafts = 0;
    for (const fs::path& p : testing::FilesBelow(userDir_ + "/draft")) drafts += p.extension() == ".eml";
    EXPECT_EQ(drafts, 1u);
    EXPECT_TRUE(smtp_.Commands().empty());
}

// The typed sender name is a name only; the address is the account's.
TEST_F(SendHttpFake, ForgedSenderNameStaysAName) {
    // The typed name looks like an address, and one recipient's quoted name holds a comma.
    const HttpResponse page = Pumped([&] {
        return Send({{"TYPE", "SEND"}, {"USER", "taro"}, {"TO", "\"c,d\" <e@kovax.test>, f@kovax.test"},
                     {"FROMNAME", "CEO <ceo@bank.test>"}, {"BODY", "b"}},
                    nullptr);
    });
    ASSERT_EQ(page.status, 200) << server_.Log();
    // The whole typed name is quoted as a display name; the address is the account's.
    EXPECT_NE(smtp_.Data().find("From: \"CEO <ceo@bank.test>\" <taro@kovax.test>\r\n"), std::string::npos)
        << smtp_.Data();
    EXPECT_NE(smtp_.Data().find("To: \"c,d\" <e@kovax.test>, f@kovax.test\r\n"), std::string::npos);
    // Commands 2 and 3 are the two RCPT commands, one per address, so the comma inside the quotes
    // did not split the list into three.
    const std::vector<std::string> rcpt(smtp_.Commands().begin() + 2, smtp_.Commands().begin() + 4);
    EXPECT_EQ(rcpt, (std::vector<std::string>{"RCPT TO:<e@kovax.test>", "RCPT TO:<f@kovax.test>"}));
    // The envelope sender is also the account's address, never taken from FROMNAME.
    EXPECT_EQ(smtp_.Commands()[1], "MAIL FROM:<taro@kovax.test>");
}

}  // namespace
}  // namespace kovax::send
