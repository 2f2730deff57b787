// Contacts files as phones and mail services write them, read into contacts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/addressbook/csv_reader.h"
#include "extensions/addressbook/text_encoding.h"
#include "extensions/addressbook/vcard_reader.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::addressbook {
namespace {

using ::kovax::testing::ReadWholeFile;

// Picks the encoding from the raw bytes, decodes to UTF-8 and then chooses the vCard or CSV reader
// by looking at the decoded text, so the test never names a fixture's format. The detected
// encoding is handed back through encoding when it is not null.
ReadResult ReadFile(std::string_view bytes, TextEncoding* encoding = nullptr) {
    const TextEncoding found = DetectTextEncoding(bytes);
    if (encoding != nullptr) *encoding = found;
    const std::string text = DecodeToUtf8(bytes, found);
    return LooksLikeVCard(text) ? ReadVCards(text) : ReadCsv(text);
}

// Fixture files are read from the directory named by KOVAX_BOOK_FIXTURES, which the build has to
// define.
std::string Fixture(const std::string& name) { return ReadWholeFile(std::string(KOVAX_BOOK_FIXTURES) + "/" + name); }

// Only the first phone and the first fax are compared, and an empty string stands for none.
struct Expected {
    std::string name, reading;
    std::vector<std::string> emails;
    std::string phone, fax, company, department, title, address, note;
};

// A file holding two contacts appears twice, once for each value of which. contacts and problems
// are totals for the whole file, so both of its rows check them.
const struct FileCase {
    const char* file;
    TextEncoding encoding;
    FileFormat format;
    size_t contacts;
    size_t problems;
    size_t which;  // the contact compared
    Expected expected;
} kFiles[] = {
    {"android.vcf", TextEncoding::kAscii, FileFormat::kVCard, 2, 0, 0,
     {"佐藤 健", "さとう けん", {"ken.sato@example.jp", "sato@corp.example.co.jp"}, "090-1234-5678", "", "", "", "",
      "", ""}},
    {"android.vcf", TextEncoding::kAscii, FileFormat::kVCard, 2, 0, 1,
     {"John Smith", "", {"john@example.com"}, "", "", "Example Inc.", "Sales", "", "", ""}},
    {"iphone.vcf", TextEncoding::kUtf8, FileFormat::kVCard, 1, 0, 0,
     {"山田 花子", "やまだ はなこ", {"hanako@example.jp", "h.yamada@work.example.jp"}, "090-1111-2222",
      "03-1234-5678", "株式会社例示", "営業部", "課長", "100-0005 東京都 千代田区 丸の内1-2-3",
      "大学の同期\n連絡は平日, 夜に。長い行は折り返されて次の行に続きます。ここまでが一つのメモです。"}},
    {"keitai.vcf", TextEncoding::kShiftJis, FileFormat::kVCard, 2, 0, 0,
     {"鈴木 一郎", "ｽｽﾞｷ ｲﾁﾛｳ", {"ichiro.suzuki@docomo.example.ne.jp"}, "09011112222", "", "", "", "",
      "東京都港区芝公園4-2-8 東京タワー前の長い住所の行", ""}},
    {"keitai.vcf", TextEncoding::kShiftJis, FileFormat::kVCard, 2, 0, 1,
     {"高橋", "ﾀｶﾊｼ", {"takahashi@ezweb.example.ne.jp"}, "", "", "", "", "", "", ""}},
    {"google.csv", TextEncoding::kUtf8, FileFormat::kCsv, 2, 0, 0,
     {"伊藤 美咲", "いとう みさき", {"misaki@example.jp", "ito@work.example.jp"}, "080-2222-3333", "03-9876-5432",
      "テスト商事", "開発部", "主任", "", "テニス仲間, \"みさ\"\r\n毎週土曜"}},
    {"google.csv", TextEncoding::kUtf8, FileFormat::kCsv, 2, 0, 1,
     {"Alice Walker", "", {"alice@example.org"}, "", "", "", "", "", "", ""}},
    {"outlook.csv", TextEncoding::kShiftJis, FileFormat::kCsv, 2, 0, 0,
     {"田中 次郎", "タナカ ジロウ", {"jiro@tanaka.example.jp"}, "06-1111-3333", "06-1111-2222", "田中工業", "総務",
      "部長", "541-0053 大阪府 大阪市中央区 本町1-1 日本", "ﾃｽﾄ"}},
    {"outlook.csv", TextEncoding::kShiftJis, FileFormat::kCsv, 2, 0, 1,
     {"Taro Kato", "", {"taro.kato@example.com", "t.kato@example.net"}, "", "", "", "", "", "", ""}},
    {"thunderbird.csv", TextEncoding::kUtf8, FileFormat::kCsv, 2, 0, 0,
     {"Bob Jones", "", {"bob@example.com", "bob.jones@example.net"}, "555-0100", "555-0199", "Acme", "R&D",
      "Engineer", "62701 IL Springfield 12 High St USA", ""}},
    {"thunderbird.csv", TextEncoding::kUtf8, FileFormat::kCsv, 2, 0, 1,
     {"中村 恵子", "", {"keiko@example.jp"}, "", "", "", "", "", "", ""}},
    {"utf16.csv", TextEncoding::kUtf16Le, FileFormat::kCsv, 2, 0, 0,
     {"小林 優子", "こばやし ゆうこ", {"yuko@example.jp"}, "03-0000-1111", "", "小林商店", "", "", "", ""}},
    {"broken.vcf", TextEncoding::kAscii, FileFormat::kVCard, 1, 4, 0,
     {"Good One", "", {"good@example.com"}, "", "", "", "", "", "", ""}},
};

TEST(ContactsFiles, RealShapedFilesGiveTheirContacts) {
    for (const FileCase& c : kFiles) {
        // The trace names the file and the contact index, so a failure inside the loop shows which
        // row of kFiles it came from.
        SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.which));
        TextEncoding encoding;
        const ReadResult read = ReadFile(Fixture(c.file), &encoding);
        EXPECT_EQ(encoding, c.encoding);
        EXPECT_EQ(read.format, c.format);
        EXPECT_EQ(read.problems.size(), c.problems);
        // When the count is off, ASSERT returns from the whole test, so contacts is never indexed
        // out of range, but the remaining rows then go unchecked.
        ASSERT_EQ(read.contacts.size(), c.contacts);
        const Contact& got = read.contacts[c.which];
        const Expected& want = c.expected;
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.reading, want.reading);
        EXPECT_EQ(got.emails, want.emails);
        EXPECT_EQ(got.phones.empty() ? "" : got.phones.front(), want.phone);
        EXPECT_EQ(got.faxes.empty() ? "" : got.faxes.front(), want.fax);
        EXPECT_EQ(got.company, want.company);
        EXPECT_EQ(got.department, want.department);
        EXPECT_EQ(got.title, want.title);
        EXPECT_EQ(got.address, want.address);
        EXPECT_EQ(got.note, want.note);
    }
}

