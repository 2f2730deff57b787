// A contacts file planned against the book, added all or nothing, kept between
// preview and confirmation; the book exported and read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/time.h>
#include <vector>

#include "common/counter_file.h"
#include "extensions/addressbook/book_export.h"
#include "extensions/addressbook/book_import.h"
#include "extensions/addressbook/entry_store.h"
#include "extensions/addressbook/side_record.h"
#include "extensions/addressbook/text_encoding.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::addressbook {
namespace {

using ::kovax::testing::ScopedTempDir;

// Each test gets its own temporary root with an empty book directory under it, so entries, side
// records and the counter never carry over between tests.
class BookImport : public ::testing::Test {
protected:
    // The functions under test write into the book directory, so it has to exist before any test
    // body runs.
    void SetUp() override { std::filesystem::create_directories(book_); }

    // Stores an entry whose only field is the email, plus its side record. The ASSERTs inside this
    // void helper end only the helper, not the calling test.
    void Add(const std::string& name, const std::string& email, const SideRecord& side = {}) {
        AddressEntry entry;
        entry.Set(EntryField::Email, email);
        ASSERT_TRUE(WriteEntry(book_, name, entry));
        ASSERT_TRUE(WriteSideRecord(book_, name, side));
    }

    std::vector<std::string> EntryFiles() const {
        std::vector<std::string> names;
        // The iteration is not recursive, so side records in their subdirectory are not counted.
        // The counter file and dot-files are skipped, so only entry files remain.
        for (const auto& e : std::filesystem::directory_iterator(book_)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && name != "counter.dat" && !name.starts_with(".")) names.push_back(name);
        }
        return names;
    }

    ScopedTempDir root_;
    // The initializer reads root_, so root_ must stay declared above book_ to be constructed
    // first.
    const std::string book_ = root_.File("book");
};

TEST_F(BookImport, PlanSkipsKnownAddressesNumbersTakenNamesAndSaysWhatItCut) {
    SideRecord side;
    side.otherEmails = {"old@x.jp"};
    Add("ann", "ann@x.jp", side);
    // 45 characters plus "@x.jp" make a 50-character address, which the plan must skip as too
    // long.
    const std::string longAddress = std::string(45, 'l') + "@x.jp";
    // 60 bytes, cut to 49 below with one note recorded.
    const std::string longCompany = std::string(60, 'c');
    const std::string wideCompany = "全角で二十五文字を超える会社名はここで切られてしまいます";
    const ImportPlan plan = PlanImport("Name,Email,Company\n"
                                       "Ann,ANN@X.JP,\n"          // line 2: in the book, in any case
                                       "Old,old@x.jp,\n"          // 3: a further address of an entry
                                       "ann,new@x.jp,\n"          // 4: a new address under a taken name
                                       "Dup,new@x.jp,\n"          // 5: twice in the file
                                       "NoMail,,\n"               // 6
                                       "Long," + longAddress + ",\n"  // 7: an address too long to keep
                                       "Cut,cut@x.jp," + longCompany + "\n"
                                       "Wide,wide@x.jp," + wideCompany + "\n"
                                       "Emoji,emoji@x.jp,株式会社\xF0\x9F\x98\x80\n",
                                       book_);
    // Skipped and shortened rows do not make the plan unacceptable.
    ASSERT_TRUE(plan.Acceptable());
    // Rows 4, 8, 9 and 10 are kept, in file order.
    ASSERT_EQ(plan.added.size(), 4u);
    // "ann" is already an entry, so the new row is numbered instead of being merged.
    EXPECT_EQ(plan.added[0].name, "ann (2)");
    EXPECT_EQ(plan.added[0].line, 4u);
    EXPECT_EQ(plan.added[0].notes.size(), 1u);
    EXPECT_EQ(plan.added[1].entry.Get(EntryField::Company), std::string(49, 'c'));
    EXPECT_EQ(plan.added[1].notes.size(), 1u);
    // 24 double-byte characters fill 48 of the 49 bytes; the 25th would be split.
    EXPECT_EQ(plan.added[2].entry.Get(EntryField::Company), Utf8ToSjis("全角で二十五文字を超える会社名はここで切られてし"));
    // The emoji has no Shift-JIS form, so it becomes '?' and counts as the one lost character.
    EXPECT_EQ(plan.added[3].entry.Get(EntryField::Company), Utf8ToSjis("株式会社?"));
    EXPECT_EQ(plan.added[3].notes.size(), 1u);
    EXPECT_EQ(plan.lostCharacters, 1u);

    const std::vector<std::pair<size_t, SkipReason>> skipped = {
        {2, SkipReason::kInBook}, {3, SkipReason::kInBook}, {5, SkipReason::kTwiceInFile},
        {6, SkipReason::kNoAddress}, {7, SkipReason::kAddressTooLong}};
    ASSERT_EQ(plan.skipped.size(), skipped.size());
    for (size_t i = 0; i < skipped.size(); ++i) {
        EXPECT_EQ(plan.skipped[i].line, skipped[i].first) << i;
        EXPECT_EQ(plan.skipped[i].reason, skipped[i].second) << i;
    }
}

