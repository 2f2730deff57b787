/*
 * Checks that ReadSmtpSecurity reads the SECURITY, AUTH and AUTHWITHOUTTLS keys of the SMTP
 * section. With no keys it falls back to no TLS, no authentication and no auth without TLS. The
 * values "STARTTLS" and "starttls" are both accepted, so letter case does not matter. An unknown
 * value makes the read return nothing, and the problem text then names the offending key=value.
 */
#include "sender/smtp_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax::sender {
namespace {

TEST(SmtpSettings, ReadsEachValueAndRefusesTypos) {
    // Each case pairs the lines appended to the section with the expected result. An empty
    // transport means the read must fail, and problem is then a substring that the error text must
    // contain.
    struct Case {
        std::string section;
        std::optional<SmtpSecurity::Transport> transport;  // none: refused
        SmtpSecurity::Auth auth;
        bool authWithoutTls;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"", SmtpSecurity::kPlain, SmtpSecurity::kNoAuth, false, ""},
        {"SECURITY=none\nAUTH=none\n", SmtpSecurity::kPlain, SmtpSecurity::kNoAuth, false, ""},
        {"SECURITY=STARTTLS\nAUTH=Plain\n", SmtpSecurity::kStartTls, SmtpSecurity::kAuthPlain, false, ""},
        {"SECURITY=tls\nAUTH=login\nAUTHWITHOUTTLS=no\n", SmtpSecurity::kImplicitTls, SmtpSecurity::kAuthLogin, false,
         ""},
        {"AUTH=plain\nAUTHWITHOUTTLS=yes\n", SmtpSecurity::kPlain, SmtpSecurity::kAuthPlain, true, ""},
        {"SECURITY=ssl\n", std::nullopt, SmtpSecurity::kNoAuth, false, "SECURITY=ssl"},
        {"SECURITY=starttls\nAUTH=cram-md5\n", std::nullopt, SmtpSecurity::kNoAuth, false, "AUTH=cram-md5"},
        {"AUTHWITHOUTTLS=1\n", std::nullopt, SmtpSecurity::kNoAuth, false, "AUTHWITHOUTTLS=1"},
    };
    kovax::testing::ScopedTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // Every case rewrites the same file in one temporary directory. SERVER and CAFILE always
        // come before the case's own lines, so every accepted case must return caFile exactly as
        // written.
        const std::string path = dir.Write("KOVAX.INI", "[SMTP]\nSERVER=mail.example.test\nCAFILE=/etc/ca.pem\n" + c.section);
        std::string problem;
        const std::optional<SmtpSecurity> read = ReadSmtpSecurity(path, problem);
        // This is an ASSERT rather than an EXPECT because the lines below dereference read and
        // c.transport, which is only valid when both agree.
        ASSERT_EQ(read.has_value(), c.transport.has_value()) << problem;
        if (!read) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            continue;
        }
        EXPECT_EQ(read->transport, *c.transport);
        EXPECT_EQ(read->auth, c.auth);
        EXPECT_EQ(read->authWithoutTls, c.authWithoutTls);
        EXPECT_EQ(read->caFile, "/etc/ca.pem");
    }
}

}  // namespace
}  // namespace kovax::sender
