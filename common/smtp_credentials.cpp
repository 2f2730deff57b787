/*
 * Stores a user's outgoing-mail name and password as two newline-ended lines in the user
 * directory, and validates both on every read and write. Reading refuses links, non-regular files
 * and files over kMaxFileSize (512 bytes). Writing goes through ReplacingFile with a durable
 * commit.
 */
#include "common/smtp_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"
#include "common/user_tree.h"
#include "platform/replacing_file.h"

namespace kovax {
namespace {

// Two lines and their ends; a larger file is no credentials file.
constexpr size_t kMaxFileSize = 2 * (kMaxSmtpCredential + 1);

}  // namespace

bool ValidSmtpCredential(std::string_view text) {
    return !text.empty() && text.size() <= kMaxSmtpCredential && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<SmtpCredentials> ReadSmtpCredentials(const std::string& userDir) {
    if (userDir.empty()) return std::nullopt;
    // No link is followed: the file is the user directory's own.
    FileDescriptor fd(::open(JoinPath(userDir, kSmtpCredentialsName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > kMaxFileSize)
        return std::nullopt;
    // One spare byte catches a file that grew after fstat.
    std::string bytes(kMaxFileSize + 1, '\0');
    const ssize_t got = ReadFull(fd.Get(), bytes.data(), bytes.size());
    if (got < 0 || size_t(got) > kMaxFileSize) return std::nullopt;
    bytes.resize(size_t(got));
    const size_t first = bytes.find('\n');
    if (first == std::string::npos || bytes.empty() || bytes.back() != '\n') return std::nullopt;
    // "ann\nsecret\n" (11 bytes, first newline at 3) gives "ann" and substr(4, 6), which is
    // "secret". Any third line leaves a newline inside the password, which validation rejects.
    SmtpCredentials credentials{bytes.substr(0, first), bytes.substr(first + 1, bytes.size() - first - 2)};
    if (!ValidSmtpCredential(credentials.user) || !ValidSmtpCredential(credentials.password)) return std::nullopt;
    return credentials;
}

bool WriteSmtpCredentials(const std::string& userDir, const SmtpCredentials& credentials) {
    if (userDir.empty() || !ValidSmtpCredential(credentials.user) || !ValidSmtpCredential(credentials.password))
        return false;
    ReplacingFile file;
    if (!file.Open(JoinPath(userDir, kSmtpCredentialsName), 0600)) return false;
    file.Writer().WriteRaw(credentials.user + "\n" + credentials.password + "\n");
    return file.Commit(/*durable=*/true);
}

bool RemoveSmtpCredentials(const std::string& userDir) {
    if (userDir.empty()) return false;
    // A missing file counts as removed.
    return ::unlink(JoinPath(userDir, kSmtpCredentialsName).c_str()) == 0 || errno == ENOENT;
}

}  // namespace kovax
