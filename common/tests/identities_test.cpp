/*
 * Tests the sender identities of an account. IdentityList keeps the default identity, id 0, first
 * and hands out rising ids through Add; ReadIdentities and WriteIdentities store the list in
 * kIdentitiesFileName, and ReadSenderGrants lists the addresses an administrator granted.
 * MaySendFrom combines a SenderPolicy with those grants to decide which From addresses pass.
 * ChosenIdentity, IdentityOptions and FillIdentitySelect turn a list into the choice offered on a
 * page and read back the value chosen. The text checks keep names on one line and signatures free
 * of control characters.
 */
#include "common/identities.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;

TEST(Identities, MissingOrForeignFileGivesTheDefaultAlone) {
    ScopedTempDir dir;
    // A missing file gives a list that holds only the default-constructed identity.
    EXPECT_EQ(ReadIdentities(dir.Path()).identities, std::vector<Identity>{Identity{}});
    // Without the expected first line the file is not read at all, so its well-formed record is
    // dropped too.
    dir.Write(kIdentitiesFileName, "not ours\n1\ta@b.jp\tA\t\n");
    EXPECT_EQ(ReadIdentities(dir.Path()).identities.size(), 1u);
}

TEST(Identities, RoundTripKeepsNamesSignaturesAndIdsPrivately) {
    ScopedTempDir dir;
    IdentityList list;
    list.identities[0].name = "\x8e\x52\x93\x63 \x89\xd4\x8e\x71";  // Shift-JIS, Yamada Hanako
    // Holds a newline, a tab and backslashes, which the file format must escape for them to
    // survive a round trip.
    list.identities[0].signature = "line one\n\ttabbed \\ back\\nslash";
    const uint32_t sales = list.Add("sales@example.jp", "Sales", "Sales team\n03-0000-0000");
    const uint32_t gone = list.Add("old@example.jp", "", "");
    const uint32_t support = list.Add("support@example.jp", "Support", "");
    ASSERT_TRUE(list.Remove(gone));
    ASSERT_TRUE(WriteIdentities(dir.Path(), list));

    const IdentityList back = ReadIdentities(dir.Path());
    EXPECT_EQ(back.identities, list.identities);
    // A removed id is never handed out again, also after a reload.
    IdentityList more = back;
    // nextId is stored with the list, so an id freed by Remove stays used after the list is read
    // back.
    EXPECT_GT(more.Add("new@example.jp", "", ""), support);
    EXPECT_EQ(back.Find(sales)->address, "sales@example.jp");
    EXPECT_EQ(back.Find(gone), nullptr);

    struct stat info {};
    ASSERT_EQ(::stat(dir.File(kIdentitiesFileName).c_str(), &info), 0);
    // Only the owner can read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Identities, LinesThatCouldNotHaveBeenStoredArePassedOver) {
    ScopedTempDir dir;
    dir.Write(kIdentitiesFileName,
              "Kovax identities 1\n"
              "next\t3\n"
              "0\tsomeone@else.jp\tOwn\tsig\n"   // the default's address is always the account's
              "1\tgood@example.jp\tGood\t\n"
              "2\tbad@example.jp\tBad\rName\t\n"  // a CR in a name would end the From line
              "4\tno-at-sign\tX\t\n"
              "1\tdup@example.jp\tDup\t\n"
              "garbage line\n");
    const IdentityList list = ReadIdentities(dir.Path());
    ASSERT_EQ(list.identities.size(), 2u);
    // The default's line keeps its name and signature but not its address, which is stored empty.
    EXPECT_EQ(list.identities[0], (Identity{0, "", "Own", "sig"}));
    // Of the numbered records only the first with id 1 survives; the CR in a name, the missing at
    // sign and the repeated id each drop their line.
    EXPECT_EQ(list.identities[1], (Identity{1, "good@example.jp", "Good", ""}));
    EXPECT_EQ(list.nextId, 3u);
}

TEST(Identities, AtMostTheLimitAreKept) {
    IdentityList list;
    for (size_t i = 0; i < kMaxIdentities; ++i) ASSERT_NE(list.Add("a" + std::to_string(i) + "@x.jp", "", ""), 0u);
    // 0 is the default's id, so Add returns it to mean the list is full.
    EXPECT_EQ(list.Add("one-more@x.jp", "", ""), 0u);
    // The default identity cannot be removed.
    EXPECT_FALSE(list.Remove(kOwnIdentity));
}