TEST_F(BookImport, EqualNamesAreNumberedInFileOrder) {
    Add("x (3)", "taken@x");
    // Names clash regardless of case. The first "x" is free and keeps its name. "X" gets (2). The
    // third row would get (3), but "x (3)" is taken, so it gets (4). The fourth row gets (5).
    const ImportPlan plan = PlanImport("Name,Email\nx,1@x\nX,2@x\nx,3@x\nx,4@x\n", book_);
    std::vector<std::string> names;
    for (const PlannedEntry& e : plan.added) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "X (2)", "x (4)", "x (5)"}));
}

TEST_F(BookImport, FilesPastTheLimitsAreRefusedWhole) {
    // One byte over the limit is enough to refuse the file before it is parsed.
    EXPECT_TRUE(PlanImport(std::string(kMaxImportBytes + 1, ' '), book_).tooLarge);
    std::string rows = "Name,Email\n";
    // `<=` yields kMaxImportContacts + 1 rows, one more than allowed.
    for (size_t i = 0; i <= kMaxImportContacts; ++i) rows += "n,a" + std::to_string(i) + "@x\n";
    const ImportPlan plan = PlanImport(rows, book_);
    EXPECT_TRUE(plan.read.tooManyContacts);
    EXPECT_FALSE(plan.Acceptable());
    // An unacceptable plan is refused by ApplyImport too, and no file is written.
    EXPECT_FALSE(ApplyImport(plan, book_));
    EXPECT_TRUE(EntryFiles().empty());
}

TEST_F(BookImport, ApplyAddsEveryEntryOrNone) {
    const std::string file = "Name,Email,Reading\na,a@x,あ\nb,b@x,い\nc,c@x,う\n";
    // The third entry's side record cannot be written: a directory stands in its place.
    const std::string blocker = book_ + "/" + kSideDirectory + "/" + EntryFileName("c");
    // Writing a file at a path held by a directory fails, which makes the third entry fail after
    // the first two are written.
    std::filesystem::create_directories(blocker);
    EXPECT_FALSE(ApplyImport(PlanImport(file, book_), book_));
    // The entries for a and b are rolled back along with c.
    EXPECT_TRUE(EntryFiles().empty());
    EXPECT_TRUE(ReadSideRecord(book_, "a").Empty());
    // The counter still changes after a failed apply.
    EXPECT_EQ(ReadCounter(book_), 4u);

    std::filesystem::remove(blocker);
    EXPECT_TRUE(ApplyImport(PlanImport(file, book_), book_));
    EXPECT_EQ(EntryFiles().size(), 3u);
    // The Reading column ends up in the side record, stored in Shift-JIS.
    EXPECT_EQ(ReadSideRecord(book_, "c").reading, Utf8ToSjis("う"));
    // The entries, the previous counter and the new one.
    EXPECT_EQ(ReadCounter(book_), 3 * 280u + 4 + 4);
}

