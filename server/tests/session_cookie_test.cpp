/*
 * Tests for the signed session cookie value, the cookie header lookup, the per-user logout cutoffs
 * and the session key file. As the cases take it apart, a value is the base64url user, the issue
 * time in milliseconds, the expiry in seconds and a MAC, joined by dots. Verification also takes
 * the stored password hash and the key, so a changed password or key refuses values issued before.
 * SessionCutoffs is a file shared by processes: EndSessions writes a user's cutoff and any
 * reader's Cutoff sees it.
 */
#include "server/session_cookie.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"
#include "server/session_cutoffs.h"

namespace kovax::server {
namespace {

using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::ScopedTempDir;

// Two keys of the full length that differ in every byte.
const std::string kKey(kSessionKeyBytes, 'k');
const std::string kOtherKey(kSessionKeyBytes, 'o');
// kNow is in seconds and kIssued in milliseconds, five seconds earlier: 1,800,000,000 × 1000 −
// 5000.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kIssued = kNow * 1000 - 5000;

// A value must first parse into a claim, and only a parsed claim is then checked against the hash,
// the key and the time.
bool Accepts(const std::string& value, std::string_view hash = "$y$hash", std::string_view key = kKey,
             int64_t now = kNow) {
    const auto claim = ParseSessionValue(value);
    return claim && VerifySessionValue(value, *claim, hash, key, now);
}

TEST(SessionCookie, RoundTripCarriesUserIssueTimeAndExpiry) {
    const std::string value = MakeSessionValue("taro", kIssued, kNow + 60, "$y$hash", kKey);
    const auto claim = ParseSessionValue(value);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->user, "taro");
    EXPECT_EQ(claim->issuedMs, kIssued);
    EXPECT_EQ(claim->expiry, kNow + 60);
    EXPECT_TRUE(Accepts(value));
}

TEST(SessionCookie, TamperedExpiredOrForeignValuesAreRefused) {
    const std::string good = MakeSessionValue("taro", kIssued, kNow + 60, "$y$hash", kKey);
    // The user and issue-time fields as they stand in the good value, used to splice other
    // expiries or MACs onto the same start.
    const std::string dot = good.substr(0, good.find('.')) + "." + std::to_string(kIssued);
    const std::string user = good.substr(0, good.find('.'));
    std::string flipped = good;
    // The last character is switched between A and B, so the MAC differs whatever it was.
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    // The MAC together with its leading dot.
    const std::string mac = good.substr(good.rfind('.'));
    struct Case {
        const char* why;
        std::string value;
        std::string_view hash = "$y$hash";
        std::string_view key = kKey;
        int64_t now = kNow;
    } cases[] = {
        {"expired", good, "$y$hash", kKey, kNow + 60},
        {"other key", good, "$y$hash", kOtherKey},
        {"password changed", good, "$y$other"},
        {"last MAC byte changed", flipped},
        {"other user, same MAC", Base64UrlEncode("jiro") + good.substr(user.size())},
        {"earlier issue time, same MAC", user + "." + std::to_string(kIssued - 1000) +
                                             good.substr(dot.size())},
        {"issue time with a leading zero", user + ".0" + std::to_string(kIssued) + good.substr(dot.size())},
        {"no issue time", user + "." + std::to_string(kNow + 60) + mac},
        {"later expiry, same MAC", dot + "." + std::to_string(kNow + 999999) + mac},
        {"expiry with a leading zero", dot + ".0" + std::to_string(kNow + 60) + mac},
        {"expiry with a sign", dot + ".+" + std::to_string(kNow + 60) + mac},
        {"no MAC", dot + "." + std::to_string(kNow + 60) + "."},
        {"short MAC", dot + "." + std::to_string(kNow + 60) + ".AAAA"},
        {"no dots", "dGFybw"},
        {"empty", ""},
        {"empty user", "." + std::to_string(kIssued) + "." + std::to_string(kNow + 60) + mac},
        {"not base64", "t@ro." + std::to_string(kIssued) + "." + std::to_string(kNow + 60) + mac},
    };
    // The "expired" case has now equal to the expiry, so a value is refused at its expiry second.
    for (const Case& c : cases) EXPECT_FALSE(Accepts(c.value, c.hash, c.key, c.now)) << c.why;
}

// Each byte string has one base64url spelling. Decoding inverts encoding, and strings that pad,
// carry stray low bits or are too short for a byte are refused.
TEST(SessionCookie, Base64UrlHasOneEncodingPerValue) {
    for (const std::string bytes : {"", "a", "ab", "abc", "\xff\xfe\x00\x01"}) {
        EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)), bytes);
    }
    // 0xFB 0xFF is the bit string 111110 111111 1111(00), which is 62, 63 and 60: "-", "_" and
    // "8", with no padding.
    EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
    EXPECT_FALSE(Base64UrlDecode("YR"));  // "YQ" is "a"; stray low bits refused
    // One character carries six bits, which is less than a byte.
    EXPECT_FALSE(Base64UrlDecode("Y"));
    EXPECT_FALSE(Base64UrlDecode("YQ=="));
}

