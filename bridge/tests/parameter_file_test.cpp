/*
 * Tests the file format for decoded parameters. It is a table of 16-byte entries, each holding
 * four little-endian 32-bit numbers (name offset, name length, value offset, value length),
 * followed by each name and value with a NUL after it. WriteParameterFile writes the file in one
 * go, while ParameterFileWriter builds it parameter by parameter. Both convert UTF-8 values and
 * leave the converted value in the caller's Parameter. ParameterWindow reads the file back by
 * name, loading 100 entries at a time and never reading outside the file when entries are damaged.
 */
#include "bridge/parameter_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companions/velmasto/shift_jis_string.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::bridge {
namespace {

using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::ScopedTempDir;

// Least significant byte first, as every number in the table is stored.
std::string Le32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = char(value >> (8 * i));
    return bytes;
}

// One 16-byte table entry, its four fields in file order.
std::string Entry(uint32_t nameOffset, uint32_t nameLength, uint32_t valueOffset, uint32_t valueLength) {
    return Le32(nameOffset) + Le32(nameLength) + Le32(valueOffset) + Le32(valueLength);
}

TEST(WriteParameterFile, WritesTheTableThenNamesAndConvertedValues) {
    ScopedTempDir dir;
    std::vector<Parameter> parameters = {
        {"USER", "taro"},
        {"MEMO", "\xE6\x97\xA5\xE6\x9C\xAC"},  // UTF-8 from the browser: 6 bytes
        {"A\x01" "B", "x"},                      // the stored name length stops at 0x01
    };
    const std::string path = dir.File("VZtest");
    ASSERT_TRUE(WriteParameterFile(parameters, path));
    // Worked offsets: three entries make a 48-byte table, so USER starts at 48. Its name length of
    // 5 counts the NUL, and its value starts at 53 with length 4, without the NUL. MEMO starts at
    // 58 and its 4 converted value bytes at 63. The third name starts at 68, takes 4 bytes with
    // its NUL and is stored with length 2, so its value starts at 72.
    const std::string expected = Entry(48, 5, 53, 4) + Entry(58, 5, 63, 4) + Entry(68, 2, 72, 1) +
                                 std::string("USER\0taro\0", 10) +
                                 std::string("MEMO\0\x93\xFA\x96\x7B\0", 10) +
                                 std::string("A\x01" "B\0x\0", 6);
    EXPECT_EQ(ReadWholeFile(path), expected);
    EXPECT_EQ(parameters[1].value, "\x93\xFA\x96\x7B") << "left converted for the caller";

    ParameterWindow window;
    ASSERT_TRUE(window.Open(path, 3));
    EXPECT_EQ(window.Get("MEMO"), "\x93\xFA\x96\x7B");
    EXPECT_EQ(window.Get("A\x01"), "x") << "read back as far as its stored length";
    EXPECT_EQ(window.Get("A\x01" "B"), "");
    EXPECT_EQ(window.Get("USER"), "taro");
    EXPECT_EQ(window.Get("user"), "") << "names compare with case";
    EXPECT_EQ(window.Get("USE"), "");

    // A path in a directory that does not exist makes the write fail.
    EXPECT_FALSE(WriteParameterFile(parameters, dir.File("missing/VZ")));
}