TEST(ContactsFiles, BrokenLinesAreReportedWithTheirLineAndWhy) {
    const ReadResult read = ReadFile(Fixture("broken.vcf"));
    // Lines are 1-based and problems come in file order. Here they are a line outside any card, a
    // line with no colon whose text is kept, another line outside a card and a card that never
    // ends. The one good card still gives the single contact counted in kFiles.
    ASSERT_EQ(read.problems.size(), 4u);
    EXPECT_EQ(read.problems[0].line, 1u);
    EXPECT_EQ(read.problems[0].kind, ProblemKind::kOutsideCard);
    EXPECT_EQ(read.problems[1].line, 6u);
    EXPECT_EQ(read.problems[1].kind, ProblemKind::kNoColon);
    EXPECT_EQ(read.problems[1].text, "this line has no colon");
    EXPECT_EQ(read.problems[2].line, 8u);
    EXPECT_EQ(read.problems[2].kind, ProblemKind::kOutsideCard);
    EXPECT_EQ(read.problems[3].line, 9u);
    EXPECT_EQ(read.problems[3].kind, ProblemKind::kUnclosedCard);
}

// Each case checks both the detected encoding and the decoded text from the same bytes. The
// strings holding zero bytes are built with an explicit length because a plain literal would stop
// at the first zero. In the byte-order-marked cases, the decoded text starts after the mark.
TEST(ContactsFiles, EncodingIsFoundFromTheBytes) {
    const struct {
        std::string bytes;
        TextEncoding encoding;
        std::string utf8;
    } cases[] = {
        {"\xEF\xBB\xBFName,\xE5\x90\x8D", TextEncoding::kUtf8Bom, "Name,\xE5\x90\x8D"},
        {std::string("\xFF\xFEN\0a\0\x0D\x54", 8), TextEncoding::kUtf16Le, "Na\xE5\x90\x8D"},
        {std::string("\xFE\xFF\0N\0a\x54\x0D", 8), TextEncoding::kUtf16Be, "Na\xE5\x90\x8D"},
        // No byte order mark, but every other byte zero.
        {std::string("N\0a\0m\0e\0,\0E\0m\0a\0i\0l\0", 20), TextEncoding::kUtf16Le, "Name,Email"},
        {std::string("\0N\0a\0m\0e\0,\0E\0m\0a\0i\0l", 20), TextEncoding::kUtf16Be, "Name,Email"},
        // A surrogate pair, and a lone surrogate.
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE\x00\xD8", 8), TextEncoding::kUtf16Le, "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {"\x96\xBC\x91\x4F,\x83\x81\x81\x5B\x83\x8B", TextEncoding::kShiftJis,
         "\xE5\x90\x8D\xE5\x89\x8D,\xE3\x83\xA1\xE3\x83\xBC\xE3\x83\xAB"},
        {"\x1B$B;3ED\x1B(B,x", TextEncoding::kIso2022Jp, "\xE5\xB1\xB1\xE7\x94\xB0,x"},
        {"\xE5\xB1\xB1\xE7\x94\xB0,x", TextEncoding::kUtf8, "\xE5\xB1\xB1\xE7\x94\xB0,x"},
        {"plain,ascii", TextEncoding::kAscii, "plain,ascii"},
    };
    for (const auto& c : cases) {
        // The trace shows the expected UTF-8 text of the failing case.
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(DetectTextEncoding(c.bytes), c.encoding);
        EXPECT_EQ(DecodeToUtf8(c.bytes, c.encoding), c.utf8);
    }
}

