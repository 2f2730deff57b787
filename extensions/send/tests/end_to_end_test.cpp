// The whole road of a Japanese mail on loopback: the send extension (through the
// bridge's fake request) runs the sending program, which delivers to a real
// Postfix; the delivered file is put into the Maildir a real Dovecot serves; the
// POP3 library fetches it back into an in box and the mail manager renders it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "bridge/testing/fake_request.h"
#include "common/account_file.h"
#include "common/user_tree.h"
#include "mailindex/mail_index.h"
#include "mailmanager/tessivar.h"
#include "platform/testing/scoped_temp_dir.h"
#include "pop3/fennick.h"
#include "sender/sent_box.h"

namespace kovax::send {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::testing::FakeRequest;
using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;

constexpr int kMailUid = 5000;

// As typed in a browser (UTF-8): subject "日本語のテスト", body "こんにちは。\n添付を送ります。",
// attachment "報告書.bin"; and the same texts in Shift-JIS, as pages show them.
const std::string kSubject = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88";
const std::string kBody =
    "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x82\r\n"
    "\xE6\xB7\xBB\xE4\xBB\x98\xE3\x82\x92\xE9\x80\x81\xE3\x82\x8A\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82";
const std::string kName = "\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8.bin";
const std::string kSjisSubject = "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x58\x83\x67";
const std::string kSjisBodyLine = "\x93\x59\x95\x74\x82\xF0\x91\x97\x82\xE8\x82\xDC\x82\xB7\x81\x42";
const std::string kSjisName = "\x95\xF1\x8D\x90\x8F\x91.bin";

std::string StateDir(const char* variable) {
    const char* state = std::getenv(variable);
    return state ? state : "";
}

std::vector<fs::path> Files(const fs::path& dir) {
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    return files;
}

// Waits for Postfix to file the mail sent after it held `before` files, puts
// that file alone into the Maildir Dovecot serves, and fetches it over POP3
// into `inbox`. The messages fetched, or -1 when none came.
int FetchDelivered(const fs::path& postfixNew, size_t before, const fs::path& dovecotMaildir,
                   const std::string& inbox) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Files(postfixNew).size() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::vector<fs::path> delivered = Files(postfixNew);
    if (delivered.size() != before + 1) return -1;
    std::sort(delivered.begin(), delivered.end(),
              [](const fs::path& a, const fs::path& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
    for (const char* sub : {"cur", "new", "tmp"})
        for (const fs::path& p : Files(dovecotMaildir / sub)) fs::remove(p);
    for (const fs::path& p : Files(dovecotMaildir))
        if (p.filename().string().rfind("dovecot", 0) == 0) fs::remove(p);
    const fs::path served = dovecotMaildir / "new" / "1000000.M1P1.kovax";
    fs::copy_file(delivered.back(), served);
    if (::chown(served.c_str(), kMailUid, kMailUid) != 0) return -1;
    return POP3_RetrieveAllMessages("127.0.0.1", "testuser", "secret", inbox.c_str(), ".eml", 1);
}

// A user "hanako" with an out box and the account file, and the configuration
// that sends through the Postfix fixture; the test writes the box templates.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        postfixNew = fs::path(StateDir("KOVAX_POSTFIX_STATE")) / "mail/testuser/Maildir/new";
        dovecotMaildir = fs::path(StateDir("KOVAX_DOVECOT_STATE")) / "mail/testuser/Maildir";
        ASSERT_TRUE(fs::is_directory(postfixNew)) << "run through ctest: the Postfix fixture sets KOVAX_POSTFIX_STATE";
        ASSERT_TRUE(fs::is_directory(dovecotMaildir / "new")) << "the Dovecot fixture sets KOVAX_DOVECOT_STATE";
        data = root.File("data");
        temp = root.File("tmp");
        userDir = UserDirectory(data, "hanako");
        relative = userDir.substr(root.Path().size() + 1);
        fs::create_directories(userDir + "/out");
        fs::create_directories(temp);
    }

    void TearDown() override { ::unsetenv("KOVAX_CONFIG_DIR"); }

    // The list page template `first`, then the row templates every box shares.
    void WriteTemplates(const std::string& first) {
        root.Write(relative + "/temp1.htm", first);
        root.Write(relative + "/temp2.htm", "<a href=\"/x/user?BOX=TTTTT&FILE=%s\">");
        root.Write(relative + "/temp3.htm", "<a href=\"%s\">");
    }

    void Configure() {
        AccountFile account;
        account.SetEmail("hanako@kovax.test");
        account.SetQuotaMegabytes(100);
        ASSERT_TRUE(WriteAccountFile(userDir, account));
        root.Write("KOVAX.INI", "[PROGRAM]\nPATH=" + data + "\n[SENDER]\nPATH=" KOVAX_CORVASH
                                "\n[SMTP]\nSERVER=127.0.0.1\nPORT=2525\n[FETCH]\nALLOW=127.0.0.1\n");
        ::setenv("KOVAX_CONFIG_DIR", root.Path().c_str(), 1);
    }

    // Posts the send form `body` as hanako; the answer leads to the out box.
    void Send(const std::string& body) {
        FakeRequest request = FakeRequest::Post(body);
        request.remoteUser = "hanako";
        ASSERT_EQ(bridge::ProcessRequest(request, bridge::HandleRequest, {temp, temp + "/uploadtemp"}),
                  KOVAX_STATUS_SUCCESS);
        EXPECT_NE(request.written.find("BOX=OUT&FILE="), std::string::npos) << request.written;
    }

