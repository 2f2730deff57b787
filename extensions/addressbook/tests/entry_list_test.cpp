/*
 * Tests how entry names map to file names and back, and how ListEntries turns a book directory
 * into HTML rows. An entry file is named by the hex bytes of its lower-cased name plus .dat.
 * EntryPattern builds a search pattern in the same encoding, and ListEntries hands one row per
 * entry to a ByteSink. Rows are either options for a picker or numbered checkbox rows whose field
 * names are the ones ReadChoice reads back from the posted form.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extensions/addressbook/entry_store.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::addressbook {
namespace {

using ::kovax::testing::ScopedTempDir;

// Each Put becomes one element, so the vector shows exactly how ListEntries splits its output into
// rows.
std::vector<std::string> Rows(const std::string& dir, const std::string& pattern, ListStyle style) {
    // One row per Put.
    struct RowSink final : ByteSink {
        std::vector<std::string> rows;
        void Put(std::string_view row) override { rows.emplace_back(row); }
    } sink;
    ListEntries(dir, pattern, style, sink);
    return sink.rows;
}

// Hex pairs before the first dot are decoded to bytes, with digits in either case. The extension
// is matched in either case, and anything after it is allowed. A leading dot, an odd digit count,
// a zero byte, a non-hex digit or an empty name each give nullopt.
TEST(EntryNameOf, DecodesHexPairsUpToTheFirstDotAndRefusesAnythingElse) {
    struct Case {
        const char* fileName;
        std::optional<std::string> name;
    } const cases[] = {
        {"616E6E.dat", "ann"},
        {"616e6e.DAT", "ann"},          // either case of digits and extension
        {"8341.dat", "\x83\x41"},       // a Shift-JIS name keeps its bytes
        {"616E6E.dat.old", "ann"},
        {"counter.dat", std::nullopt},
        {".616E6E.dat.Ab12", std::nullopt},  // a file being written
        {"616.dat", std::nullopt},      // half a byte
        {"61006E.dat", std::nullopt},   // a NUL cannot be part of a name
        {"6G.dat", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EntryNameOf(c.fileName), c.name) << c.fileName;
    }
}

// Letters are folded to lower case before hex encoding, so a and A give the same pattern. The
// prefix is encoded like any other byte, so a star becomes 2A and matches only a literal star.
TEST(EntryPattern, SearchPrefixIgnoresAsciiCase) {
    EXPECT_EQ(EntryPattern(""), "*.dat");
    EXPECT_EQ(EntryPattern("a"), "61*.dat");
    EXPECT_EQ(EntryPattern("A"), "61*.dat");
    EXPECT_EQ(EntryPattern("*"), "2A*.dat");  // a wildcard in the search is only a character
}

class EntryList : public ::testing::Test {
protected:
    // An ASSERT inside this void helper only returns from the helper, so a failed write does not
    // by itself stop the calling test.
    void Add(const std::string& name, const std::string& email) {
        AddressEntry entry;
        entry.Set(EntryField::Email, email);
        ASSERT_TRUE(WriteEntry(book_.Path(), name, entry));
    }

    ScopedTempDir book_;
};

// Only files whose names decode to an entry are listed, so notes.dat, the dot-prefixed file and
// the directory 646972.dat are left out. Rows are sorted by name and show the lower-cased name, so
// Ann is listed as ann before bob.
TEST_F(EntryList, OptionRowsAreSortedByNameAndLeaveOutFilesThatAreNoEntries) {
    Add("bob", "b@x");
    Add("Ann", "a@x");
    book_.Write("notes.dat", "not an entry");
    book_.Write(".6361726F6C.dat.Xy12", std::string(280, '\0'));
    std::filesystem::create_directory(book_.File("646972.dat"));
    EXPECT_EQ(Rows(book_.Path(), "*.dat", ListStyle::Option),
              (std::vector<std::string>{"<OPTION VALUE=\"ann\">ann\r\n", "<OPTION VALUE=\"bob\">bob\r\n"}));
}

TEST_F(EntryList, SearchListsOnlyNamesStartingWithThePrefixInEitherCase) {
    Add("alice", "al@x");
    Add("Andy", "an@x");
    Add("bob", "b@x");
    Add("carla", "c@x");
    // The pattern matches the hex prefix, so Andy, stored as andy, is found by both a and AN. A
    // prefix that matches nothing gives no rows.
    EXPECT_EQ(Rows(book_.Path(), EntryPattern("a"), ListStyle::Option),
              (std::vector<std::string>{"<OPTION VALUE=\"alice\">alice\r\n", "<OPTION VALUE=\"andy\">andy\r\n"}));
    EXPECT_EQ(Rows(book_.Path(), EntryPattern("AN"), ListStyle::Option),
              (std::vector<std::string>{"<OPTION VALUE=\"andy\">andy\r\n"}));
    EXPECT_TRUE(Rows(book_.Path(), EntryPattern("z"), ListStyle::Option).empty());
}

// counter.dat is listed with the entries (it matches "*.dat") but takes no number.
TEST_F(EntryList, RecipientRowsAreNumberedFromOneOverTheEntriesOnly) {
    Add("ann", "ann@example.com");
    Add("zed", "zed@example.com");
    ASSERT_TRUE(std::filesystem::exists(book_.File("counter.dat")));
    // Numbers have four digits starting at 0001 and run over entries only, so the TO, CC and EMAIL
    // field names line up with what ReadChoice reads.
    EXPECT_EQ(Rows(book_.Path(), "*.dat", ListStyle::Recipient),
              (std::vector<std::string>{
                  "<INPUT TYPE=\"CHECKBOX\" NAME=\"TO0001\" VALUE=\"TO\">To\r\n"
                  "<INPUT TYPE=\"CHECKBOX\" NAME=\"CC0001\" VALUE=\"CC\">CC\r\n"
                  "<INPUT TYPE=\"HIDDEN\" NAME=\"EMAIL0001\" SIZE=0  VALUE=\"ann@example.com\">\r\n"
                  "ann(ann@example.com)<BR>\r\n",
                  "<INPUT TYPE=\"CHECKBOX\" NAME=\"TO0002\" VALUE=\"TO\">To\r\n"
                  "<INPUT TYPE=\"CHECKBOX\" NAME=\"CC0002\" VALUE=\"CC\">CC\r\n"
                  "<INPUT TYPE=\"HIDDEN\" NAME=\"EMAIL0002\" SIZE=0  VALUE=\"zed@example.com\">\r\n"
                  "zed(zed@example.com)<BR>\r\n"}));
}

// The escaped name and address appear in both list styles, and no raw <script is left anywhere in
// the recipient row.
TEST_F(EntryList, NamesAndAddressesAreEscapedInEveryRow) {
    Add("<b>&", "\"><script>x</script>");
    const std::string name = "&lt;b&gt;&amp;";
    const std::string email = "&quot;&gt;&lt;script&gt;x&lt;/script&gt;";
    const auto options = Rows(book_.Path(), "*.dat", ListStyle::Option);
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0], "<OPTION VALUE=\"" + name + "\">" + name + "\r\n");
    const auto recipients = Rows(book_.Path(), "*.dat", ListStyle::Recipient);
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_NE(recipients[0].find("SIZE=0  VALUE=\"" + email + "\">\r\n" + name + "(" + email + ")<BR>"),
              std::string::npos);
    EXPECT_EQ(recipients[0].find("<script"), std::string::npos);
}

// A missing directory and an empty path both give no rows rather than an error.
TEST(EntryListMissing, UnreadableDirectoryGivesNoRows) {
    ScopedTempDir root;
    EXPECT_TRUE(Rows(root.File("missing"), "*.dat", ListStyle::Recipient).empty());
    EXPECT_TRUE(Rows("", "*.dat", ListStyle::Option).empty());
}

}  // namespace
}  // namespace kovax::addressbook