// A cookie matches only by its whole name, so "xkovax_session" is skipped. Double quotes around
// the value are removed, a blank after ";" is optional, and a missing cookie or an empty header
// gives "".
TEST(SessionCookie, FindCookieAmongOthers) {
    EXPECT_EQ(FindCookie("a=1; kovax_session=v.1.m; b=2", "kovax_session"), "v.1.m");
    EXPECT_EQ(FindCookie("xkovax_session=1;kovax_session=\"q\"", "kovax_session"), "q");
    EXPECT_EQ(FindCookie("a=1", "kovax_session"), "");
    EXPECT_EQ(FindCookie("", "kovax_session"), "");
}

// Two processes on one configuration directory: what one writes, the other
// sees at its next check.
TEST(SessionCutoffs, ALogoutIsSeenByEveryReaderAndKeepsOtherUsers) {
    ScopedTempDir dir;
    const std::string path = dir.File(std::string(kLogoutsFileName));
    // Two readers on one file, as in two processes.
    SessionCutoffs one(path), two(path);
    EXPECT_EQ(one.Cutoff("taro"), 0);
    ASSERT_TRUE(SessionCutoffs::EndSessions(path, "taro", 1000));
    ASSERT_TRUE(SessionCutoffs::EndSessions(path, "hanako", 2000));
    EXPECT_EQ(one.Cutoff("taro"), 1000);
    EXPECT_EQ(two.Cutoff("hanako"), 2000);
    ASSERT_TRUE(SessionCutoffs::EndSessions(path, "taro", 3000));
    ASSERT_TRUE(SessionCutoffs::EndSessions(path, "taro", 2500));  // a clock behind never reopens one
    // The cutoff keeps the largest time written for a user.
    EXPECT_EQ(one.Cutoff("taro"), 3000);
    EXPECT_EQ(two.Cutoff("taro"), 3000);
    EXPECT_EQ(two.Cutoff("jiro"), 0);
    // The file holds one "user:milliseconds" line per user, ordered by name.
    EXPECT_EQ(ReadWholeFile(path), "hanako:2000\ntaro:3000\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A user containing ":" is refused, since ":" separates the fields of a line.
    EXPECT_FALSE(SessionCutoffs::EndSessions(path, "a:b", 1));
    // A missing directory makes the write fail; it is not created.
    EXPECT_FALSE(SessionCutoffs::EndSessions(dir.File("missing/logouts"), "taro", 1));
}

TEST(SessionKey, CreatedOnceWithMode0600AndReadAfterwards) {
    ScopedTempDir dir;
    std::string first, second, error;
    // The first call creates session.key holding kSessionKeyBytes bytes.
    ASSERT_TRUE(LoadOrCreateSessionKey(dir.Path(), first, error)) << error;
    EXPECT_EQ(first.size(), kSessionKeyBytes);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("session.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(LoadOrCreateSessionKey(dir.Path(), second, error)) << error;
    EXPECT_EQ(first, second);
    // A key file of the wrong length is refused rather than replaced, and the error names the
    // file.
    dir.Write("session.key", "short");
    EXPECT_FALSE(LoadOrCreateSessionKey(dir.Path(), second, error));
    EXPECT_NE(error.find("session.key"), std::string::npos);
}

}  // namespace
}  // namespace kovax::server