TEST(ContactsFiles, CsvQuotingKeepsCommasQuotesAndLineBreaks) {
    // unclosed starts at 99 so that the check below proves SplitCsv writes 0 when every quote
    // closes.
    size_t unclosed = 99;
    const auto records = SplitCsv("a,\"b,c\",\"say \"\"hi\"\"\"\r\n\"two\r\nlines\",,x\r\nlast", unclosed);
    EXPECT_EQ(unclosed, 0u);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].fields, (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
    EXPECT_EQ(records[1].line, 2u);
    EXPECT_EQ(records[1].fields, (std::vector<std::string>{"two\r\nlines", "", "x"}));
    EXPECT_EQ(records[2].line, 4u);
    EXPECT_EQ(records[2].fields, (std::vector<std::string>{"last"}));

    const auto open = SplitCsv("Name,Email\nok,ok@x\n\"never closed,a@x\nmore", unclosed);
    // unclosed reports the line where the open quote starts, here 3. ReadCsv keeps the complete
    // row before it as a contact and reports the rest as one kUnclosedQuote problem on that line.
    EXPECT_EQ(unclosed, 3u);
    const ReadResult read = ReadCsv("Name,Email\nok,ok@x\n\"never closed,a@x\nmore");
    ASSERT_EQ(read.contacts.size(), 1u);
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_EQ(read.problems[0].line, 3u);
    EXPECT_EQ(read.problems[0].kind, ProblemKind::kUnclosedQuote);
}

