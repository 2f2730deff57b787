#pragma once
// A user's name and password for the outgoing mail server, kept in the user
// directory in ".smtpauth": the leading dot keeps it out of the user total and
// out of reach of anything that stores mail, and it is readable by its owner
// only. It is written whole, by a temporary file and a rename, and nothing
// ever shows the password back.
#include <optional>
#include <string>
#include <string_view>

namespace kovax {

inline constexpr const char* kSmtpCredentialsName = ".smtpauth";
// Longest user name and password taken (RFC 4954 leaves them open; servers
// rarely take more).
inline constexpr size_t kMaxSmtpCredential = 255;

struct SmtpCredentials {
    std::string user;
    std::string password;
};

// Whether `text` may be stored as a user name or password: not empty, at most
// kMaxSmtpCredential bytes, no line break and no NUL.
bool ValidSmtpCredential(std::string_view text);

// The credentials of `userDir`; nothing when there is no file, it is not a
// regular file, or it does not hold two valid lines.
std::optional<SmtpCredentials> ReadSmtpCredentials(const std::string& userDir);

// Replaces the credentials of `userDir` in one step (mode 0600). False when
// either text is not valid or the file cannot be written.
bool WriteSmtpCredentials(const std::string& userDir, const SmtpCredentials& credentials);

// Removes them; true also when there were none.
bool RemoveSmtpCredentials(const std::string& userDir);

}  // namespace kovax
