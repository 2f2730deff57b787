// kovaxctl check: every problem of an installation on a line of its own, so an
// administrator (or a script) sees them all at once.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "common/account_file.h"
#include "common/config.h"
#include "common/user_tree.h"
#include "platform/program_directory.h"
#include "server/passwords.h"
#include "server/server_config.h"
#include "server/session_cookie.h"
#include "tools/kovaxctl/commands.h"
#include "tools/kovaxctl/installation.h"
#include "tools/kovaxctl/templates.h"

namespace kovax::ctl {

namespace fs = std::filesystem;
using server::PasswordFile;

namespace {

// Prints each problem to standard output the moment it is found and keeps a tally, so a later
// failing check never hides an earlier report, and Check can use the count to choose its exit
// code.
class Problems {
public:
    void Add(const std::string& line) {
        std::printf("%s\n", line.c_str());
        ++count_;
    }
    int Count() const { return count_; }

private:
    int count_ = 0;
};

std::string Mode(mode_t mode) {
    char text[8];
    // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so a
    // regular file of mode 0100644 prints as "0644"; four octal digits plus the terminator fit the
    // eight-byte buffer.
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// A file only its owner may read: passwd, session.key, the account files.
void CheckSecret(const std::string& path, uid_t owner, Problems& problems) {
    struct stat st {};
    // lstat rather than stat, so a symbolic link in place of a secret is reported as not a regular
    // file instead of being judged by its target.
    if (::lstat(path.c_str(), &st) != 0) {
        problems.Add(path + ": " + std::strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) problems.Add(path + ": not a regular file");
    // Any group or other bit fails, so 0640 is reported (0640 & 077 is 040), while 0600 and 0400
    // both pass.
    if ((st.st_mode & 077) != 0) problems.Add(path + ": mode " + Mode(st.st_mode) + ", expected 0600 (it holds secrets)");
    if (st.st_uid != owner) {
        problems.Add(path + ": owned by " + OwnerName(st.st_uid) + ", expected " + OwnerName(owner));
    }
}

bool IsDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Owners and modes of everything below `root`: kovaxd writes there as the owner,
// and nobody else may change a byte of it.
void CheckTree(const std::string& root, uid_t owner, Problems& problems) {
    std::error_code ec;
    // With directory_options::none the walk does not descend through symbolic links to
    // directories; the links themselves are still listed and flagged below.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) {
        problems.Add(root + ": " + ec.message());
        return;
    }
    // Paths are gathered first and examined afterwards; the root goes in by hand because the
    // iterator yields only what lies below it.
    std::vector<std::string> paths = {root};
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A failure partway through ends the walk, but the paths already gathered are still
        // checked.
        if (ec) {
            problems.Add(root + ": " + ec.message());
            break;
        }
        paths.push_back(it->path().string());
    }
    for (const std::string& path : paths) {
        struct stat st {};
        // An entry deleted between the walk and this call is skipped silently rather than counted
        // as a problem.
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISLNK(st.st_mode)) {
            problems.Add(path + ": a symbolic link (kovaxd serves none)");
            continue;
        }
        if (st.st_uid != owner) {
            problems.Add(path + ": owned by " + OwnerName(st.st_uid) + ", expected " + OwnerName(owner));
        }
        // Only write permission for others is reported here; group write is not checked.
        if ((st.st_mode & S_IWOTH) != 0) problems.Add(path + ": writable by everyone (mode " + Mode(st.st_mode) + ")");
    }
}

void CheckConfiguration(const Installation& installation, Problems& problems) {
    const std::string ini = installation.IniPath();
    for (const auto& [key, value] : {std::pair{"PATH", installation.dataDir}, {"HTMLPATH", installation.htmlDir}}) {
        // A relative path is reported without looking for the directory, so each key yields at
        // most one problem.
        if (!fs::path(value).is_absolute()) {
            problems.Add(ini + ": [PROGRAM] " + key + "=" + value + " is not an absolute path");
        } else if (!IsDirectory(value)) {
            problems.Add(ini + ": [PROGRAM] " + key + "=" + value + ": no such directory");
        }
    }
    server::ServerConfig config;
    std::string error;
    if (!server::LoadServerConfig(installation.configDir, ProgramDirectory(), config, error)) {
        problems.Add(ini + ": " + error);
    }
    const std::string sender = ReadIniValue(ini, "SENDER", "PATH");
    if (sender.empty()) {
        problems.Add(ini + ": [SENDER] PATH is not set, so no mail can be sent");
    } else if (::access(sender.c_str(), X_OK) != 0) {
        problems.Add(ini + ": [SENDER] PATH=" + sender + ": " + std::strerror(errno));
    }
    const std::string port = ReadIniValue(ini, "SMTP", "PORT");
    // The digit and length tests run first, so stoul only ever sees one to five digits and cannot
    // throw; "70000" passes them and is then rejected as above 65535, and "0" is rejected as zero.
    // An empty PORT is not reported.
    if (!port.empty() && (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
                          std::stoul(port) == 0 || std::stoul(port) > 65535)) {
        problems.Add(ini + ": [SMTP] PORT=" + port + " is not a port (1-65535)");
    }

    const std::string passwd = installation.PasswdPath();
    if (!fs::exists(passwd)) {
        problems.Add(passwd + ": missing, so nobody can log in (kovaxctl init)");
    } else {
        CheckSecret(passwd, installation.ownerUid, problems);
        // Reads the whole password file; if it cannot be opened the text stays empty and no
        // per-line problems follow, leaving CheckSecret's report to explain why.
        const std::string text = [&] {
            FILE* in = std::fopen(passwd.c_str(), "r");
            std::string all;
            if (!in) return all;
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) all.append(buffer, n);
            std::fclose(in);
            return all;
        }();
        size_t start = 0;
        // The line counter advances for every line, blank and comment lines included, so reported
        // numbers match an editor's; a final newline does not produce an extra empty line.
        for (int line = 1; start < text.size(); ++line) {
            const size_t end = text.find('\n', start);
            const std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            const size_t colon = entry.find(':');
            if (entry.empty() || entry.front() == '#') continue;
            // An entry must have a valid name before the first colon and a hash that begins with
            // '$' right after it; "alice:" and "alice:x" are both reported.
            if (colon == std::string::npos || !server::IsValidUserName(entry.substr(0, colon)) ||
                entry.size() == colon + 1 || entry[colon + 1] != '$') {
                problems.Add(passwd + ":" + std::to_string(line) + ": not \"name:hash\" (kovaxctl passwd rewrites it)");
            }
        }
    }
    const std::string key = JoinPath(installation.configDir, kSessionKeyName);
    // The session key is optional and is only checked when present.
    if (fs::exists(key)) {
        CheckSecret(key, installation.ownerUid, problems);
        std::error_code ec;
        // If the size cannot be read, file_size returns the all-ones value, which never equals the
        // key length, so that case is reported as a wrong size.
        if (fs::file_size(key, ec) != server::kSessionKeyBytes) {
            problems.Add(key + ": not a key of " + std::to_string(server::kSessionKeyBytes) + " bytes");
        }
    }
}

