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
using ::kovax::server::testing::RequestText;
using ::kovax::testing::ReadWholeFile;

// kovaxd with the real address book for "taro", whose book and "[adok]" page
// are in place.
class BrindleHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // The server loads the address book extension from the built library directory. Its log is
        // shown if start-up fails.
        KovaxdOptions options;
        options.extensionDirectory = KOVAX_LIB_DIR;
        ASSERT_TRUE(server.Start(options)) << server.Log();
        user = server.UserDataDir("taro");
        // The user's book starts empty. "[adok]" is the page returned after a successful command,
        // so tests can compare whole bodies against it.
        std::filesystem::create_directories(user + "/addressbook");
        std::ofstream(user + "/adok.htm") << "[adok]";
    }

    Kovaxd server;
    std::string user;
};

TEST_F(BrindleHttp, EntryCreatedChosenAndFilledIntoTheComposeForm) {
    // The header of the recipient-list page posts back to the book handler.
    std::ofstream(user + "/booksndheader.htm") << "<FORM ACTION=\"/x/book\" METHOD=POST>";
    // The compose page has TO and CC inputs with no VALUE, so any value in the response must come
    // from the handler.
    std::ofstream(server.UserHtmlDir("taro") + "/compose.htm")
        << "<FORM><INPUT NAME=\"TO\" SIZE=60><INPUT NAME=\"CC\" SIZE=60></FORM>";
    // An empty cookie means the login failed.
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();

    // "山田" in UTF-8; the pages show it in Shift-JIS.
    const auto created =
        server.Post("/x/book", "TYPE=CREATE&USER=taro&NAME=%E5%B1%B1%E7%94%B0&EMAIL=yamada%40example.jp", cookie);
    // A successful CREATE answers with the adok page as it stands.
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(created.body, "[adok]");

    // READSEND numbers each entry from 0001 and carries its address in a hidden field, followed by
    // the name and the address as visible text.
    const auto list = server.Get("/x/book?TYPE=READSEND&USER=taro", cookie);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("<INPUT TYPE=\"HIDDEN\" NAME=\"EMAIL0001\" SIZE=0  VALUE=\"yamada@example.jp\">\r\n"
                             "\x8e\x52\x93\x63(yamada@example.jp)<BR>"),
              std::string::npos)
        << list.body;

    // TO0001=TO and CC0001=CC ask for entry 0001 in both fields. The handler adds a VALUE
    // attribute to each matching input in the compose page.
    const auto compose =
        server.Post("/x/book", "TYPE=ADTOSEND&USER=taro&TO0001=TO&CC0001=CC&EMAIL0001=yamada%40example.jp", cookie);
    EXPECT_EQ(compose.status, 200);
    EXPECT_EQ(compose.body,
              "<FORM><INPUT NAME=\"TO\" VALUE=\"yamada@example.jp\" SIZE=60>"
              "<INPUT NAME=\"CC\" VALUE=\"yamada@example.jp\" SIZE=60></FORM>");

    // Another user's book is not reachable with this login.
    EXPECT_EQ(server.Get("/x/book?TYPE=READSEND&USER=hanako", cookie).status, 403);
    // A zero exit status shows the server stopped without error.
    EXPECT_EQ(server.Stop(), 0);
}

// Every command that changes the book, followed as a link: 405, and the book
// is as it was. Entry names are never paths: whatever they hold, the entry is
// one file in the book.
TEST_F(BrindleHttp, LinksNeverChangeTheBookAndNamesStayInIt) {
    const std::string book = user + "/addressbook";
    // Failure pages are present, so a refused command could be told apart from the adok page.
    std::ofstream(user + "/adfailed.htm") << "[adfailed]";
    std::ofstream(server.DataDir() + "/failed.htm") << "[failed]";
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();
    // The existing entry "ann" lets the GET requests below try to overwrite, change or delete it.
    ASSERT_EQ(server.Post("/x/book", "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=ann%40example.jp", cookie).body, "[adok]");

    // Captures every file under the data directory with its contents, so a write anywhere is
    // caught, not only in the book.
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(server.DataDir())) {
            if (entry.is_regular_file()) files[entry.path().string()] = ReadWholeFile(entry.path().string());
        }
        return files;
    };
    const auto before = snapshot();
    // The second query reuses the existing name with a different address.
    for (const char* query : {"TYPE=CREATE&USER=taro&NAME=bob&EMAIL=bob%40example.jp",
                              "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=evil%40example.jp",
                              "TYPE=CHANGE&USER=taro&NAME=ann", "TYPE=DELETE&USER=taro&NAME=ann"}) {
        const auto response = server.Get(std::string("/x/book?") + query, cookie);
        EXPECT_EQ(response.status, 405) << query;
        EXPECT_EQ(response.Header("allow"), "POST") << query;
        // Refused responses must not reveal the stored address.
        EXPECT_EQ(response.body.find("ann@example.jp"), std::string::npos) << query;
    }
    EXPECT_EQ(snapshot(), before);

    // Names shaped like relative or absolute paths, hidden files and parent directories, all
    // URL-encoded.
    for (const char* name : {"..%2F..%2Fpassword", "%2Fetc%2Fpasswd", ".hidden", "..", "%95%5C..%5Cx"}) {
        const auto created =
            server.Post("/x/book", std::string("TYPE=CREATE&USER=taro&NAME=") + name + "&EMAIL=x%40example.jp", cookie);
        // Each name is accepted, not refused.
        EXPECT_EQ(created.body, "[adok]") << name;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.DataDir())) {
        // Every file that did not exist before must sit directly in the book directory.
        if (entry.is_regular_file() && !before.count(entry.path().string())) {
            EXPECT_EQ(entry.path().parent_path().string(), book) << entry.path();
        }
    }
    // Deleting by the same path-shaped name is answered with the adok page as well.
    EXPECT_EQ(server.Post("/x/book", "TYPE=DELETE&USER=taro&NAME=..%2F..%2Fpassword", cookie).body, "[adok]");
    EXPECT_EQ(server.Stop(), 0);
}

