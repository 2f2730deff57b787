#pragma once
// The settings page's fields (the user's address and the twenty POP3 accounts)
// and the form that comes back from it (SAVEUSER).
#include <array>
#include <optional>
#include <string>

#include "bridge/handler.h"
#include "common/account_file.h"

namespace kovax::userpages {

// The page's inputs for `account`: the address (an input when `addressSettable`,
// else shown read-only), then every record's server, user name, an empty
// password input and the delete choice. Every value is HTML-escaped; stored
// passwords never appear.
std::string SettingsFields(const AccountFile& account, bool addressSettable);

struct FormAccount {
    std::string server, user, password;
    bool deleteAfterRetrieval = false;
};

struct SettingsForm {
    std::optional<std::string> email;  // none where the user may not set it
    std::array<FormAccount, kAccountRecordCount> accounts;
};

// The form's fields: EMAIL (only when `addressSettable`; a value sent otherwise
// is ignored), POP3nn, POP3USERnn, POP3PASSWORDnn, POP3DELETEnn (nn 01 to 20;
// delete is on for "1").
SettingsForm ReadSettingsForm(bridge::HandlerContext& request, bool addressSettable);

// The label of the first field that cannot be stored (a server or user name
// with a blank or a control character, a server longer than its field or with
// a scheme other than pop3s://, imap:// and imaps://, an address or password with a control
// character, which would end a POP3 command or a mail header); empty when
// every field can.
std::string RefusedField(const SettingsForm& form);

// Puts the form's values into `account`, each cut to its field (never inside a
// Shift-JIS character). An empty password keeps the record's stored one; the
// address without a form value, the quota and the bytes the form has no field
// for stay as they are.
void ApplySettingsForm(const SettingsForm& form, AccountFile& account);

}  // namespace kovax::userpages
