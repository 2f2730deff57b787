// The receive command as a browser calls it: through kovaxd, logged in.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/account_file.h"
#include "common/counter_file.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::receive {
namespace {

using ::kovax::server::testing::Kovaxd;
using ::kovax::server::testing::KovaxdOptions;
using ::kovax::testing::WriteWholeFile;

TEST(HarrowinHttp, OverQuotaPageOrTheFreshInBoxAndNothingForAnotherUser) {
    Kovaxd server;
    KovaxdOptions options;
    options.extensionDirectory = KOVAX_LIB_DIR;
    ASSERT_TRUE(server.Start(options)) << server.Log();
    const std::string user = server.UserDataDir("taro");
    WriteWholeFile(server.DataDir() + "/failed.htm", "[failed]");
    WriteWholeFile(server.DataDir() + "/boxfailed.htm", "@ZZZZ of @RRRR bytes");
    WriteWholeFile(user + "/temp1.htm", "<h1>TTTTT</h1>%s");
    WriteWholeFile(user + "/temp2.htm", "/x/user?TYPE=MESSAGE&BOX=TTTTT&FILE=%s");
    WriteWholeFile(user + "/temp3.htm", "/x/user?TYPE=SHOWATTACH&BOX=TTTTT&FILE=%s");
    // A message already in the in box: a receive with no account in use only builds its pages,
    // the links taking the box word from the templates.
    WriteWholeFile(user + "/in/20261214120000_001.eml",
          "From: Hanako <hanako@example.jp>\r\nSubject: lunch\r\nDate: Mon, 14 Dec 2026 12:00:00 +0900\r\n\r\n"
          "see you at noon\r\n");
    AccountFile account;
    account.SetQuotaMegabytes(1);
    ASSERT_TRUE(WriteAccountFile(user, account));
    ASSERT_TRUE(WriteCounter(user, 2000000));
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();

    // Fetching changes the box: a GET is refused and fetches nothing.
    EXPECT_EQ(server.Get("/x/receive?TYPE=RECIEVEMAIL&USER=taro", cookie).status, 405);
    const auto over = server.Post("/x/receive", "TYPE=RECIEVEMAIL&USER=taro", cookie);
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(over.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(over.body, "  2,000,000of   1,000,000bytes");

    ASSERT_TRUE(WriteCounter(user, 0));
    const auto inbox = server.Post("/x/receive", "TYPE=RECIEVEMAIL&USER=taro", cookie);
    EXPECT_EQ(inbox.status, 200);
    EXPECT_NE(inbox.body.find("TYPE=MESSAGE&BOX=IN&FILE=20261214120000_001.htm"), std::string::npos) << inbox.body;
    EXPECT_NE(inbox.body.find("lunch"), std::string::npos) << inbox.body;
    EXPECT_TRUE(std::filesystem::exists(user + "/in/summary.htm"));

    EXPECT_EQ(server.Post("/x/receive", "TYPE=RECIEVEMAIL&USER=hanako", cookie).status, 403);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kovax::receive
