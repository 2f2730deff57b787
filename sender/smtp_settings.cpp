/*
 * Reads the [SMTP] keys SECURITY, AUTH, CAFILE and AUTHWITHOUTTLS from an INI file into an
 * SmtpSecurity, matching each value without regard to case. The keys are checked in that order,
 * and the first unrecognised value stops the reading, with `problem` naming the key and the text
 * found. User, password and message size stay at their defaults.
 */
#include "sender/smtp_settings.h"

#include <string_view>

#include "common/config.h"
#include "platform/ascii_text.h"

namespace kovax::sender {
namespace {

bool Same(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

}  // namespace

std::optional<SmtpSecurity> ReadSmtpSecurity(const std::string& iniPath, std::string& problem) {
    SmtpSecurity security;
    const std::string transport = ReadIniValue(iniPath, "SMTP", "SECURITY");
    // An empty value counts as none, so "None" and a missing key both give kPlain; any other
    // spelling, such as "startls", fails the read rather than falling back to plain.
    if (transport.empty() || Same(transport, "none")) security.transport = SmtpSecurity::kPlain;
    else if (Same(transport, "starttls")) security.transport = SmtpSecurity::kStartTls;
    else if (Same(transport, "tls")) security.transport = SmtpSecurity::kImplicitTls;
    else {
        problem = "SECURITY=" + transport + " is not one of none, starttls or tls";
        return std::nullopt;
    }
    const std::string auth = ReadIniValue(iniPath, "SMTP", "AUTH");
    if (auth.empty() || Same(auth, "none")) security.auth = SmtpSecurity::kNoAuth;
    else if (Same(auth, "plain")) security.auth = SmtpSecurity::kAuthPlain;
    else if (Same(auth, "login")) security.auth = SmtpSecurity::kAuthLogin;
    else {
        problem = "AUTH=" + auth + " is not one of none, plain or login";
        return std::nullopt;
    }
    // Taken as found, with no check here; an unreadable file shows up only when StartTls loads it.
    security.caFile = ReadIniValue(iniPath, "SMTP", "CAFILE");
    const std::string clear = ReadIniValue(iniPath, "SMTP", "AUTHWITHOUTTLS");
    if (clear.empty() || Same(clear, "no")) security.authWithoutTls = false;
    else if (Same(clear, "yes")) security.authWithoutTls = true;
    else {
        problem = "AUTHWITHOUTTLS=" + clear + " is not yes or no";
        return std::nullopt;
    }
    return security;
}

}  // namespace kovax::sender
