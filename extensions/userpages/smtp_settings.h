#pragma once
// The settings page's section for the user's own login at the outgoing mail
// server, shown when the installation sends with authentication ([SMTP] AUTH
// in KOVAX.INI not none), and saved with the rest of the page (SAVEUSER).
#include <string>

#include "bridge/handler.h"

namespace kovax::userpages {

// Whether the installation asks each user for a login: [SMTP] AUTH set and not
// "none" in KOVAX.INI. Read on every request.
bool SmtpLoginWanted();

// The section's inputs: SMTPUSER with the stored user name, and SMTPPASSWORD,
// never filled; the text says whether a password is stored.
std::string SmtpSettingsFields(const std::string& userDir);

// What in the posted section cannot be stored (a text too long or with a
// control character, a user name without any password); empty when all can.
std::string RefusedSmtpSettings(bridge::HandlerContext& request, const std::string& userDir);

// Saves the posted section into the user's credentials file. An empty password
// keeps the stored one; an empty user name removes the login. False when the
// file could not be written or removed.
bool SaveSmtpSettings(bridge::HandlerContext& request, const std::string& userDir);

}  // namespace kovax::userpages
