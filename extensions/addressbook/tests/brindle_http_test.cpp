// The address book as a browser uses it: logged in to kovaxd, an entry is
// created, chosen in the recipient list and filled into the compose form.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "server/testing/kovaxd_harness.h"

namespace kovax::addressbook {
namespace {

using ::kovax::server::testing::Kovaxd;
using ::kovax::server::testing::KovaxdOptions;
using ::kovax::testing::ReadWholeFile;

// kovaxd with the real address book for "taro", whose book and "[adok]" page
// are in place.
class BrindleHttp : public ::testing::Test {
protected:
    void SetUp() override {
        KovaxdOptions options;
        options.extensionDirectory = KOVAX_LIB_DIR;
        ASSERT_TRUE(server.Start(options)) << server.Log();
        user = server.UserDataDir("taro");
        std::filesystem::create_directories(user + "/addressbook");
        std::ofstream(user + "/adok.htm") << "[adok]";
    }

    Kovaxd server;
    std::string user;
};

TEST_F(BrindleHttp, EntryCreatedChosenAndFilledIntoTheComposeForm) {
    std::ofstream(user + "/booksndheader.htm") << "<FORM ACTION=\"/x/book\" METHOD=POST>";
    std::ofstream(server.UserHtmlDir("taro") + "/compose.htm")
        << "<FORM><INPUT NAME=\"TO\" SIZE=60><INPUT NAME=\"CC\" SIZE=60></FORM>";
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();

    // "山田" in UTF-8; the pages show it in Shift-JIS.
    const auto created =
        server.Post("/x/book", "TYPE=CREATE&USER=taro&NAME=%E5%B1%B1%E7%94%B0&EMAIL=yamada%40example.jp", cookie);
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(created.body, "[adok]");

    const auto list = server.Get("/x/book?TYPE=READSEND&USER=taro", cookie);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("<INPUT TYPE=\"HIDDEN\" NAME=\"EMAIL0001\" SIZE=0  VALUE=\"yamada@example.jp\">\r\n"
                             "\x8e\x52\x93\x63(yamada@example.jp)<BR>"),
              std::string::npos)
        << list.body;

    const auto compose =
        server.Post("/x/book", "TYPE=ADTOSEND&USER=taro&TO0001=TO&CC0001=CC&EMAIL0001=yamada%40example.jp", cookie);
    EXPECT_EQ(compose.status, 200);
    EXPECT_EQ(compose.body,
              "<FORM><INPUT NAME=\"TO\" VALUE=\"yamada@example.jp\" SIZE=60>"
              "<INPUT NAME=\"CC\" VALUE=\"yamada@example.jp\" SIZE=60></FORM>");

    // Another user's book is not reachable with this login.
    EXPECT_EQ(server.Get("/x/book?TYPE=READSEND&USER=hanako", cookie).status, 403);
    EXPECT_EQ(server.Stop(), 0);
}

// Every command that changes the book, followed as a link: 405, and the book
// is as it was. Entry names are never paths: whatever they hold, the entry is
// one file in the book.
TEST_F(BrindleHttp, LinksNeverChangeTheBookAndNamesStayInIt) {
    const std::string book = user + "/addressbook";
    std::ofstream(user + "/adfailed.htm") << "[adfailed]";
    std::ofstream(server.DataDir() + "/failed.htm") << "[failed]";
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();
    ASSERT_EQ(server.Post("/x/book", "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=ann%40example.jp", cookie).body, "[adok]");

    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(server.DataDir())) {
            if (entry.is_regular_file()) files[entry.path().string()] = ReadWholeFile(entry.path().string());
        }
        return files;
    };
    const auto before = snapshot();
    for (const char* query : {"TYPE=CREATE&USER=taro&NAME=bob&EMAIL=bob%40example.jp",
                              "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=evil%40example.jp",
                              "TYPE=CHANGE&USER=taro&NAME=ann", "TYPE=DELETE&USER=taro&NAME=ann"}) {
        const auto response = server.Get(std::string("/x/book?") + query, cookie);
        EXPECT_EQ(response.status, 405) << query;
        EXPECT_EQ(response.Header("allow"), "POST") << query;
        EXPECT_EQ(response.body.find("ann@example.jp"), std::string::npos) << query;
    }
    EXPECT_EQ(snapshot(), before);

    for (const char* name : {"..%2F..%2Fpassword", "%2Fetc%2Fpasswd", ".hidden", "..", "%95%5C..%5Cx"}) {
        const auto created =
            server.Post("/x/book", std::string("TYPE=CREATE&USER=taro&NAME=") + name + "&EMAIL=x%40example.jp", cookie);
        EXPECT_EQ(created.body, "[adok]") << name;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.DataDir())) {
        if (entry.is_regular_file() && !before.count(entry.path().string())) {
            EXPECT_EQ(entry.path().parent_path().string(), book) << entry.path();
        }
    }
    EXPECT_EQ(server.Post("/x/book", "TYPE=DELETE&USER=taro&NAME=..%2F..%2Fpassword", cookie).body, "[adok]");
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kovax::addressbook