void CheckUsers(const Installation& installation, const std::vector<TemplateFile>* templates, Problems& problems) {
    const std::string dataUsers = JoinPath(installation.dataDir, "USER");
    const std::string htmlUsers = JoinPath(installation.htmlDir, "USER");
    for (const std::string& dir : {dataUsers, htmlUsers}) {
        if (!IsDirectory(dir)) problems.Add(dir + ": no such directory (kovaxctl init)");
    }
    std::set<std::string> known;
    for (const std::string& user : PasswordFile::Users(installation.PasswdPath())) {
        // Per-user directories are named by HexName of the user, so the hex names are what the
        // orphan scan at the end compares against.
        known.insert(HexName(user));
        const std::string userDir = installation.UserDataDir(user);
        const std::string htmlDir = installation.UserHtmlDir(user);
        bool present = true;
        for (const std::string& dir : {userDir, htmlDir}) {
            if (!IsDirectory(dir)) {
                problems.Add(dir + ": directory of user " + user + " is missing");
                present = false;
            }
        }
        // Without both directories the account file, subdirectories and templates would only
        // produce follow-on errors, so they are skipped.
        if (!present) continue;
        const std::string account = JoinPath(userDir, kAccountFileName);
        // Called even when the account file is absent, in which case the lstat error is the
        // reported problem.
        CheckSecret(account, installation.ownerUid, problems);
        std::error_code ec;
        if (fs::exists(account) && fs::file_size(account, ec) != kAccountFileSize) {
            problems.Add(account + ": " + std::to_string(fs::file_size(account, ec)) + " bytes, expected " +
                         std::to_string(kAccountFileSize));
        }
        for (const char* sub : kUserSubdirectories) {
            if (!IsDirectory(JoinPath(userDir, sub))) {
                problems.Add(JoinPath(userDir, sub) + ": directory of user " + user + " is missing");
            }
        }
        // A null list means the templates could not be loaded, and that has already been reported
        // once instead of once per user.
        if (!templates) continue;
        for (const TemplateFile& file : *templates) {
            if (file.place != TemplatePlace::kUserData && file.place != TemplatePlace::kUserHtml) continue;
            const std::string path = JoinPath(file.place == TemplatePlace::kUserData ? userDir : htmlDir, file.name);
            if (!fs::exists(path)) problems.Add(path + ": template of user " + user + " is missing");
        }
    }
    for (const std::string& users : {dataUsers, htmlUsers}) {
        std::error_code ec;
        // On an error the iterator comes back as end and the loop does nothing; a missing USER
        // directory was already reported above.
        for (const auto& entry : fs::directory_iterator(users, ec)) {
            const std::string name = entry.path().filename().string();
            // Dot entries are ignored; anything else whose name is not a known user's hex name is
            // an orphan.
            if (name.front() != '.' && !known.contains(name)) {
                problems.Add(entry.path().string() + ": belongs to no user in " + installation.PasswdPath());
            }
        }
    }
}

}  // namespace

