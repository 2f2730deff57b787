// The user pages as a browser reaches them: through kovaxd, logged in, with the
// host's framing and headers around what the extension writes.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/account_file.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::userpages {
namespace {

using ::kovax::server::testing::Kovaxd;
using ::kovax::server::testing::KovaxdOptions;
using ::kovax::testing::WriteWholeFile;

class QuilletHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        KovaxdOptions options;
        options.extensionDirectory = KOVAX_LIB_DIR;
        ASSERT_TRUE(server.Start(options)) << server.Log();
        user = server.UserDataDir("taro");
        WriteWholeFile(server.DataDir() + "/failed.htm", "[failed]");
        WriteWholeFile(server.DataDir() + "/userfooter.htm", "</form>");
        WriteWholeFile(user + "/userheader.htm", "<form method=post action=\"/x/user\">");
        AccountFile account;
        account.SetQuotaMegabytes(25);
        account.SetEmail("taro@example.jp");
        account.SetRecord(1, {true, "pop.example.jp", "taro", "stored-secret"});
        ASSERT_TRUE(WriteAccountFile(user, account));
        cookie = server.Login("taro", "taro-pw");
        ASSERT_FALSE(cookie.empty()) << server.Log();
    }

    Kovaxd server;
    std::string user;
    std::string cookie;
};

TEST_F(QuilletHttpTest, SettingsAreShownWithoutThePasswordAndSavedOnlyByAPost) {
    const auto page = server.Get("/x/user?TYPE=USER&USER=taro", cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(page.Header("cache-control"), "no-store");
    EXPECT_NE(page.body.find("taro@example.jp"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("pop.example.jp"), std::string::npos);
    EXPECT_EQ(page.body.find("stored-secret"), std::string::npos);

    const std::string form = "TYPE=SAVEUSER&USER=taro&EMAIL=new%40example.jp&POP301=pop.example.jp&POP3USER01=taro"
                             "&POP3PASSWORD01=&POP3DELETE01=1";
    // A saving link followed from another site never reaches the extension.
    const auto forged = server.Send("POST /x/user HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                                    "\r\nOrigin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded"
                                    "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(server.Get("/x/user?" + form, cookie).body, "[failed]");
    EXPECT_EQ(ReadAccountFile(user).Email(), "taro@example.jp");

    const auto saved = server.Post("/x/user", form, cookie);
    EXPECT_EQ(saved.status, 200);
    const AccountFile stored = ReadAccountFile(user);
    EXPECT_EQ(stored.Email(), "new@example.jp");
    EXPECT_EQ(stored.Record(1).password, "stored-secret");
}

TEST_F(QuilletHttpTest, BoxPagesAndADownloadArriveWholeAndOnlyForTheirOwner) {
    WriteWholeFile(user + "/in/summary.htm", "<table>summary of the in box</table>");
    WriteWholeFile(user + "/in/0001.htm", "<p>message one</p>");
    // A 3 MB attachment named "資料.bin" in Shift-JIS: more than the bridge's pieces and the host's buffers.
    std::string attachment(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<char>(i * 131 % 251);
    WriteWholeFile(user + "/in/\x8e\x91\x97\xbf.bin", attachment);

    EXPECT_EQ(server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=IN", cookie).body,
              "<table>summary of the in box</table>");
    EXPECT_EQ(server.Get("/x/user?TYPE=MESSAGE&USER=taro&BOX=in&FILE=0001.htm", cookie).body, "<p>message one</p>");

    const auto download = server.Get("/x/user?TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=%8E%91%97%BF.bin", cookie);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.Header("content-disposition"),
              "attachment; filename=\"__.bin\"; filename*=UTF-8''%E8%B3%87%E6%96%99.bin");
    EXPECT_EQ(download.Header("x-content-type-options"), "nosniff");
    EXPECT_TRUE(download.body == attachment) << "got " << download.body.size() << " bytes";

    // Without a login, and for another user, nothing of taro's is served.
    EXPECT_NE(server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=IN").status, 200);
    const auto other = server.Get("/x/user?TYPE=SUMMARY&USER=hanako&BOX=IN", cookie);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body.find("summary"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kovax::userpages
