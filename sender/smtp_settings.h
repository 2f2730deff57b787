#pragma once
// The administrator's settings for the outgoing server, section [SMTP] of
// KOVAX.INI (SERVER and PORT travel in the send form):
//   SECURITY = none | starttls | tls   (tls: TLS from the connect on, port 465)
//   AUTH     = none | plain | login    (with each user's own name and password)
//   CAFILE   = PEM file of the certificates to trust; empty: the system's store
//   AUTHWITHOUTTLS = yes               lets the password go out without TLS
// Missing keys mean none, none, the system's store and no. A value that is not
// one of these fails every send: a typo must never turn TLS off.
#include <optional>
#include <string>

#include "sender/smtp_session.h"

namespace kovax::sender {

// The settings of the INI file at `iniPath` (user, password and message size
// left empty); nothing, with `problem` saying what is wrong, when a value is not valid.
std::optional<SmtpSecurity> ReadSmtpSecurity(const std::string& iniPath, std::string& problem);

}  // namespace kovax::sender