TEST(SenderGrants, RoundTripDropsWhatIsNoAddressAndDuplicates) {
    ScopedTempDir dir;
    EXPECT_TRUE(ReadSenderGrants(dir.Path()).empty());
    dir.Write(kSenderGrantsFileName, "sales@example.jp\r\nsales@EXAMPLE.JP\nnot an address\n\nhelp@example.jp");
    // Duplicates are found ignoring the case of the domain, and the first spelling wins. Blank and
    // non-address lines are dropped, and the last line needs no line end.
    EXPECT_EQ(ReadSenderGrants(dir.Path()), (std::vector<std::string>{"sales@example.jp", "help@example.jp"}));
    ASSERT_TRUE(WriteSenderGrants(dir.Path(), {"x@example.jp"}));
    // Writing ends every address with a line feed.
    EXPECT_EQ(ReadWholeFile(dir.File(kSenderGrantsFileName)), "x@example.jp\n");
}

TEST(SenderPolicy, OnlyAPlainYesLetsUsersChoose) {
    for (const char* yes : {"yes", "YES", "true", "on", "1"})
        EXPECT_EQ(SenderPolicyFromSetting(yes), SenderPolicy::kUser) << yes;
    for (const char* no : {"", "no", "0", "yes please", "off"})
        EXPECT_EQ(SenderPolicyFromSetting(no), SenderPolicy::kAdministrator) << no;
}

TEST(SenderPolicy, WhoMaySendFromWhat) {
    const std::vector<std::string> grants = {"sales@example.jp"};
    struct Case {
        const char* address;
        SenderPolicy policy;
        bool allowed;
    } cases[] = {
        {"hanako@kovax.test", SenderPolicy::kAdministrator, true},  // the account's own
        {"hanako@KOVAX.TEST", SenderPolicy::kAdministrator, true},
        {"Hanako@kovax.test", SenderPolicy::kAdministrator, false},  // another local part
        {"sales@example.jp", SenderPolicy::kAdministrator, true},
        {"sales@Example.JP", SenderPolicy::kAdministrator, true},
        {"taro@kovax.test", SenderPolicy::kAdministrator, false},  // another user's address
        {"taro@kovax.test", SenderPolicy::kUser, true},
        {"a@b@c", SenderPolicy::kUser, false},
        {"x@y.jp>, z@w.jp", SenderPolicy::kUser, false},
        {"x@y.jp\r\nBcc: z@w.jp", SenderPolicy::kUser, false},
        {"<x@y.jp>", SenderPolicy::kUser, false},
        {"", SenderPolicy::kUser, false},
    };
    for (const Case& c : cases) {
        // Under kAdministrator only the account's own address and the grants pass, with the domain
        // compared without case and the local part with it. kUser admits any plain address but
        // still refuses several addresses, angle brackets, line breaks and empty text.
        EXPECT_EQ(MaySendFrom(c.address, "hanako@kovax.test", c.policy, grants), c.allowed) << c.address;
    }
    // kMaxIdentityAddress - 4 characters plus the five of the domain part come to one over
    // kMaxIdentityAddress; one character fewer gives exactly the limit, which passes.
    EXPECT_FALSE(IsPlainAddress(std::string(kMaxIdentityAddress - 4, 'a') + "@b.jp"));
    EXPECT_TRUE(IsPlainAddress(std::string(kMaxIdentityAddress - 5, 'a') + "@b.jp"));
}

