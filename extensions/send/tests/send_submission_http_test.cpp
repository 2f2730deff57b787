// Sending from the browser through a provider's submission server: kovaxd runs
// the send extension, the sending program logs in with the user's own stored
// login over STARTTLS, and the test submission Postfix (127.0.0.1:10587)
// delivers. A refused login keeps the typed mail and never shows the password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/smtp_credentials.h"
#include "extensions/send/tests/send_through_kovaxd.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::send {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kovax::server::testing::HttpResponse;
using kovax::server::testing::Kovaxd;
using kovax::testing::ReadWholeFile;

// Empty when the fixture's variable is unset, which SetUp treats as a reason to stop.
std::string State() {
    const char* state = std::getenv("KOVAX_POSTFIX_STATE");
    return state ? state : "";
}

class SendSubmission : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp ends the test before kovaxd starts.
        ASSERT_FALSE(State().empty()) << "run through ctest: the submission fixture sets KOVAX_POSTFIX_STATE";
        // The sender connects on port 10587, upgrades with STARTTLS, checks the server against the
        // fixture's certificate and logs in with AUTH LOGIN.
        testing::StartWithSender(server_,
                                 "[SMTP]\nSERVER=localhost\nPORT=10587\nSECURITY=starttls\nAUTH=login\nCAFILE=" +
                                     State() + "/etc/cert.pem\n",
                                 userDir_, cookie_);
    }
    // The log is taken before Stop and searched for both stored passwords, so no path of either
    // test may print one.
    void TearDown() override {
        EXPECT_EQ(testing::FilesBelow(userDir_ + "/.spool"), std::vector<fs::path>());
        const std::string log = server_.Log();
        EXPECT_EQ(server_.Stop(), 0) << log;
        EXPECT_EQ(log.find(kWrong), std::string::npos);
        EXPECT_EQ(log.find("secret"), std::string::npos);
    }

    // `subject` goes into the URL-encoded body as it is, so callers pass it encoded:
    // "kept+subject" comes back as "kept subject".
    HttpResponse Send(const std::string& subject) {
        return server_.Post("/x/send",
                            "TYPE=SEND&USER=taro&TO=testuser%40kovax.test&CC=&FROMNAME=Taro&SUBJECT=" + subject +
                                "&BODY=first+line",
                            cookie_);
    }

    // The refused password; TearDown also checks that the log never contains it.
    static constexpr const char* kWrong = "wrong-pass-123";
    Kovaxd server_;
    std::string userDir_;
    std::string cookie_;
};

TEST_F(SendSubmission, UsersOwnLoginSendsTheMail) {
    // The user's own login, written to the user's tree before the request reads it.
    ASSERT_TRUE(WriteSmtpCredentials(userDir_, {"testuser", "secret"}));
    const fs::path delivered = fs::path(State()) / "mail/testuser/Maildir/new";
    // The process id makes the subject unique among earlier deliveries in the shared Maildir.
    const std::string token = "submitted-" + std::to_string(::getpid());
    const HttpResponse page = Send(token);
    ASSERT_EQ(page.status, 200) << server_.Log();
    EXPECT_NE(page.body.find("BOX=OUT&FILE="), std::string::npos) << page.body;
    std::string mail;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (mail.empty() && std::chrono::steady_clock::now() < deadline) {
        // All delivered files are searched on each pass until one holds the token or 30 seconds
        // pass.
        for (const fs::path& p : testing::FilesBelow(delivered))
            if (const std::string text = ReadWholeFile(p.string()); text.find(token) != std::string::npos) mail = text;
        if (mail.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(mail.empty()) << "no delivery with subject " << token;
    // Postfix notes the authenticated submission in its Received line.
    EXPECT_NE(mail.find("ESMTPSA"), std::string::npos) << mail.substr(0, 1000);
}

TEST_F(SendSubmission, RefusedLoginKeepsTheTypedMail) {
    // Postfix refuses this login, so the send fails after the connection is made.
    ASSERT_TRUE(WriteSmtpCredentials(userDir_, {"testuser", kWrong}));
    const HttpResponse page = Send("kept+subject");
    ASSERT_EQ(page.status, 200) << server_.Log();
    EXPECT_NE(page.body.find("did not accept your user name and password"), std::string::npos) << page.body;
    // The typed subject is shown again, decoded from its form encoding.
    EXPECT_NE(page.body.find("value=\"kept subject\""), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find(kWrong), std::string::npos);
    // A refused login leaves no out box copy.
    EXPECT_EQ(testing::FilesBelow(userDir_ + "/out"), std::vector<fs::path>());

    // No login stored at all: the page says where to set one.
    RemoveSmtpCredentials(userDir_);
    // Sent after the login is removed; TearDown still checks this request's spool and log.
    const HttpResponse none = Send("again");
    EXPECT_NE(none.body.find("set them in your settings"), std::string::npos) << none.body;
}

}  // namespace
}  // namespace kovax::send
