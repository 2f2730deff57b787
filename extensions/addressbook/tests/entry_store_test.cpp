/*
 * Tests the fixed-size entry record and the files that hold it. AddressEntry keeps each field at a
 * fixed offset in a kEntrySize-byte buffer. WriteEntry stores the record under the hex name of the
 * lower-cased entry name and updates counter.dat, and ReadEntry and DeleteEntry find that same
 * file for any case of the name. RecomputeBookCounter rebuilds the counter from the files on disk,
 * and RecomputeUserTotal gives a total for the whole user directory.
 */
#include "extensions/addressbook/entry_store.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/counter_file.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::addressbook {
namespace {

using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::ScopedTempDir;
using ::kovax::testing::SortedNames;

// A user directory with an empty address book in it.
class BookDir : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directory(book_); }

    AddressEntry WithEmail(const std::string& email) {
        AddressEntry entry;
        entry.Set(EntryField::Email, email);
        return entry;
    }

    ScopedTempDir user_;
    // user_ is declared before book_, so it is constructed first and book_ can be built from its
    // path; SetUp then creates the directory.
    const std::string book_ = user_.File("addressbook");
};

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Set cuts a value at its first NUL and at the field's length without splitting a double-byte
// character. For example, Email keeps 49 of 60 bytes, Address keeps 99 of 150 and Department keeps
// 9 of 10 two-byte characters. The byte comparison shows that every other byte of the record stays
// zero.
TEST(AddressEntry, FieldsStandAtTheirOffsetsAndAreCutToTheirLongestText) {
    const std::string kanji = "\x8A\xBF";  // one double-byte character
    struct Case {
        EntryField field;
        std::string value;
        std::string stored;
    } const cases[] = {
        {EntryField::Email, std::string(60, 'e'), std::string(49, 'e')},
        {EntryField::Company, std::string("Acme\0Hidden", 11), "Acme"},
        {EntryField::Title, std::string(19, 't'), std::string(19, 't')},
        // Byte 19 would be the first half of the tenth character: it is left out whole.
        {EntryField::Department, Repeat(kanji, 10), Repeat(kanji, 9)},
        {EntryField::Tel, "a" + Repeat(kanji, 10), "a" + Repeat(kanji, 9)},
        {EntryField::Fax, "", ""},
        {EntryField::Address, std::string(150, 'x'), std::string(99, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(LayoutOf(c.field).parameter);
        AddressEntry entry;
        entry.Set(c.field, c.value);
        EXPECT_EQ(entry.Get(c.field), c.stored);
        const FieldLayout& layout = LayoutOf(c.field);
        std::string expected(kEntrySize, '\0');
        expected.replace(layout.offset, c.stored.size(), c.stored);
        EXPECT_EQ(std::string(entry.Bytes().begin(), entry.Bytes().end()), expected);
    }
}

// With no NUL in the buffer, Get stops at the field's longest text, 49 bytes for Email and 99 for
// Address, instead of reading into the next field.
TEST(AddressEntry, FieldWithoutItsNulEndsBeforeTheNextField) {
    AddressEntry entry;
    entry.Bytes().fill('z');
    EXPECT_EQ(entry.Get(EntryField::Email), std::string(49, 'z'));
    EXPECT_EQ(entry.Get(EntryField::Address), std::string(99, 'z'));
}

// Ann and ANN map to the same file, 616E6E.dat, and the second write replaces the whole record.
// The first write's company is therefore gone rather than merged, and a read with a third casing
// still finds the record.
TEST_F(BookDir, EntryRoundTripsUnderItsHexNameAndCaseVariantsAreOneEntry) {
    AddressEntry first = WithEmail("ann@example.com");
    first.Set(EntryField::Company, "First");
    ASSERT_TRUE(WriteEntry(book_, "Ann", first));
    AddressEntry second = WithEmail("ANN@example.com");
    second.Set(EntryField::Address, "Tokyo");
    ASSERT_TRUE(WriteEntry(book_, "ANN", second));

    EXPECT_EQ(SortedNames(book_), (std::vector<std::string>{"616E6E.dat", "counter.dat"}));
    const AddressEntry read = ReadEntry(book_, "aNn");
    EXPECT_EQ(read.Bytes(), second.Bytes());
    EXPECT_EQ(read.Get(EntryField::Company), "");
}

// The expected values are written as sums of 280 and 4. The single entry left after a delete
// counts 288, not the 284 seen after the very first write.
TEST_F(BookDir, CounterIs284AfterTheFirstEntryAndCountsThePreviousCounterAfterThat) {
    ASSERT_TRUE(WriteEntry(book_, "ann", WithEmail("a@x")));
    EXPECT_EQ(ReadCounter(book_), 284u);
    EXPECT_EQ(RecomputeUserTotal(user_.Path()), 288u);

    ASSERT_TRUE(WriteEntry(book_, "bob", WithEmail("b@x")));
    EXPECT_EQ(ReadCounter(book_), 280u + 280u + 4u + 4u);
    DeleteEntry(book_, "ann");
    EXPECT_EQ(ReadCounter(book_), 280u + 4u + 4u);
}

// Dot-prefixed files, subdirectories and their contents are not counted, but any other file is, so
// the 5-byte notes.txt shows up in the 5 + 4 total. The recomputed value is also written back, as
// ReadCounter then shows, and a missing book gives nullopt.
TEST_F(BookDir, CounterLeavesOutDotFilesAndDirectories) {
    user_.Write("addressbook/.616E6E.dat.tmp123", std::string(280, 'x'));
    std::filesystem::create_directory(book_ + "/sub");
    user_.Write("addressbook/sub/626F62.dat", std::string(280, 'x'));
    user_.Write("addressbook/notes.txt", "12345");
    EXPECT_EQ(RecomputeBookCounter(book_), 5u + 4u);
    EXPECT_EQ(ReadCounter(book_), 9u);
    EXPECT_FALSE(RecomputeBookCounter(user_.File("missing")).has_value());
}

// A missing entry reads as an all-zero record, and a file shorter than kEntrySize fills only the
// fields its bytes reach.
TEST_F(BookDir, MissingOrShortEntryReadsAsZero) {
    EXPECT_EQ(ReadEntry(book_, "nobody").Bytes(), AddressEntry().Bytes());
    user_.Write("addressbook/" + EntryFileName("short"), "s@x");
    const AddressEntry shortEntry = ReadEntry(book_, "short");
    EXPECT_EQ(shortEntry.Get(EntryField::Email), "s@x");
    EXPECT_EQ(shortEntry.Get(EntryField::Address), "");
}

// The name is matched in any case, a name with no file is ignored, and the counter comes back to
// the one-entry value.
TEST_F(BookDir, DeleteRemovesOnlyThatEntryAndAMissingNameIsNoError) {
    ASSERT_TRUE(WriteEntry(book_, "ann", WithEmail("a@x")));
    ASSERT_TRUE(WriteEntry(book_, "bob", WithEmail("b@x")));
    DeleteEntry(book_, "ANN");
    DeleteEntry(book_, "carol");
    EXPECT_EQ(SortedNames(book_), (std::vector<std::string>{"626F62.dat", "counter.dat"}));
    EXPECT_EQ(ReadCounter(book_), 288u);
}

// Neither a missing book nor an empty path is created on demand, and the user directory still
// holds only addressbook.
TEST_F(BookDir, WriteIntoAMissingBookFailsAndLeavesNothing) {
    const std::string missing = user_.File("nobook");
    EXPECT_FALSE(WriteEntry(missing, "ann", WithEmail("a@x")));
    EXPECT_FALSE(WriteEntry("", "ann", WithEmail("a@x")));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(SortedNames(user_.Path()), (std::vector<std::string>{"addressbook"}));
}

// Three replacements leave only the entry and the counter. The entry file has exactly kEntrySize
// bytes and holds the last write.
TEST_F(BookDir, ReplacedEntryLeavesNoTemporaryFileBehind) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(WriteEntry(book_, "ann", WithEmail("a" + std::to_string(round) + "@x")));
    }
    EXPECT_EQ(SortedNames(book_), (std::vector<std::string>{"616E6E.dat", "counter.dat"}));
    EXPECT_EQ(ReadWholeFile(book_ + "/616E6E.dat").size(), kEntrySize);
    EXPECT_EQ(ReadEntry(book_, "ann").Get(EntryField::Email), "a2@x");
}

}  // namespace
}  // namespace kovax::addressbook