// A phone's contacts file uploaded through the host: previewed, refused as a
// link or from another site, added once confirmed, and downloaded again.
TEST_F(BrindleHttp, ContactsFileImportedPreviewedConfirmedAndExported) {
    const std::string book = user + "/addressbook";
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();
    // vCard 2.1 in Shift-JIS quoted-printable, as Japanese phones write it: 鈴木 with its reading.
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=SHIFT_JIS;ENCODING=QUOTED-PRINTABLE:=97=E9=96=D8;;;;\r\n"
        "SOUND;X-IRMC-N;CHARSET=SHIFT_JIS;ENCODING=QUOTED-PRINTABLE:=BD=BD=DE=B7;;;;\r\n"
        "EMAIL;INTERNET:suzuki@example.jp\r\nEND:VCARD\r\n";
    // A multipart form with the command, the user and the file, as a browser posts an upload.
    const std::string body =
        "--BND\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\nIMPORT\r\n"
        "--BND\r\nContent-Disposition: form-data; name=\"USER\"\r\n\r\ntaro\r\n"
        "--BND\r\nContent-Disposition: form-data; name=\"FILE\"; filename=\"phone.vcf\"\r\n"
        "Content-Type: text/vcard\r\n\r\n" + card + "\r\n--BND--\r\n";
    const auto preview = server.Post("/x/book", body, cookie, "multipart/form-data; boundary=BND");
    ASSERT_EQ(preview.status, 200) << server.Log();
    const std::string marker = "NAME=\"TOKEN\" VALUE=\"";
    const size_t at = preview.body.find(marker);
    ASSERT_NE(at, std::string::npos) << preview.body;
    // The confirmation token is read from the hidden field of the preview form.
    const std::string token = preview.body.substr(at + marker.size(), 32);
    // The preview decodes the quoted-printable name and reading and shows them as Shift-JIS next
    // to the address.
    EXPECT_NE(preview.body.find("<td>\x97\xe9\x96\xd8</td><td>\xbd\xbd\xde\xb7</td><td>suzuki@example.jp</td>"),
              std::string::npos);
    // The expected entry file is named with the hex of the name's Shift-JIS bytes.
    const std::string entry = book + "/97E996D8.dat";
    // Previewing writes nothing to the book.
    EXPECT_FALSE(std::filesystem::exists(entry));

    const std::string confirm = "TYPE=IMPORTCONFIRM&USER=taro&TOKEN=" + token;
    // Confirming through a link is refused like every other command that changes the book.
    EXPECT_EQ(server.Get("/x/book?" + confirm, cookie).status, 405);
    // A valid cookie and token, but with another site's Origin: the request is refused and nothing
    // is added.
    const auto foreign = server.Send(RequestText(
        "POST", "/x/book",
        Kovaxd::CookieLine(cookie) + "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n",
        confirm));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_FALSE(std::filesystem::exists(entry));

    // The token is still valid after the refused attempts, and confirming writes the entry.
    const auto done = server.Post("/x/book", confirm, cookie);
    EXPECT_EQ(done.status, 200);
    EXPECT_TRUE(std::filesystem::exists(entry)) << done.body;

    // FORMAT=CSV gives the Shift-JIS CSV as a download named addressbook.csv.
    const auto exported = server.Get("/x/book?TYPE=EXPORT&USER=taro&FORMAT=CSV", cookie);
    EXPECT_EQ(exported.status, 200);
    EXPECT_EQ(exported.Header("content-type"), "text/csv; charset=Shift_JIS");
    EXPECT_TRUE(exported.Header("content-disposition").starts_with("attachment; filename=\"addressbook.csv\""));
    // Name, reading and address come first in each row, matching the column order of the CSV
    // header.
    EXPECT_NE(exported.body.find("\x97\xe9\x96\xd8,\xbd\xbd\xde\xb7,suzuki@example.jp,"), std::string::npos);
    // Only the logged-in user's own book.
    EXPECT_EQ(server.Get("/x/book?TYPE=EXPORT&USER=hanako&FORMAT=CSV", cookie).status, 403);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kovax::addressbook