// Parameters handed over one by one, their data partly spilled to a file:
// the same bytes as the layout says, table first.
TEST(ParameterFileWriter, SpilledDataGivesTheSameFile) {
    ScopedTempDir dir;
    std::vector<Parameter> parameters;
    for (int i = 0; i < 300; ++i) parameters.push_back({"P" + std::to_string(i), std::string(size_t(i) * 7, 'v')});
    // BIG is over twice kSpillBytes, so part of the data must spill. The file must still equal the
    // layout built by hand below.
    parameters.push_back({"BIG", std::string(ParameterFileWriter::kSpillBytes * 2 + 3, 'b')});
    parameters.push_back({"LAST", "end"});
    std::string table, data;
    const size_t tableSize = parameters.size() * kParamEntrySize;
    for (const Parameter& p : parameters) {
        // The expected file follows the layout directly. The table comes first, then each name and
        // value with a NUL; the name length counts that NUL and the value length does not. All
        // values here are plain ASCII, so no conversion alters them.
        const uint32_t nameOffset = uint32_t(tableSize + data.size());
        data += p.name + std::string(1, '\0');
        const uint32_t valueOffset = uint32_t(tableSize + data.size());
        data += p.value + std::string(1, '\0');
        table += Entry(nameOffset, uint32_t(p.name.size() + 1), valueOffset, uint32_t(p.value.size()));
    }
    ParameterFileWriter writer(dir.Path());
    for (Parameter& p : parameters) ASSERT_TRUE(writer.Add(p));
    EXPECT_EQ(writer.Count(), parameters.size());
    std::string path;
    // Finish is given the newly opened VZ file and writes the table first, then all names and
    // values.
    ASSERT_TRUE(writer.Finish(OpenUniqueFile(dir.Path(), "VZ", path)));
    EXPECT_EQ(ReadWholeFile(path), table + data);
    ParameterWindow window;
    ASSERT_TRUE(window.Open(path, writer.Count()));
    EXPECT_EQ(window.Get("LAST"), "end");
    EXPECT_EQ(window.Get("BIG").size(), ParameterFileWriter::kSpillBytes * 2 + 3);
    // The spill file has no name: only the parameter file is there.
    std::vector<DirEntry> entries;
    ListDirectory(dir.Path(), "*", entries);
    EXPECT_EQ(entries.size(), 1u);
}

// A long UTF-8 value is converted in pieces: the same bytes as at once.
TEST(ParameterFileWriter, LongValuesConvertAsAWhole) {
    ScopedTempDir dir;
    std::string utf8;
    while (utf8.size() < (3u << 20)) utf8 += "\xE6\x97\xA5\xE6\x9C\xAC a\xE8\xAA\x9E ";  // "日本 a語 "
    // Variants include one that starts inside a three-byte character, one shifted by a byte, one
    // with extra bytes at the end and one carrying a NUL. Each must equal ToShiftJis applied to
    // the whole value at once.
    const std::vector<std::string> values = {utf8, utf8.substr(1), "x" + utf8, utf8 + "\x1b$B", utf8 + std::string(1, '\0') + "z"};
    for (const std::string& value : values) {
        std::string whole = value;
        ASSERT_TRUE(velmasto::ToShiftJis(whole));
        Parameter parameter{"V", value};
        ParameterFileWriter writer(dir.Path());
        ASSERT_TRUE(writer.Add(parameter));
        // Add converts parameter.value in place, as the comparison with the caller's copy shows.
        EXPECT_TRUE(parameter.value == whole) << value.size();
    }
}

class ParameterWindowTest : public ::testing::Test {
protected:
    // Parameters P0..P<count-1> with values v0..; extra ones appended.
    std::string WriteFile(uint32_t count, std::vector<Parameter> extra = {}) {
        std::vector<Parameter> parameters;
        for (uint32_t i = 0; i < count; ++i) {
            parameters.push_back({"P" + std::to_string(i), "v" + std::to_string(i)});
        }
        for (auto& p : extra) parameters.push_back(std::move(p));
        // Every call writes the same VZwindow path, so a later call replaces the earlier file.
        // count_ is the total including the extras.
        const std::string path = dir_.File("VZwindow");
        EXPECT_TRUE(WriteParameterFile(parameters, path));
        count_ = static_cast<uint32_t>(parameters.size());
        return path;
    }
    ScopedTempDir dir_;
    uint32_t count_ = 0;
};