TEST(IdentityTexts, NamesAreOneLineAndSignaturesHoldNoControls) {
    // An empty result means no problem; any other text describes the problem.
    EXPECT_EQ(DisplayNameProblem("\x8e\x52\x93\x63"), "");
    EXPECT_NE(DisplayNameProblem("A\r\nBcc: x@y.jp"), "");
    EXPECT_NE(DisplayNameProblem("A\tB"), "");
    EXPECT_NE(DisplayNameProblem(std::string(kMaxDisplayName + 1, 'a')), "");
    // Unlike names, signatures may span lines and hold tabs.
    EXPECT_EQ(SignatureProblem("two\nlines\twith tab"), "");
    EXPECT_NE(SignatureProblem("bell\a"), "");
    EXPECT_NE(SignatureProblem(std::string(kMaxSignature + 1, 'a')), "");
    // CR LF and a lone CR both become LF, and trailing blank lines are dropped, including one of
    // spaces only.
    EXPECT_EQ(NormalizeSignature("a\r\nb\rc\n\n  \r\n"), "a\nb\nc");
}

TEST(IdentityTexts, SignatureGoesBelowTheBodyAfterTheDashDashLine) {
    struct Case {
        const char* body;
        const char* signature;
        const char* expected;
    } cases[] = {
        {"Hello.", "Taro", "Hello.\n-- \nTaro\n"},
        {"Hello.\n", "Taro\nSales", "Hello.\n-- \nTaro\nSales\n"},
        {"", "Taro", "-- \nTaro\n"},
        {"Hello.", "", "Hello."},
    };
    // A body without a final line feed gets one before the "-- " line, and an empty body gets
    // none. An empty signature leaves the body unchanged.
    for (const Case& c : cases) EXPECT_EQ(BodyWithSignature(c.body, c.signature), c.expected) << c.body;
}

TEST(IdentityChoice, ValueNamesAnIdentityOrNothing) {
    IdentityList list;
    const uint32_t sales = list.Add("sales@example.jp", "", "");
    EXPECT_EQ(ChosenIdentity(list, ""), &list.identities[0]);
    EXPECT_EQ(ChosenIdentity(list, "0"), &list.identities[0]);
    EXPECT_EQ(ChosenIdentity(list, std::to_string(sales))->address, "sales@example.jp");
    // The value must be the decimal id alone. Signs, leading or trailing characters, values past
    // 32 bits and ids not in the list all give nullptr.
    for (const char* bad : {"9", "-1", "1x", " 1", "4294967296", "../0"}) EXPECT_EQ(ChosenIdentity(list, bad), nullptr) << bad;
}

TEST(IdentityChoice, OptionsListOnlyAllowedIdentitiesEscaped) {
    IdentityList list;
    list.identities[0].name = "<b>Me</b>";
    list.Add("sales@example.jp", "Sales \"team\"", "");
    const uint32_t revoked = list.Add("old@example.jp", "Old", "");
    const std::string options =
        IdentityOptions(list, "me@kovax.test", SenderPolicy::kAdministrator, {"sales@example.jp"}, 1);
    // The default option shows the account's address, and names and addresses are HTML escaped.
    EXPECT_EQ(options,
              "<option value=\"0\">&lt;b&gt;Me&lt;/b&gt; &lt;me@kovax.test&gt;</option>\n"
              "<option value=\"1\" selected>Sales &quot;team&quot; &lt;sales@example.jp&gt;</option>\n");
    EXPECT_EQ(options.find(std::to_string(revoked) + "\""), std::string::npos);
}

TEST(IdentityChoice, FillsOnlyTheIdentitySelect) {
    const std::string page =
        "<SELECT name=\"OTHER\"><option>x</option></SELECT>\n"
        "<select id=\"identity\" name=\"IDENTITY\">\n<option value=\"0\">default</option>\n</select>\n";
    // Only the contents of the select named IDENTITY are replaced; the other select stays as it
    // was.
    EXPECT_EQ(FillIdentitySelect(page, "<option value=\"3\">S</option>\n"),
              "<SELECT name=\"OTHER\"><option>x</option></SELECT>\n"
              "<select id=\"identity\" name=\"IDENTITY\">\n<option value=\"3\">S</option>\n</select>\n");
    // A page without the IDENTITY select, or with one that is never closed, comes back unchanged.
    EXPECT_EQ(FillIdentitySelect("<p>no choice</p>", "<option>"), "<p>no choice</p>");
    EXPECT_EQ(FillIdentitySelect("<select name=\"IDENTITY\">unclosed", "<option>"), "<select name=\"IDENTITY\">unclosed");
}

}  // namespace
}  // namespace kovax