TEST_F(BookImport, APendingUploadIsConfirmedOnlyByItsOwnFreshToken) {
    const std::string user = root_.Path();
    // Keeping an upload returns a 32-character token, which is needed to read the upload back.
    const std::string first = KeepPendingImport(user, "first file");
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(PendingImport(user, first), "first file");
    // A made-up token of the right length is refused.
    EXPECT_EQ(PendingImport(user, std::string(32, '0')), std::nullopt);
    EXPECT_EQ(PendingImport(user, ""), std::nullopt);
    // A second upload replaces the first, and the first token stops working.
    const std::string second = KeepPendingImport(user, "second file");
    EXPECT_NE(second, first);
    EXPECT_EQ(PendingImport(user, first), std::nullopt);
    EXPECT_EQ(PendingImport(user, second), "second file");
    // The pending file holds another user's contacts, so it must not be readable by others.
    EXPECT_EQ(std::filesystem::status(user + "/.bookimport").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);

    // Both access and modification times are set two hours back, and the pending upload then
    // counts as too old to confirm.
    const timeval old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimes((user + "/.bookimport").c_str(), old), 0);
    EXPECT_EQ(PendingImport(user, second), std::nullopt);
    // Dropping removes the file itself, not just its contents.
    DropPendingImport(user);
    EXPECT_FALSE(std::filesystem::exists(user + "/.bookimport"));
}

// Every field at its longest, Japanese text, line breaks, commas and quotes.
std::vector<BookRecord> SampleBook(const std::string& dir) {
    const auto sjis = [](const char* utf8) { return Utf8ToSjis(utf8); };
    // The seven fields follow kEntryFields order, because the loop below indexes them by position.
    struct Row {
        std::string name;
        std::string fields[7];
        SideRecord side;
    };
    const std::vector<Row> rows = {
        {sjis("山田 太郎"),
         {"taro@example.jp", sjis("株式会社あいうえおかきくけこさしすせそたちつてと"), sjis("部長"),
          sjis("営業部"), "03-1234-5678", "03-1234-5679", sjis("東京都千代田区丸の内1-2-3\r\n例示ビル 5階")},
         {sjis("やまだ たろう"), {"t.yamada@work.example.jp", "taro2@example.net"}, sjis("メモ, \"引用\"\r\n二行目\\")}},
        {"smith, john", {"john@example.com", "Acme; Inc.", "", "R&D", "", "", ""}, {}},
        {sjis("ｶﾀｶﾅ"), {"kana@example.jp", "", "", "", "", "", ""}, {sjis("ｶﾀｶﾅ"), {}, ""}},
    };
    for (const Row& row : rows) {
        AddressEntry entry;
        for (size_t i = 0; i < kEntryFields.size(); ++i) entry.Set(kEntryFields[i].field, row.fields[i]);
        EXPECT_TRUE(WriteEntry(dir, row.name, entry));
        EXPECT_TRUE(WriteSideRecord(dir, row.name, row.side));
    }
    // The tests compare against what LoadBook reads back, not against these literals, so any
    // normalisation by the store is already applied.
    return LoadBook(dir);
}