TEST_F(ParameterWindowTest, LooksAcrossWindowsOfAHundred) {
    const std::string path = WriteFile(250);
    ParameterWindow window;
    ASSERT_TRUE(window.Open(path, count_));
    EXPECT_EQ(window.Start(), 0u);
    // From window 0-99, P240 is looked for in 100-199 and then in the last window, which starts at
    // 150 rather than 200.
    EXPECT_EQ(window.Get("P240"), "v240");
    EXPECT_EQ(window.Start(), 150u) << "the last window ends at the last parameter";
    EXPECT_EQ(window.Get("P120"), "v120");  // after 150-249: 0-99, then 100-199
    EXPECT_EQ(window.Start(), 100u);
    EXPECT_EQ(window.Get("P5"), "v5");
    EXPECT_EQ(window.Start(), 0u);
    EXPECT_EQ(window.Get("P249"), "v249");
    EXPECT_EQ(window.Get("P250"), "");
    EXPECT_EQ(window.Get("P0"), "v0");
}

// Once one lookup found a name nowhere, absent names are answered without
// loading windows: the current window stays where it was.
TEST_F(ParameterWindowTest, AbsentNamesAreKnownAfterOneFullSearch) {
    const std::string path = WriteFile(250);
    ParameterWindow window;
    ASSERT_TRUE(window.Open(path, count_));
    EXPECT_EQ(window.Get("P120"), "v120");
    EXPECT_EQ(window.Get("absent"), "");
    // The search for absent went through every window and ended in the last one, 150-249.
    EXPECT_EQ(window.Start(), 150u);
    EXPECT_EQ(window.Get("P120"), "v120");
    EXPECT_EQ(window.Start(), 100u);
    EXPECT_EQ(window.Get("other absent"), "");
    EXPECT_EQ(window.Start(), 100u);
    EXPECT_EQ(window.Get("P249"), "v249");
    EXPECT_EQ(window.Get("P0"), "v0");

    // A new file forgets the names of the last one.
    const std::string next = WriteFile(120, {{"absent", "here"}});
    ASSERT_TRUE(window.Open(next, count_));
    EXPECT_EQ(window.Get("absent"), "here");
}

// A small file is read at once, a large one text by text: the same values.
TEST_F(ParameterWindowTest, LargeFilesGiveTheSameValues) {
    // A 70000-byte value makes the file large enough to be read text by text.
    const std::string big(70000, 'b');
    const std::string path = WriteFile(250, {{"BIG", big}, {"LAST", "end"}});
    ParameterWindow window;
    ASSERT_TRUE(window.Open(path, count_));
    EXPECT_EQ(window.Get("P7"), "v7");
    EXPECT_EQ(window.Get("BIG"), big);
    EXPECT_EQ(window.Get("LAST"), "end");
    EXPECT_EQ(window.Get("P120"), "v120");
    EXPECT_EQ(window.Get("absent"), "");
}

TEST_F(ParameterWindowTest, ReturnedValuesOutliveLaterLookups) {
    const std::string path = WriteFile(250);
    ParameterWindow window;
    ASSERT_TRUE(window.Open(path, count_));
    const std::string first = window.Get("P3");
    const std::string later = window.Get("P200");
    window.Get("P100");
    EXPECT_EQ(first, "v3");
    EXPECT_EQ(later, "v200");
}

TEST_F(ParameterWindowTest, DuplicatesGiveTheFirstOrTheOneInTheCurrentWindow) {
    const std::string small = WriteFile(3, {{"D", "first"}, {"D", "second"}});
    ParameterWindow window;
    ASSERT_TRUE(window.Open(small, count_));
    // With both D entries in one window, the first in file order wins.
    EXPECT_EQ(window.Get("D"), "first");

    std::vector<Parameter> extra = {{"D", "early"}};
    for (int i = 0; i < 150; ++i) extra.push_back({"F" + std::to_string(i), "f"});
    extra.push_back({"D", "late"});
    // The early D is at index 10, in window 0-99, and the late D at 161. With 162 entries the last
    // window is 62-161, which holds both F149 at 160 and the late D. Since the current window is
    // searched first, D then gives the late value.
    const std::string large = WriteFile(10, std::move(extra));
    ASSERT_TRUE(window.Open(large, count_));
    EXPECT_EQ(window.Get("D"), "early");
    EXPECT_EQ(window.Get("F149"), "f");  // loads the window that also holds the late D
    EXPECT_EQ(window.Get("D"), "late");
}

