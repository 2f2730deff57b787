/*
 * Handles the user's own login at the outgoing mail server. SmtpLoginWanted reads [SMTP] AUTH from
 * KOVAX.INI, and SmtpSettingsFields shows the stored user name and whether a password is stored.
 * RefusedSmtpSettings and SaveSmtpSettings each read SMTPUSER and SMTPPASSWORD from the request on
 * their own. The copies of the password they hold are zeroed before they return.
 */
#include "extensions/userpages/smtp_settings.h"

#include <algorithm>

#include "common/config.h"
#include "common/smtp_credentials.h"
#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "platform/html_text.h"

namespace kovax::userpages {
namespace {

bool HasControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

bool SmtpLoginWanted() {
    // A missing file or key reads as empty, which means no login is wanted.
    const std::string auth = ReadIniValue(JoinPath(ConfigDirectory(), "KOVAX.INI"), "SMTP", "AUTH");
    // "none" matches in any case, so "NONE" also turns the login off.
    return !auth.empty() && !EqualsIgnoreCase(auth, "none");
}

std::string SmtpSettingsFields(const std::string& userDir) {
    const std::optional<SmtpCredentials> stored = ReadSmtpCredentials(userDir);
    std::string page = "<p>\r\nOutgoing Mail Server UserName<br>\r\n"
                       "<INPUT TYPE=\"TEXT\" NAME=\"SMTPUSER\" SIZE=60 AUTOCOMPLETE=\"off\" VALUE=\"";
    // Without stored credentials the user name input starts out empty.
    page += stored ? HtmlText(stored->user) : std::string();
    // Never the stored password, and no browser-filled site login either.
    page += "\"><BR>\r\nOutgoing Mail Server Password (";
    page += stored ? "stored; left empty it stays" : "not set";
    page += ")<br>\r\n<INPUT TYPE=\"PASSWORD\" NAME=\"SMTPPASSWORD\" SIZE=60 AUTOCOMPLETE=\"new-password\" VALUE=\"\">"
            "<BR><p>\r\n";
    return page;
}

std::string RefusedSmtpSettings(bridge::HandlerContext& request, const std::string& userDir) {
    const std::string user = request.GetParam("SMTPUSER");
    std::string password = request.GetParam("SMTPPASSWORD");
    std::string refused;
    // An empty user name is never refused, whatever the password; saving it removes the stored
    // login.
    if (user.empty()) return refused;
    // The password is checked only when one was sent, because an empty one means keep the stored
    // password.
    if (!ValidSmtpCredential(user) || HasControl(user))
        refused = "Outgoing Mail Server UserName must be 1 to " + std::to_string(kMaxSmtpCredential) +
                  " characters without control characters";
    else if (!password.empty() && (!ValidSmtpCredential(password) || HasControl(password)))
        refused = "Outgoing Mail Server Password must be 1 to " + std::to_string(kMaxSmtpCredential) +
                  " characters without control characters";
    else if (password.empty() && !ReadSmtpCredentials(userDir))
        refused = "Outgoing Mail Server Password is needed with a user name";
    // The local copy of the password is zeroed before the function returns, whether it was refused
    // or not.
    std::fill(password.begin(), password.end(), '\0');
    return refused;
}

bool SaveSmtpSettings(bridge::HandlerContext& request, const std::string& userDir) {
    SmtpCredentials form{request.GetParam("SMTPUSER"), request.GetParam("SMTPPASSWORD")};
    const std::optional<SmtpCredentials> stored = ReadSmtpCredentials(userDir);
    bool saved = true;
    // An empty user name with nothing stored leaves nothing to remove, and the result is true.
    if (form.user.empty()) {
        if (stored) saved = RemoveSmtpCredentials(userDir);
    } else {
        // Without a stored login, an empty password would be written as it came;
        // RefusedSmtpSettings is what refuses that case.
        if (form.password.empty() && stored) form.password = stored->password;
        // Credentials equal to the stored ones are not written again, and the result stays true.
        if (!stored || stored->user != form.user || stored->password != form.password)
            saved = WriteSmtpCredentials(userDir, form);
    }
    // The password leaves this request's memory with it.
    std::fill(form.password.begin(), form.password.end(), '\0');
    return saved;
}

}  // namespace kovax::userpages