TEST_F(BookImport, ExportThenImportGivesTheSameBook) {
    const std::vector<BookRecord> original = SampleBook(book_);
    ASSERT_EQ(original.size(), 3u);
    // Each format is imported into its own fresh directory, so no row can be skipped as already in
    // the book.
    for (const ExportFormat format : {ExportFormat::kVCard, ExportFormat::kCsvShiftJis, ExportFormat::kCsvUtf8}) {
        SCOPED_TRACE(int(format));
        const std::string again = root_.File("again" + std::to_string(int(format)));
        std::filesystem::create_directories(again);
        const ImportPlan plan = PlanImport(ExportBook(original, format), again);
        EXPECT_TRUE(plan.skipped.empty());
        EXPECT_TRUE(plan.read.problems.empty());
        for (const PlannedEntry& e : plan.added) EXPECT_TRUE(e.notes.empty()) << SjisToUtf8(e.name);
        ASSERT_TRUE(ApplyImport(plan, again));
        const std::vector<BookRecord> copy = LoadBook(again);
        ASSERT_EQ(copy.size(), original.size());
        // Records are compared index by index, which relies on LoadBook giving both books in the
        // same order.
        for (size_t i = 0; i < copy.size(); ++i) {
            EXPECT_EQ(copy[i].name, original[i].name);
            for (const FieldLayout& f : kEntryFields) {
                EXPECT_EQ(copy[i].entry.Get(f.field), original[i].entry.Get(f.field)) << f.parameter;
            }
            EXPECT_EQ(copy[i].side, original[i].side) << SjisToUtf8(copy[i].name);
        }
    }
}

TEST_F(BookImport, ExportsAreWhatTheirReadersExpect) {
    const std::vector<BookRecord> book = SampleBook(book_);
    const std::string vcard = ExportBook(book, ExportFormat::kVCard);
    EXPECT_TRUE(vcard.starts_with("BEGIN:VCARD\r\nVERSION:3.0\r\n"));
    // A comma in a text value is escaped with a backslash.
    EXPECT_NE(vcard.find("FN:smith\\, john\r\n"), std::string::npos);
    // Company and department share ORG, split by ';', so the ';' inside the company name is
    // escaped.
    EXPECT_NE(vcard.find("ORG:Acme\\; Inc.;R&D\r\n"), std::string::npos);
    // The CRLF inside the note becomes "\n" and the backslash is doubled. The text is matched as
    // UTF-8, although the book stores Shift-JIS.
    EXPECT_NE(vcard.find("NOTE:メモ\\, \"引用\"\\n二行目\\\\\r\n"), std::string::npos);
    // Folded at 75 octets, never inside a character.
    size_t start = 0;
    // Each CRLF-ended line is checked, with continuation lines treated as separate physical lines.
    for (size_t end = vcard.find("\r\n"); end != std::string::npos; end = vcard.find("\r\n", start)) {
        EXPECT_LE(end - start, 75u);
        if (end < vcard.size() && start > 0 && vcard[start] == ' ') {
            // A continuation line starts with a space. The byte after it must not be a UTF-8
            // continuation byte (10xxxxxx), or a character would have been split across the fold.
            EXPECT_NE(static_cast<unsigned char>(vcard[start + 1]) & 0xC0, 0x80u);
        }
        start = end + 2;
    }
    const std::string sjis = ExportBook(book, ExportFormat::kCsvShiftJis);
    // The Shift-JIS CSV has its header row in Shift-JIS, in the column order below.
    EXPECT_TRUE(sjis.starts_with(Utf8ToSjis("名前,よみがな,メールアドレス,")));
    // A name containing a comma is quoted, and empty fields still take their columns.
    EXPECT_NE(sjis.find("\"smith, john\",,john@example.com,,Acme; Inc.,R&D,,,,,\r\n"), std::string::npos);
    const std::string utf8 = ExportBook(book, ExportFormat::kCsvUtf8);
    // The UTF-8 CSV starts with a byte-order mark.
    EXPECT_TRUE(utf8.starts_with("\xEF\xBB\xBF名前,よみがな,"));
    // The listing order: readings first (ｶﾀｶﾅ, やまだ), then Latin.
    EXPECT_LT(utf8.find("ｶﾀｶﾅ"), utf8.find("山田"));
    EXPECT_LT(utf8.find("山田"), utf8.find("smith"));
}

}  // namespace
}  // namespace kovax::addressbook