// Every value of a repeated name, once each and in order, across windows and
// the last window that is moved back to end at the last parameter.
TEST_F(ParameterWindowTest, AllValuesOfARepeatedName) {
    std::vector<Parameter> extra;
    for (int i = 0; i < 230; ++i) {
        extra.push_back({"FILE", "m" + std::to_string(i)});
        if (i % 7 == 0) extra.push_back({"OTHER", "x"});
    }
    // 5 P entries, 230 FILE entries and 33 OTHER entries (i = 0, 7, ..., 224) make 268. The last
    // window is therefore 168-267 and overlaps 100-199 over 168-199, and the FILE values in that
    // overlap must not come back twice.
    const std::string path = WriteFile(5, std::move(extra));
    ParameterWindow window;
    ASSERT_TRUE(window.Open(path, count_));
    EXPECT_EQ(window.Get("P4"), "v4");
    const std::vector<std::string> all = window.GetAll("FILE", 1000);
    ASSERT_EQ(all.size(), 230u);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], "m" + std::to_string(i));
    // The second argument caps how many values come back, and 0 gives none.
    EXPECT_EQ(window.GetAll("FILE", 3), (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_TRUE(window.GetAll("absent", 10).empty());
    EXPECT_TRUE(window.GetAll("FILE", 0).empty());
    EXPECT_EQ(window.Get("P2"), "v2");
}

// Every kind of damage to entry 1 of 3: entry 0 still reads, the load stops there.
TEST_F(ParameterWindowTest, CorruptEntriesNeverReadOutsideTheFile) {
    const std::string path = WriteFile(3);
    const std::string good = ReadWholeFile(path);
    // With three entries the table is 48 bytes, and entry 1 fills bytes 16-31. The data runs P0 at
    // 48, v0 at 51, P1 at 54 and v1 at 57, and the file is 66 bytes. So a name length of 16 from
    // 54, or a value length of 10 from 57, passes the end.
    const uint32_t size = static_cast<uint32_t>(good.size());
    struct Case {
        const char* what;
        size_t fieldOffset;
        uint32_t value;
    } cases[] = {
        {"name offset beyond the end", 16, size},
        {"huge name offset", 16, 0xFFFFFFF0u},
        {"huge name length", 20, 0xFFFFFFFFu},
        {"name running past the end", 20, size - 50},
        {"value offset beyond the end", 24, size + 1},
        {"huge value length", 28, 0xFFFFFFFFu},
        {"value running past the end", 28, size - 56},  // the value starts at 57
    };
    for (const Case& c : cases) {
        std::string damaged = good;
        damaged.replace(c.fieldOffset, 4, Le32(c.value));
        dir_.Write("VZwindow", damaged);
        ParameterWindow window;
        ASSERT_TRUE(window.Open(path, 3));
        EXPECT_EQ(window.Get("P0"), "v0") << c.what;
        EXPECT_EQ(window.Get("P2"), "") << c.what;
    }
    // Cuts inside the table, one byte before its end and inside P2's value each leave P2
    // unreadable, while Open itself still succeeds.
    for (const size_t cut : {size_t{0}, size_t{20}, size_t{47}, good.size() - 2}) {
        dir_.Write("VZwindow", good.substr(0, cut));
        ParameterWindow window;
        ASSERT_TRUE(window.Open(path, 3));
        EXPECT_EQ(window.Get("P2"), "") << cut;
    }
    // More parameters claimed than the file holds.
    dir_.Write("VZwindow", good);
    ParameterWindow window;
    // A count beyond what the file holds is accepted, and entries the file lacks read as absent.
    ASSERT_TRUE(window.Open(path, 100000));
    EXPECT_EQ(window.Get("P1"), "v1");
    EXPECT_EQ(window.Get("P99999"), "");
    // After a failed Open, the earlier file is no longer searched: P1 is not found.
    EXPECT_FALSE(window.Open(dir_.File("absent"), 1));
    EXPECT_EQ(window.Get("P1"), "");
}

}  // namespace
}  // namespace kovax::bridge