    ScopedTempDir root;
    fs::path postfixNew;
    fs::path dovecotMaildir;
    std::string data;
    std::string temp;
    std::string userDir;
    std::string relative;  // userDir below root
};

// The text fields of a multipart form, each opened by `boundary`; the caller closes it.
std::string FormFields(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body;
}

TEST_F(EndToEnd, JapaneseMailWithAttachmentComesBackAsTyped) {
    WriteTemplates("<html>%s</html>");
    ASSERT_NO_FATAL_FAILURE(Configure());

    std::string attachment(300000, '\0');
    std::mt19937 random(16);
    for (char& c : attachment) c = char(random());
    const std::string boundary = "----KovaxEndToEnd";
    std::string body = FormFields(boundary, {{"TYPE", "SEND"}, {"USER", "hanako"}, {"TO", "testuser@kovax.test"},
                                             {"SUBJECT", kSubject}, {"BODY", kBody}, {"FROMNAME", "Hanako"}});
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ATTACH\"; filename=\"" + kName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + attachment + "\r\n--" + boundary + "--\r\n";

    const size_t before = Files(postfixNew).size();
    ASSERT_NO_FATAL_FAILURE(Send(body));

    // The out box holds the copy and its pages.
    std::vector<std::string> outNames;
    for (const fs::path& p : Files(userDir + "/out")) outNames.push_back(p.filename().string());
    EXPECT_EQ(std::count_if(outNames.begin(), outNames.end(), [](const std::string& n) { return n.ends_with(".eml"); }), 1);
    EXPECT_EQ(std::count_if(outNames.begin(), outNames.end(), [](const std::string& n) { return n.ends_with(".htm"); }), 2);

    const std::string inbox = root.File("in") + "/";
    fs::create_directories(inbox);
    ASSERT_EQ(FetchDelivered(postfixNew, before, dovecotMaildir, inbox), 1);
    ::unsetenv("KOVAX_CONFIG_DIR");
    // The messages, without the record of fetched ids the box also holds.
    std::vector<fs::path> fetched = Files(inbox);
    std::erase_if(fetched, [](const fs::path& p) { return p.extension() != ".eml"; });
    ASSERT_EQ(fetched.size(), 1u);

    const std::string pages = root.File("pages") + "/";
    fs::create_directories(pages);
    MailMessage_MailToHtml(fetched[0].c_str(), (pages + "message.htm").c_str(), pages.c_str(), "");
    const std::string page = ReadWholeFile(pages + "message.htm");
    EXPECT_NE(page.find(kSjisSubject), std::string::npos) << page;
    EXPECT_NE(page.find(kSjisBodyLine), std::string::npos) << page;
    EXPECT_NE(page.find("Hanako"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(pages + kSjisName), attachment) << "attachment file " << kSjisName;
}

// A reply goes out through Postfix, comes back through Dovecot into the in box
// that holds the original, and the index files it in the original's thread;
// the original is marked answered.
TEST_F(EndToEnd, ReplyComesBackIntoTheOriginalsThread) {
    fs::create_directories(userDir + "/in");
    WriteTemplates("<html>TTTTT</html>");
    const std::string original = "20261211140500_orig-e2e@kovax.test.eml";
    root.Write(relative + "/in/" + original,
               "Date: Fri, 11 Dec 2026 14:05:00 +0900\r\nFrom: testuser@kovax.test\r\nTo: hanako@kovax.test\r\n"
               "Subject: question\r\nMessage-ID: <orig-e2e@kovax.test>\r\n\r\nWill you come?\r\n");
    ASSERT_TRUE(sender::RebuildBoxPages(userDir, "in", "IN"));
    ASSERT_NO_FATAL_FAILURE(Configure());

    const std::string boundary = "----KovaxReply";
    std::string body = FormFields(
        boundary, {{"TYPE", "SEND"}, {"USER", "hanako"}, {"TO", "testuser@kovax.test"}, {"SUBJECT", "Re: question"},
                   {"BODY", "> Will you come?\r\nYes."}, {"MODE", "reply"}, {"ORIGBOX", "in"}, {"ORIGFILE", original},
                   {"INREPLYTO", "<orig-e2e@kovax.test>"}, {"REFERENCES", "<orig-e2e@kovax.test>"}});
    body += "--" + boundary + "--\r\n";
    const size_t before = Files(postfixNew).size();
    ASSERT_NO_FATAL_FAILURE(Send(body));

    ASSERT_EQ(FetchDelivered(postfixNew, before, dovecotMaildir, userDir + "/in/"), 1);
    ::unsetenv("KOVAX_CONFIG_DIR");
    const auto index = mailindex::MailIndex::Open(userDir);
    ASSERT_TRUE(index);
    mailindex::ListOptions options;
    options.threads = true;
    mailindex::ListResult list;
    ASSERT_TRUE(index->List("in", options, list));
    ASSERT_EQ(list.rows.size(), 2u);
    const mailindex::MessageRow& root0 = list.rows[0].file == original ? list.rows[0] : list.rows[1];
    const mailindex::MessageRow& reply = list.rows[0].file == original ? list.rows[1] : list.rows[0];
    EXPECT_EQ(reply.inReplyTo, "orig-e2e@kovax.test");
    EXPECT_EQ(reply.thread, root0.thread);
    EXPECT_EQ(reply.depth, 1);
    EXPECT_TRUE(root0.answered);
}

}  // namespace
}  // namespace kovax::send