int Check(const Arguments& args) {
    Problems problems;
    Installation installation;
    std::string error;
    // Without an installation nothing else can be checked, so the error is printed and Check
    // returns at once without the closing count.
    if (!OpenInstallation(args.configDir, installation, error)) {
        problems.Add(error);
        return kExitFailed;
    }
    CheckConfiguration(installation, problems);

    std::vector<TemplateFile> templates;
    const std::string templatesDir = args.templatesDir.empty() ? DefaultTemplatesDir() : args.templatesDir;
    bool haveTemplates = false;
    // An empty directory means neither --templates nor a default location was available; the
    // per-user template checks are then skipped as well.
    if (templatesDir.empty()) {
        problems.Add("templates: no templates directory found to compare with; give one with --templates DIR");
    } else if (!LoadTemplates(templatesDir, templates, error)) {
        problems.Add("templates: " + error);
    } else {
        haveTemplates = true;
        for (const TemplateFile& file : templates) {
            // Only the installation-wide templates are checked here; the per-user ones are left to
            // CheckUsers.
            if (file.place != TemplatePlace::kData && file.place != TemplatePlace::kHtml) continue;
            const std::string path =
                JoinPath(file.place == TemplatePlace::kData ? installation.dataDir : installation.htmlDir, file.name);
            if (!fs::exists(path)) problems.Add(path + ": template missing (kovaxctl init installs it)");
        }
    }
    CheckUsers(installation, haveTemplates ? &templates : nullptr, problems);
    // The configuration directory is always walked, even when PATH or HTMLPATH are unusable.
    CheckTree(installation.configDir, installation.ownerUid, problems);
    for (const std::string& root : {installation.dataDir, installation.htmlDir}) {
        // HTMLPATH inside PATH is walked once.
        if (root == installation.htmlDir && installation.htmlDir.starts_with(installation.dataDir + "/")) continue;
        // A missing or relative root was already reported by CheckConfiguration, so it is not
        // walked.
        if (IsDirectory(root)) CheckTree(root, installation.ownerUid, problems);
    }
    if (problems.Count() == 0) {
        std::printf("no problems found\n");
        return kExitOk;
    }
    // The summary goes to standard error, keeping standard output to one problem per line for
    // scripts; "problem" takes an "s" unless the count is one.
    std::fprintf(stderr, "kovaxctl check: %d problem%s\n", problems.Count(), problems.Count() == 1 ? "" : "s");
    return kExitFailed;
}

}  // namespace kovax::ctl