// Columns are found by their header names. Name and reading parts held in two columns are joined
// with one space. A column named just Title is not taken as the job title, and a header with tabs
// makes the file tab-separated.
TEST(ContactsFiles, CsvColumnsAreFoundByTheirNamesInEitherLanguage) {
    const struct {
        const char* text;
        Expected expected;
    } cases[] = {
        {"氏名,ふりがな,メールアドレス,携帯電話,ファックス,会社名,部署,肩書,住所,備考\n"
         "山本 一,やまもと はじめ,hajime@x.jp,090-1,03-2,山本社,経理,係長,札幌市,memo\n",
         {"山本 一", "やまもと はじめ", {"hajime@x.jp"}, "090-1", "03-2", "山本社", "経理", "係長", "札幌市", "memo"}},
        // Readings in two columns, family name and given name each their own.
        {"姓,名,フリガナ（姓）,フリガナ（名）,Ｅメール\n森,花,モリ,ハナ,hana@x.jp\n",
         {"森 花", "モリ ハナ", {"hana@x.jp"}, "", "", "", "", "", "", ""}},
        // Outlook's Title is the honorific beside its Job Title.
        {"Title,First Name,Last Name,Job Title,E-mail Address,E-mail Display Name\n"
         "Mr.,Sam,Lee,CTO,sam@x.com,Sam Lee (sam@x.com)\n",
         {"Sam Lee", "", {"sam@x.com"}, "", "", "", "", "CTO", "", ""}},
        {"Name\tEmail\tPhone\nTab Sep\ttab@x.com\t123\n",
         {"Tab Sep", "", {"tab@x.com"}, "123", "", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ReadResult read = ReadCsv(c.text);
        ASSERT_EQ(read.contacts.size(), 1u);
        const Contact& got = read.contacts[0];
        EXPECT_EQ(got.name, c.expected.name);
        EXPECT_EQ(got.reading, c.expected.reading);
        EXPECT_EQ(got.emails, c.expected.emails);
        EXPECT_EQ(got.phones.empty() ? "" : got.phones.front(), c.expected.phone);
        EXPECT_EQ(got.faxes.empty() ? "" : got.faxes.front(), c.expected.fax);
        EXPECT_EQ(got.company, c.expected.company);
        EXPECT_EQ(got.department, c.expected.department);
        EXPECT_EQ(got.title, c.expected.title);
        EXPECT_EQ(got.address, c.expected.address);
        EXPECT_EQ(got.note, c.expected.note);
    }
    // Headers with no known column give no contacts and a single kNoHeader problem.
    const ReadResult unknown = ReadCsv("foo,bar\n1,2\n");
    EXPECT_TRUE(unknown.contacts.empty());
    ASSERT_EQ(unknown.problems.size(), 1u);
    EXPECT_EQ(unknown.problems[0].kind, ProblemKind::kNoHeader);
}

TEST(ContactsFiles, VCardValuesUnfoldAndDecode) {
    const ReadResult read = ReadVCards(
        "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Long\r\n  Name\r\n"
        "EMAIL;PREF=1:first@x\r\nEMAIL:second@x\r\nEMAIL;TYPE=work;PREF=1:\r\n"
        "TEL;VALUE=uri;TYPE=\"voice,home\":tel:+81-3-1111\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db=\r\nc\r\n"
        "ORG:A\\;B;C\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=BASE64;CHARSET=UTF-8:5bGx55Sw\nEMAIL:b64@x\nEND:VCARD\n");
    ASSERT_EQ(read.contacts.size(), 2u);
    EXPECT_EQ(read.contacts[0].name, "Long Name");
    EXPECT_EQ(read.contacts[0].emails, (std::vector<std::string>{"first@x", "second@x"}));
    EXPECT_EQ(read.contacts[0].phones, (std::vector<std::string>{"+81-3-1111"}));
    EXPECT_EQ(read.contacts[0].note, "a=bc");
    EXPECT_EQ(read.contacts[0].company, "A;B");
    EXPECT_EQ(read.contacts[0].department, "C");
    EXPECT_EQ(read.contacts[1].name, "山田");
    EXPECT_EQ(read.contacts[1].line, 13u);
}

TEST(ContactsFiles, PastTenThousandContactsTheFileIsRefused) {
    std::string cards;
    // Both loops run kMaxImportContacts + 1 times, one past the limit.
    for (size_t i = 0; i <= kMaxImportContacts; ++i) cards += "BEGIN:VCARD\nEMAIL:a@x\nEND:VCARD\n";
    EXPECT_TRUE(ReadVCards(cards).tooManyContacts);
    std::string rows = "Name,Email\n";
    for (size_t i = 0; i <= kMaxImportContacts; ++i) rows += "n,a@x\n";
    EXPECT_TRUE(ReadCsv(rows).tooManyContacts);
    // Cutting the last 6 bytes removes exactly one n,a@x row with its line feed, which leaves
    // kMaxImportContacts rows, and that many is accepted.
    rows.resize(rows.size() - 6);
    EXPECT_FALSE(ReadCsv(rows).tooManyContacts);
}

}  // namespace
}  // namespace kovax::addressbook
