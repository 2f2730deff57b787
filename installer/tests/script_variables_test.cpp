/*
 * Tests the helpers that read and write installer script variables held in a GantrelVariables
 * block. Names are stored enclosed in percent signs, in fixed-size name and value slots. GetVar
 * finds a value and SetVar replaces or appends one, while MessageText and ReportMessage turn a
 * message number into text in the result variable. Tables are built through VariableTable and then
 * altered directly: raw slot bytes, counts, zero sizes and null blocks. This pins down that reads
 * and writes stay within maxVariables and the slot sizes.
 */
#include "installer/script_variables.h"

#include <gtest/gtest.h>

#include "installer/tests/variable_table.h"

namespace kovax::gantrel {
namespace {

using testing::VariableTable;

TEST(GetVar, FindsTheEnclosedNameExactlyAndFirstInTableOrder) {
    VariableTable table;
    table.Define("SERVICENAME", "first").Define("servicename", "lower").Define("SERVICENAME", "second");
    // The memcpy of 9 bytes copies the NUL too. The name lacks the percent signs, so GetVar must
    // not match it even though the count covers slot 3.
    std::memcpy(table.NameSlot(3), "HOSTNAME", 9);  // not enclosed: not a variable
    std::memcpy(table.ValueSlot(3), "bare", 5);
    // Raw slot writes leave the count alone, so it is raised by hand to expose slot 3.
    table.block()->count = 4;

    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"SERVICENAME", "first"}, {"servicename", "lower"}, {"ServiceName", ""},
        {"HOSTNAME", ""},         {"SERVICE", ""},          {"", ""},
    };
    // Lookup is exact and case-sensitive. "ServiceName" matches neither stored spelling, the
    // duplicate in slot 2 is shadowed by slot 0, and a partial or empty name finds nothing.
    for (const Case& c : cases) EXPECT_EQ(GetVar(table.block(), c.name), c.expected) << c.name;
}

TEST(GetVar, CutsValuesTo255Bytes) {
    // The 400-byte value slot holds all 300 bytes, so the 255-byte cut can only come from GetVar.
    VariableTable table(4, 32, 400);
    table.Define("LONG", std::string(300, 'x')).Define("EXACT", std::string(255, 'y'));
    EXPECT_EQ(GetVar(table.block(), "LONG"), std::string(255, 'x'));
    EXPECT_EQ(GetVar(table.block(), "EXACT"), std::string(255, 'y'));
}

TEST(GetVar, StaysInsideMalformedTables) {
    // A value filling its slot without a NUL is read up to the slot's end.
    VariableTable noNul(2, 16, 8);
    noNul.Define("A", "x");
    // memset overwrites all 8 bytes, including the NUL that Define left, so the read must stop at
    // the slot's end and returns all eight.
    std::memset(noNul.ValueSlot(0), 'v', 8);
    EXPECT_EQ(GetVar(noNul.block(), "A"), "vvvvvvvv");

    // A name filling its slot without a NUL is read up to the slot's end.
    VariableTable fullName(1, 4, 8);
    // Four bytes fill the 4-byte name slot with no terminator. The enclosed name is AB, and "A"
    // must not match it as a prefix.
    std::memcpy(fullName.NameSlot(0), "%AB%", 4);
    std::memcpy(fullName.ValueSlot(0), "v", 2);
    fullName.block()->count = 1;
    EXPECT_EQ(GetVar(fullName.block(), "AB"), "v");
    EXPECT_EQ(GetVar(fullName.block(), "A"), "");

    // Counts beyond the maximum: only the slots that exist are looked at.
    VariableTable overCount(2, 16, 16);
    overCount.Define("A", "1").Define("B", "2");
    // With the count far above maxVariables of 2, only the two real slots are scanned, so "C"
    // misses instead of reading past the table.
    overCount.block()->count = 1000;
    EXPECT_EQ(GetVar(overCount.block(), "B"), "2");
    EXPECT_EQ(GetVar(overCount.block(), "C"), "");

    // Zero-sized slots can hold no name, so every lookup misses even though the count is set.
    VariableTable zeroName(2, 0, 16), zeroValue(2, 16, 0);
    zeroName.block()->count = 2;
    zeroValue.block()->count = 2;
    EXPECT_EQ(GetVar(zeroName.block(), "A"), "");
    EXPECT_EQ(GetVar(zeroValue.block(), "A"), "");

    // A value-initialised block that claims four 16-byte slots, and a null block, both give an
    // empty string.
    GantrelVariables nulls{};
    nulls.maxVariables = nulls.count = 4;
    nulls.nameSize = nulls.valueSize = 16;
    EXPECT_EQ(GetVar(&nulls, "A"), "");
    EXPECT_EQ(GetVar(nullptr, "A"), "");
}

TEST(SetVar, ReplacesAnExistingValue) {
    VariableTable table;
    table.Define("RESULT", "old").Define("OTHER", "keep");
    // The existing entry is overwritten in place: the count stays 2 and the other slots are
    // untouched.
    EXPECT_TRUE(SetVar(table.block(), "RESULT", "new"));
    EXPECT_EQ(table.Result(), "new");
    EXPECT_EQ(table.Value("OTHER"), "keep");
    EXPECT_EQ(table.block()->count, 2);
}

TEST(SetVar, AddsANewVariableWhileTheTableHasRoom) {
    VariableTable table(2, 16, 16);
    table.Define("A", "1");
    // An absent name is appended at index count and stored with its enclosing percent signs.
    EXPECT_TRUE(SetVar(table.block(), "RESULT", "added"));
    EXPECT_EQ(table.block()->count, 2);
    EXPECT_STREQ(table.NameSlot(1), "%RESULT%");
    EXPECT_EQ(table.Result(), "added");

    // Full now: nothing is added or changed, existing variables can still be set.
    EXPECT_FALSE(SetVar(table.block(), "MORE", "dropped"));
    EXPECT_EQ(table.block()->count, 2);
    EXPECT_EQ(table.Value("MORE"), "<none>");
    EXPECT_TRUE(SetVar(table.block(), "A", "2"));
    EXPECT_EQ(table.Value("A"), "2");
}

TEST(SetVar, NeverWritesOutsideTheTable) {
    // A text longer than its slot is cut and still ends in a NUL.
    VariableTable shortValues(2, 16, 6);
    EXPECT_TRUE(SetVar(shortValues.block(), "RESULT", "127.0.0.1,127.0.0.2"));
    EXPECT_EQ(shortValues.Result(), "127.0");

    // "%LONGNAME%" needs 11 bytes with its NUL.
    VariableTable shortNames(2, 10, 16);
    // Names are never cut: one too long for its slot is refused and the count is unchanged, while
    // "%NAME%" needs 7 bytes and fits.
    EXPECT_FALSE(SetVar(shortNames.block(), "LONGNAME", "x"));
    EXPECT_EQ(shortNames.block()->count, 0);
    EXPECT_TRUE(SetVar(shortNames.block(), "NAME", "x"));

    VariableTable overCount(2, 16, 16);
    overCount.block()->count = 7;
    // A count already beyond maxVariables blocks appending and is left as it was.
    EXPECT_FALSE(SetVar(overCount.block(), "RESULT", "x"));
    EXPECT_EQ(overCount.block()->count, 7);

    VariableTable negativeCount(2, 16, 16);
    negativeCount.block()->count = -3;
    // A negative count is treated as an empty table: the variable goes into slot 0 and the count
    // becomes 1.
    EXPECT_TRUE(SetVar(negativeCount.block(), "RESULT", "x"));
    EXPECT_EQ(negativeCount.block()->count, 1);
    EXPECT_EQ(negativeCount.Result(), "x");

    VariableTable zeroValue(2, 16, 0), zeroName(2, 0, 16);
    // Zero-sized slots cannot hold even a NUL, so nothing is written and the count stays 0. A null
    // block and an empty name are refused as well.
    EXPECT_FALSE(SetVar(zeroValue.block(), "RESULT", "x"));
    EXPECT_FALSE(SetVar(zeroName.block(), "RESULT", "x"));
    EXPECT_EQ(zeroValue.block()->count, 0);
    EXPECT_FALSE(SetVar(nullptr, "RESULT", "x"));

    VariableTable table;
    EXPECT_FALSE(SetVar(table.block(), "", "x"));
    EXPECT_EQ(table.block()->count, 0);
}

TEST(Messages, TextsAndCodes) {
    struct Case {
        int number;
        std::optional<int> code;
        const char* expected;
    } cases[] = {
        {kNoServiceName, std::nullopt, "SERVICENAME variable not defined"},
        {kSystemError, 5, "GetLastError reported 5"},
        {kNoHostName, std::nullopt, "HOSTNAME variable not defined"},
        {kNoServiceDesc, std::nullopt, "SERVICEDESC variable not defined"},
        {kNoServicePath, std::nullopt, "SERVICEPATH variable not define"},
        {kResolverError, -2, "WSAGetLastError reported -2"},
        {kSocketLibraryMissing, std::nullopt, "WinSocket DLL failed to load"},
        {kSystemError, std::nullopt, "GetLastError reported %d"},
        {2, std::nullopt, "LoadString error 2 "},
        {7, 13, "LoadString error 7 "},
    };
    // The optional code is shown only by messages that carry one. Numbers 2 and 7 give the
    // "LoadString error" text with a trailing space, and any code passed with them is ignored.
    for (const Case& c : cases) EXPECT_EQ(MessageText(c.number, c.code), c.expected) << c.number;
}

TEST(Messages, ReportGoesToTheResultVariableOnly) {
    VariableTable table;
    table.Define("SERVICENAME", "svc");
    // Only the result variable is written; other variables such as SERVICENAME keep their values.
    ReportMessage(table.block(), kSystemError, 2);
    EXPECT_EQ(table.Result(), "GetLastError reported 2");
    EXPECT_EQ(table.Value("SERVICENAME"), "svc");

    // This table is built with an empty fourth argument, and ReportMessage leaves it with no
    // entries.
    VariableTable noResult(4, 16, 64, "");
    ReportMessage(noResult.block(), kNoServiceName);
    EXPECT_EQ(noResult.block()->count, 0);
}

}  // namespace
}  // namespace kovax::gantrel
