/*
 * Carries out kovaxctl's subcommands: setting up an installation, adding, changing and removing
 * users, and inspecting or rebuilding a user's mail index. Most commands share one sequence. They
 * check their options before touching disk, then open the installation and switch to its owner
 * (OpenAsOwner or OpenUser). Changes to a user's files are made under that user's UserLock.
 * Results go to stdout, and every error goes to stderr through Fail, whose kExitFailed becomes the
 * command's status. UserAdd and UserDel order their steps so that an interrupted run leaves no
 * half-made user that can log in.
 */
#include "tools/kovaxctl/commands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/account_file.h"
#include "common/config.h"
#include "common/counter_file.h"
#include "common/identities.h"
#include "common/outbound_policy.h"
#include "common/smtp_credentials.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "companions/sjis/sjis_to_utf8.h"
#include "mailindex/mail_index.h"
#include "mailindex/search.h"
#include "platform/program_directory.h"
#include "platform/html_text.h"
#include "platform/replacing_file.h"
#include "server/passwords.h"
#include "server/session_cutoffs.h"
#include "server/session_cookie.h"
#include "tools/kovaxctl/installation.h"
#include "tools/kovaxctl/templates.h"

namespace kovax::ctl {

namespace fs = std::filesystem;
using server::PasswordFile;

namespace {

// Field sizes of the account file, less the terminating zero.
constexpr size_t kMaxServer = 49;
constexpr size_t kMaxPop3User = 19;
constexpr size_t kMaxPop3Password = 49;
// These limits are inclusive: a value of exactly that many characters passes, and one character
// more is refused by the checks in UserAdd, Account and Email.
constexpr size_t kMaxEmail = 49;

// Gives callers a one-line exit path, `return Fail(...)`: it prints the message with the tool's
// prefix on stderr and hands back the failure status.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kovaxctl: %s\n", message.c_str());
    return kExitFailed;
}

// Accepts only plain decimal digits that fill the whole text, within low..high inclusive. For
// example, with 1..65535, "25" passes, while "25x", "+25", "-1", "" and "70000" all fail. When the
// number parses but is out of range, `value` has already been overwritten, although false is
// returned.
bool ParseNumber(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// Flags C0 control bytes and DEL only. The cast to unsigned char keeps bytes of 0x80 and above
// (UTF-8 or Shift_JIS text) from reading as negative and being flagged.
bool HasControl(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A directory made (and its missing parents, searchable by everyone so the
// owner can reach it) and given to the owner; one already there is left as it is.
bool MakeOwnedDirectory(const std::string& dir, uid_t uid, gid_t gid, std::string& error) {
    std::error_code ec;
    // A directory that already exists is accepted as it is: no chown and no mode change, even if
    // another user owns it.
    if (fs::is_directory(dir, ec)) return true;
    const fs::path parent = fs::path(dir).parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
        // create_directories applies the process umask, so 022 gives the new parents 0755 whatever
        // umask the caller had; the saved mask is restored straight after.
        const mode_t saved = ::umask(022);
        fs::create_directories(parent, ec);
        ::umask(saved);
        if (ec) {
            error = parent.string() + ": " + ec.message();
            return false;
        }
    }
    // The final directory is created 0700 (less umask). It is handed to uid:gid only when running
    // as root for a non-root owner; otherwise it stays with the running user. errno from mkdir or
    // chown becomes the message.
    if (::mkdir(dir.c_str(), 0700) != 0 ||
        (::geteuid() == 0 && uid != 0 && ::chown(dir.c_str(), uid, gid) != 0)) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Any existing entry of that name counts as success; it is not checked to be a directory.
bool MakeDirectory(const std::string& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = dir + ": " + std::strerror(errno);
    return false;
}

// Goes through ReplacingFile. When Open or Commit returns false, the message is built from errno
// as it stands at that point.
bool WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode, std::string& error) {
    ReplacingFile file;
    if (file.Open(path, mode)) {
        file.Writer().WriteRaw(bytes);
        if (file.Commit(true)) return true;
    }
    error = path + ": " + std::strerror(errno);
    return false;
}

// A --templates directory wins over the default; an empty result from DefaultTemplatesDir means
// neither place held a MANIFEST.
bool LoadTemplateFiles(const Arguments& args, std::vector<TemplateFile>& templates, std::string& error) {
    const std::string dir = args.templatesDir.empty() ? DefaultTemplatesDir() : args.templatesDir;
    if (dir.empty()) {
        error = "no templates directory found; give one with --templates DIR";
        return false;
    }
    return LoadTemplates(dir, templates, error);
}

// Files kept because they were changed locally do not make the command fail; only entries in
// `failed` turn the status into kExitFailed.
int Report(const InstallReport& report) {
    for (const std::string& path : report.installed) std::printf("installed %s\n", path.c_str());
    for (const std::string& path : report.kept) {
        std::printf("kept %s (changed here; --force-templates replaces it)\n", path.c_str());
    }
    for (const std::string& failure : report.failed) std::fprintf(stderr, "kovaxctl: %s\n", failure.c_str());
    return report.failed.empty() ? kExitOk : kExitFailed;
}

// The installation of `args`, now acted on as its owner.
bool OpenAsOwner(const Arguments& args, Installation& installation, std::string& error) {
    // The installation must be opened first, since only then are the owner's uid and gid known; &&
    // skips BecomeOwner if opening fails.
    return OpenInstallation(args.configDir, installation, error) &&
           BecomeOwner(installation.ownerUid, installation.ownerGid, args.configDir, error);
}

// The match is exact and case-sensitive. UserAdd compares HexName as well to catch names that
// differ only in case.
bool IsUser(const Installation& installation, const std::string& name) {
    for (const std::string& user : PasswordFile::Users(installation.PasswdPath())) {
        if (user == name) return true;
    }
    return false;
}

// Opens the installation of an existing user.
bool OpenUser(const Arguments& args, Installation& installation, std::string& error) {
    // operands[0] is taken as the user name. The user must be listed and have a data directory;
    // the HTML directory is not checked here.
    if (!OpenAsOwner(args, installation, error)) return false;
    const std::string& name = args.operands[0];
    if (!IsUser(installation, name)) {
        error = "no user " + name + " in " + installation.PasswdPath();
        return false;
    }
    if (!fs::is_directory(installation.UserDataDir(name))) {
        error = installation.UserDataDir(name) + ": the user's directory is missing (kovaxctl check)";
        return false;
    }
    return true;
}

// Changes `user`'s account file while holding the user's lock.
template <typename Change>
int ChangeAccountFile(const Installation& installation, const std::string& user, Change change) {
    const std::string userDir = installation.UserDataDir(user);
    UserLock lock(userDir);
    if (!lock.Held()) return Fail(userDir + ": cannot take the user's lock: " + std::strerror(errno));
    AccountFile account = ReadAccountFile(userDir);
    std::string error;
    if (!change(account, error)) return Fail(error);
    if (!WriteAccountFile(userDir, account)) {
        return Fail(JoinPath(userDir, kAccountFileName) + ": " + std::strerror(errno));
    }
    return kExitOk;
}

std::string IniText(const std::string& dataDir, const std::string& htmlDir, const Arguments& args) {
    // Default values are filled in here; Init has already refused empty values or values with
    // control characters.
    const std::string sender = args.Value("sender").value_or(JoinPath(ProgramDirectory(), "corvash"));
    // A [FETCH] section is always written; its ALLOW line appears only when --fetch-allow was
    // given, so an empty section means the default public-address policy.
    return "; Kovax configuration (kovaxctl init). kovaxd reads [PROGRAM] and [SERVER];\n"
           "; the send extension [SMTP] and [SENDER].\n"
           "[PROGRAM]\n"
           "PATH=" + dataDir + "\n"
           "HTMLPATH=" + htmlDir + "\n"
           "[SERVER]\n"
           "LISTEN=" + args.Value("listen").value_or("127.0.0.1:8080") + "\n"
           "[SMTP]\n"
           "SERVER=" + args.Value("smtp-server").value_or("127.0.0.1") + "\n"
           "PORT=" + args.Value("smtp-port").value_or("25") + "\n"
           "[SENDER]\n"
           "PATH=" + sender + "\n"
           "; Where Fennick may fetch mail: public addresses at ports 110 and 995 unless\n"
           "; ALLOW / DENY say otherwise (host, *.domain, address, CIDR range, :ports).\n"
           "[FETCH]\n" +
           (args.Value("fetch-allow") ? "ALLOW=" + *args.Value("fetch-allow") + "\n" : std::string());
}

// A path for KOVAX.INI: absolute, one line, within the value limit.
bool IniPath(const std::string& given, std::string& path, std::string& error) {
    // A relative path is resolved against the current directory and normalized, and a trailing
    // slash is dropped unless the path is just "/". For example, "data/" run from /home/k becomes
    // "/home/k/data".
    path = fs::absolute(given).lexically_normal().string();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (HasControl(path) || path.size() > kMaxConfigValue) {
        error = given + ": not usable in KOVAX.INI (control characters, or longer than " +
                std::to_string(kMaxConfigValue) + " characters)";
        return false;
    }
    return true;
}

}  // namespace

// The installed templates are looked for relative to the program's own directory and recognised by
// their MANIFEST file. After that comes the source tree named at build time, if any; otherwise the
// result is empty.
std::string DefaultTemplatesDir() {
    const std::string installed = ProgramDirectory() + "/../share/kovax/templates";
    if (fs::exists(installed + "/MANIFEST")) return fs::path(installed).lexically_normal().string();
#ifdef KOVAX_SOURCE_TEMPLATES
    if (fs::exists(std::string(KOVAX_SOURCE_TEMPLATES) + "/MANIFEST")) return KOVAX_SOURCE_TEMPLATES;
#endif
    return {};
}

namespace {

// The user's templates, with their name in place of the marker, into the user's
// two directories, recorded in the user directory.
void InstallUserTemplates(std::vector<TemplateFile> templates, const std::string& name,
                          const Installation& installation, bool force, InstallReport& report) {
    // `templates` is taken by value, so putting one user's name in place of the marker never
    // reaches the caller's vector. Init relies on this when it loops over several users.
    for (TemplateFile& file : templates) {
        if (file.place == TemplatePlace::kUserData || file.place == TemplatePlace::kUserHtml) {
            ReplaceAll(file.content, kUserMarker, name);
        }
    }
    const std::string userDir = installation.UserDataDir(name);
    // User data templates go into the user's data directory and HTML templates into the user's
    // HTML directory, and the install record is kept in the data directory.
    InstallTemplates(templates, TemplatePlace::kUserData, userDir, TemplatePlace::kUserHtml,
                     installation.UserHtmlDir(name), userDir, force, report);
}

}  // namespace

int Init(const Arguments& args) {
    std::string error;
    std::vector<TemplateFile> templates;
    // Templates are loaded before anything else, so a missing templates directory fails before any
    // directory or file is made.
    if (!LoadTemplateFiles(args, templates, error)) return Fail(error);

    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    // The default owner is the system user "kovax", but only when running as root and that user
    // exists; otherwise ownerName is empty and the effective uid and gid are kept.
    const std::string ownerName = args.Value("owner").value_or(::geteuid() == 0 && ::getpwnam("kovax") ? "kovax" : "");
    if (!ownerName.empty()) {
        const passwd* owner = ::getpwnam(ownerName.c_str());
        if (!owner) return Fail("no system user " + ownerName + " (--owner)");
        uid = owner->pw_uid;
        gid = owner->pw_gid;
    }
    // Only root can hand the installation to a different uid; a non-root run can set itself up
    // only as its own owner.
    if (uid != ::geteuid() && ::geteuid() != 0) return Fail("only root can give the installation to " + ownerName);
    if (const auto port = args.Value("smtp-port")) {
        uint64_t number;
        if (!ParseNumber(*port, 1, 65535, number)) return Fail("--smtp-port " + *port + ": not a port (1-65535)");
    }
    // These values are checked only for emptiness and control characters, not for format; kovaxd
    // and the send extension read them later.
    for (const char* option : {"listen", "smtp-server", "sender"}) {
        if (const auto value = args.Value(option); value && (value->empty() || HasControl(*value))) {
            return Fail(std::string("--") + option + ": not a usable value");
        }
    }
    // The value goes through the same OutboundPolicy parser used for fetching, and its text must
    // be shorter than kMaxConfigValue. If the parser names a broken entry, that text replaces the
    // generic message.
    if (const auto allow = args.Value("fetch-allow")) {
        OutboundPolicy policy;
        if (HasControl(*allow) || allow->size() >= kMaxConfigValue || !policy.AddAllow(*allow))
            return Fail("--fetch-allow " + *allow + ": " +
                        (policy.Broken().empty() ? "not a usable value" : policy.Broken()));
    }

    const std::string& configDir = args.configDir;
    const std::string ini = JoinPath(configDir, kIniName);
    std::string dataDir, htmlDir;
    const bool iniExists = fs::exists(ini);
    // With an existing KOVAX.INI, its PATH and HTMLPATH are used. Every option that would have
    // been written into a new INI is refused rather than silently ignored.
    if (iniExists) {
        // An installation already configured keeps its configuration.
        dataDir = ReadIniValue(ini, "PROGRAM", "PATH");
        htmlDir = ReadIniValue(ini, "PROGRAM", "HTMLPATH");
        if (dataDir.empty() || htmlDir.empty()) return Fail(ini + ": [PROGRAM] PATH and HTMLPATH must both be set");
        for (const char* option : {"data", "html", "listen", "smtp-server", "smtp-port", "sender", "fetch-allow"}) {
            if (args.Value(option)) {
                return Fail(ini + " exists and is kept: change it there rather than with --" + option);
            }
        }
    } else {
        if (!IniPath(args.Value("data").value_or("/srv/kovax"), dataDir, error) ||
            !IniPath(args.Value("html").value_or(dataDir + "/www"), htmlDir, error)) {
            return Fail(error);
        }
    }

    // The order is config, then data, then HTML, and each directory is made with its parents. Ones
    // already present are left with their current owner.
    if (!MakeOwnedDirectory(configDir, uid, gid, error) || !MakeOwnedDirectory(dataDir, uid, gid, error) ||
        !MakeOwnedDirectory(htmlDir, uid, gid, error)) {
        return Fail(error);
    }
    // The owner is read back from the config directory rather than taken from uid and gid. An
    // existing config directory keeps its own owner, and every later file is created as that
    // owner.
    struct stat config {};
    if (::stat(configDir.c_str(), &config) != 0) return Fail(configDir + ": " + std::strerror(errno));
    if (!BecomeOwner(config.st_uid, config.st_gid, configDir, error)) return Fail(error);

    // A configuration is written only when none existed before, mode 0644. An empty password file
    // is created 0600 if absent, so a rerun leaves both untouched.
    if (!iniExists) {
        if (!WriteNewFile(ini, IniText(dataDir, htmlDir, args), 0644, error)) return Fail(error);
        std::printf("created %s\n", ini.c_str());
    }
    const std::string passwdPath = JoinPath(configDir, kPasswdName);
    if (!fs::exists(passwdPath)) {
        if (!WriteNewFile(passwdPath, "", 0600, error)) return Fail(error);
        std::printf("created %s\n", passwdPath.c_str());
    }
    std::string key;
    if (!server::LoadOrCreateSessionKey(configDir, key, error)) return Fail(error);
    // Both trees get a USER directory to hold per-user directories. An existing one is accepted by
    // MakeDirectory.
    for (const std::string& dir : {JoinPath(dataDir, "USER"), JoinPath(htmlDir, "USER")}) {
        if (!MakeDirectory(dir, error)) return Fail(error);
    }
    InstallReport report;
    // The shared templates are installed into the data and HTML directories. Locally changed files
    // are kept unless --force-templates is given.
    InstallTemplates(templates, TemplatePlace::kData, dataDir, TemplatePlace::kHtml, htmlDir, dataDir,
                     args.Flag("force-templates"), report);
    // Users added by an earlier release get the pages this one added or changed
    // (their shared pages link to them); one changed here stays, as above.
    if (Installation installation; iniExists && OpenInstallation(configDir, installation, error)) {
        for (const std::string& user : PasswordFile::Users(installation.PasswdPath())) {
            // Users missing either directory are skipped rather than given a half set of pages.
            if (!fs::is_directory(installation.UserDataDir(user)) || !fs::is_directory(installation.UserHtmlDir(user)))
                continue;
            InstallUserTemplates(templates, user, installation, args.Flag("force-templates"), report);
        }
    }
    const int status = Report(report);
    if (status == kExitOk) {
        // The owner printed is the config directory's owner, the same identity BecomeOwner
        // switched to above.
        std::printf("installation ready: PATH=%s HTMLPATH=%s, owner %s\n", dataDir.c_str(), htmlDir.c_str(),
                    OwnerName(config.st_uid).c_str());
    }
    return status;
}

int UserAdd(const Arguments& args) {
    const std::string& name = args.operands[0];
    // The name is checked before anything is opened, so a bad name never reaches the password file
    // or a directory path.
    if (!IsAcceptableUserName(name)) {
        return Fail("\"" + name + "\" is not a user name: use 1 to 64 ASCII letters, digits, \".\", \"_\", \"-\" "
                    "or \"@\", starting with a letter or digit");
    }
    std::string error;
    uint64_t quota = kDefaultQuotaMb;
    // With no --quota, kDefaultQuotaMb is used. A given value must fit in 32 bits because
    // SetQuotaMegabytes takes a uint32_t.
    if (const auto text = args.Value("quota"); text && !ParseNumber(*text, 1, UINT32_MAX, quota)) {
        return Fail("--quota " + *text + ": not a number of megabytes (1-4294967295)");
    }
    const std::string email = args.Value("email").value_or("");
    // The address check is light: at most 49 characters, at least one "@", no spaces or control
    // characters. An empty --email stores an empty address.
    if (!email.empty() && (email.size() > kMaxEmail || email.find('@') == std::string::npos || HasControl(email) ||
                           email.find(' ') != std::string::npos)) {
        return Fail("--email " + email + ": not an address of at most 49 characters");
    }
    std::vector<TemplateFile> templates;
    if (!LoadTemplateFiles(args, templates, error)) return Fail(error);
    Installation installation;
    if (!OpenAsOwner(args, installation, error)) return Fail(error);
    // Both checks run against every listed user, so a clash of exact name or directory is refused
    // before anything is created.
    for (const std::string& user : PasswordFile::Users(installation.PasswdPath())) {
        if (user == name) return Fail("user " + name + " exists");
        // Directories are named after the name in lower case.
        if (HexName(user) == HexName(name)) {
            return Fail(name + " would share its directory with the user " + user +
                        " (names differing only in letter case are one user)");
        }
    }
    const std::string userDir = installation.UserDataDir(name);
    const std::string htmlUserDir = installation.UserHtmlDir(name);
    for (const std::string& dir : {userDir, htmlUserDir}) {
        // Refusing existing directories keeps `undo` from deleting anything this run did not
        // create.
        if (fs::exists(dir)) return Fail(dir + " exists already (left by an earlier user?); remove it first");
    }
    std::string password;
    // The password is read before any directory is made, so a failed or cancelled read leaves
    // nothing behind.
    if (!ReadPassword(args.Flag("password-stdin"), "Password: ", password, error)) return Fail(error);

    // Removes both trees, ignoring errors in the removal, and returns Fail's status. Every failure
    // from here until SetUser goes through it.
    const auto undo = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove_all(userDir, ignored);
        fs::remove_all(htmlUserDir, ignored);
        return Fail(reason);
    };
    if (!MakeDirectory(userDir, error) || !MakeDirectory(htmlUserDir, error)) return undo(error);
    for (const char* sub : kUserSubdirectories) {
        if (!MakeDirectory(JoinPath(userDir, sub), error)) return undo(error);
    }
    {
        UserLock lock(userDir);
        if (!lock.Held()) return undo(userDir + ": cannot take the user's lock");
        AccountFile account;
        // The narrowing is lossless: ParseNumber already limited quota to UINT32_MAX.
        account.SetQuotaMegabytes(uint32_t(quota));
        account.SetEmail(email);
        if (!WriteAccountFile(userDir, account)) {
            return undo(JoinPath(userDir, kAccountFileName) + ": " + std::strerror(errno));
        }
    }
    InstallReport report;
    InstallUserTemplates(templates, name, installation, args.Flag("force-templates"), report);
    // A template failure is printed first and then rolls back the whole user, so no user is left
    // without their pages.
    if (!report.failed.empty()) {
        Report(report);
        return undo("user " + name + " not added");
    }
    // Last: the user can log in only once everything is in place.
    if (!PasswordFile::SetUser(installation.PasswdPath(), name, password)) {
        return undo(installation.PasswdPath() + ": cannot write: " + std::strerror(errno));
    }
    std::printf("added %s (%s, quota %llu MB)\n", name.c_str(), userDir.c_str(),
                static_cast<unsigned long long>(quota));
    return kExitOk;
}

int Passwd(const Arguments& args) {
    const std::string& name = args.operands[0];
    std::string error;
    Installation installation;
    if (!OpenAsOwner(args, installation, error)) return Fail(error);
    // Unlike OpenUser, only the password file listing is checked here; the user's data directory
    // need not exist.
    if (!IsUser(installation, name)) return Fail("no user " + name + " in " + installation.PasswdPath());
    std::string password;
    if (!ReadPassword(args.Flag("password-stdin"), "New password: ", password, error)) return Fail(error);
    if (!PasswordFile::SetUser(installation.PasswdPath(), name, password)) {
        return Fail(installation.PasswdPath() + ": cannot write: " + std::strerror(errno));
    }
    std::printf("password of %s changed; their open sessions have ended\n", name.c_str());
    return kExitOk;
}

int Logout(const Arguments& args) {
    const std::string& name = args.operands[0];
    std::string error;
    Installation installation;
    if (!OpenAsOwner(args, installation, error)) return Fail(error);
    if (!IsUser(installation, name)) return Fail("no user " + name + " in " + installation.PasswdPath());
    // The end time is recorded in the config directory, not the user's directory, with the current
    // time in milliseconds.
    const std::string path = JoinPath(installation.configDir, std::string(server::kLogoutsFileName));
    if (!server::SessionCutoffs::EndSessions(path, name, server::NowMs())) {
        return Fail(path + ": cannot write: " + std::strerror(errno));
    }
    std::printf("the open sessions of %s have ended\n", name.c_str());
    return kExitOk;
}

int UserDel(const Arguments& args) {
    const std::string& name = args.operands[0];
    std::string error;
    Installation installation;
    if (!OpenAsOwner(args, installation, error)) return Fail(error);
    const std::string userDir = installation.UserDataDir(name);
    const std::string htmlUserDir = installation.UserHtmlDir(name);
    const bool listed = IsUser(installation, name);
    // Directories left without a listed user still count, so a half-removed user can be cleaned up
    // by running the command again.
    if (!listed && !fs::exists(userDir) && !fs::exists(htmlUserDir)) return Fail("no user " + name);
    // Without --purge, nothing is changed and the command fails, naming exactly what would be
    // deleted.
    if (!args.Flag("purge")) {
        return Fail("userdel removes " + name + "'s login and all their mail, address book and pages (" + userDir +
                    ", " + htmlUserDir + "); give --purge to do it");
    }
    // The login is removed before the data, so the user cannot sign in while their directories are
    // going away.
    if (listed && !PasswordFile::RemoveUser(installation.PasswdPath(), name)) {
        return Fail(installation.PasswdPath() + ": cannot write: " + std::strerror(errno));
    }
    // Moved aside under the lock, so no update of the user is cut in half, then removed.
    for (const std::string& dir : {userDir, htmlUserDir}) {
        if (!fs::exists(dir)) continue;
        // The directory is renamed next to itself with a dot prefix and the process id. For
        // example, USER/abc becomes USER/.deleted-abc-4242, in the same parent directory.
        const std::string aside = fs::path(dir).parent_path().string() + "/.deleted-" +
                                  fs::path(dir).filename().string() + "-" + std::to_string(::getpid());
        {
            // The lock is held only for the data directory and only across the rename. The slow
            // recursive removal of the renamed tree runs after the lock is released.
            std::unique_ptr<UserLock> lock;
            if (dir == userDir) lock = std::make_unique<UserLock>(userDir);
            if (::rename(dir.c_str(), aside.c_str()) != 0) return Fail(dir + ": " + std::strerror(errno));
        }
        std::error_code ec;
        fs::remove_all(aside, ec);
        if (ec) return Fail(aside + ": " + ec.message());
    }
    std::printf("removed %s\n", name.c_str());
    return kExitOk;
}

int List(const Arguments& args) {
    std::string error;
    Installation installation;
    // A read-only listing: the installation is opened without switching to its owner.
    if (!OpenInstallation(args.configDir, installation, error)) return Fail(error);
    std::printf("%-24s %-32s %9s %9s %s\n", "USER", "E-MAIL", "QUOTA MB", "USED MB", "POP3 ACCOUNTS");
    for (const std::string& user : PasswordFile::Users(installation.PasswdPath())) {
        const std::string userDir = installation.UserDataDir(user);
        if (!fs::is_directory(userDir)) {
            std::printf("%-24s (no directory %s)\n", user.c_str(), userDir.c_str());
            continue;
        }
        const AccountFile account = ReadAccountFile(userDir);
        // The counter is divided by a million for the USED MB column; 2500000 prints as 2.5, and a
        // missing counter shows 0.0.
        const double used = double(ReadCounter(userDir).value_or(0)) / 1e6;
        const std::string email = account.Email().empty() ? "-" : account.Email();
        std::printf("%-24s %-32s %9u %9.1f %zu\n", user.c_str(), email.c_str(), account.QuotaMegabytes(), used,
                    account.AccountsInUse().size());
    }
    return kExitOk;
}

int Account(const Arguments& args) {
    const std::string& name = args.operands[0];
    uint64_t number = 0;
    // Record numbers start at 1; for example, "0", or a number above kAccountRecordCount, is
    // refused before the installation is opened.
    if (!ParseNumber(args.operands[1], 1, kAccountRecordCount, number)) {
        return Fail("account number " + args.operands[1] + ": use 1 to " + std::to_string(kAccountRecordCount));
    }
    const bool clear = args.Flag("clear");
    // Any of these options means a change. --clear must stand alone, and --delete and --keep
    // exclude each other.
    const bool changes = args.Value("server") || args.Value("user") || args.Flag("password-stdin") ||
                         args.Flag("delete") || args.Flag("keep");
    if (clear && changes) return Fail("--clear takes no other option");
    if (args.Flag("delete") && args.Flag("keep")) return Fail("give --delete or --keep, not both");
    std::string error;
    Installation installation;
    if (!OpenUser(args, installation, error)) return Fail(error);
    const int n = int(number);

    // With neither --clear nor any change, the record is only shown, and the password is reported
    // just as set or not set.
    if (!clear && !changes) {
        const Pop3Account record = ReadAccountFile(installation.UserDataDir(name)).Record(n);
        std::printf("account %d of %s: server %s, user %s, password %s, %s\n", n, name.c_str(),
                    record.server.empty() ? "-" : record.server.c_str(), record.user.empty() ? "-" : record.user.c_str(),
                    record.password.empty() ? "not set" : "set",
                    record.deleteAfterRetrieval ? "deletes mail on the server" : "keeps mail on the server");
        return kExitOk;
    }
    std::string password;
    // The POP3 password is read only with --password-stdin. An empty password leaves the stored
    // one as it is (see the merge below).
    if (args.Flag("password-stdin") && !ReadPassword(true, "", password, error)) return Fail(error);
    // An absent option passes. A present one must have 1 to `limit` characters with no spaces or
    // control characters; the returned text is the complaint, and empty means fine.
    const auto check = [](const std::optional<std::string>& value, size_t limit, const char* what) -> std::string {
        if (!value) return {};
        if (value->empty() || value->size() > limit || HasControl(*value) || value->find(' ') != std::string::npos) {
            return std::string(what) + " \"" + *value + "\": use 1 to " + std::to_string(limit) +
                   " characters without spaces";
        }
        return {};
    };
    // The server and user values are both checked, and the first problem found is the one
    // reported.
    for (const std::string& problem : {check(args.Value("server"), kMaxServer, "--server"),
                                       check(args.Value("user"), kMaxPop3User, "--user")}) {
        if (!problem.empty()) return Fail(problem);
    }
    if (password.size() > kMaxPop3Password) {
        return Fail("the POP3 password is longer than " + std::to_string(kMaxPop3Password) + " characters");
    }
    // --clear writes a default-constructed record. Otherwise the options are merged over the
    // stored record, and the result must count as InUse, or nothing is written.
    const int status = ChangeAccountFile(installation, name, [&](AccountFile& account, std::string& problem) {
        Pop3Account record;
        if (!clear) {
            record = account.Record(n);
            if (const auto server = args.Value("server")) record.server = *server;
            if (const auto user = args.Value("user")) record.user = *user;
            if (!password.empty()) record.password = password;
            if (args.Flag("delete")) record.deleteAfterRetrieval = true;
            if (args.Flag("keep")) record.deleteAfterRetrieval = false;
            if (!record.InUse()) {
                problem = "account " + std::to_string(n) + " needs --server, --user and --password-stdin";
                return false;
            }
        }
        account.SetRecord(n, record);
        return true;
    });
    if (status != kExitOk) return status;
    // The file is read again after the write to see how many records are in use, which drives the
    // notes below.
    const AccountFile account = ReadAccountFile(installation.UserDataDir(name));
    const size_t used = account.AccountsInUse().size();
    std::printf("account %d of %s %s\n", n, name.c_str(), clear ? "cleared" : "set");
    // For example, with 2 records in use and account 5 just set, the note says account 3 is
    // incomplete and account 5 is not fetched.
    if (!clear && size_t(n) > used) {
        std::printf("note: accounts are fetched from 1 up to the first incomplete one: account %zu is incomplete, "
                    "so account %d is not fetched\n", used + 1, n);
    }
    // The guard keeps n + 1 within the record range. A cleared record followed by one in use means
    // the later ones stop being fetched.
    if (clear && size_t(n) <= kAccountRecordCount - 1 && account.Record(n + 1).InUse()) {
        std::printf("note: accounts are fetched from 1 up to the first incomplete one: accounts after %d are no "
                    "longer fetched\n", n);
    }
    return kExitOk;
}

int Smtp(const Arguments& args) {
    const std::string& name = args.operands[0];
    const bool clear = args.Flag("clear");
    const std::optional<std::string> user = args.Value("user");
    const bool changes = user || args.Flag("password-stdin");
    if (clear && changes) return Fail("--clear takes no other option");
    std::string error;
    Installation installation;
    if (!OpenUser(args, installation, error)) return Fail(error);
    const std::string userDir = installation.UserDataDir(name);
    // The stored login is read once here and serves all three modes: show, clear and change.
    const std::optional<SmtpCredentials> stored = ReadSmtpCredentials(userDir);

    if (clear) {
        if (!RemoveSmtpCredentials(userDir)) return Fail(JoinPath(userDir, kSmtpCredentialsName) + ": " + std::strerror(errno));
        std::printf("outgoing server login of %s removed\n", name.c_str());
        return kExitOk;
    }
    if (!changes) {
        // Never the password itself.
        std::printf("outgoing server login of %s: user %s, password %s\n", name.c_str(),
                    stored ? stored->user.c_str() : "-", stored ? "set" : "not set");
        return kExitOk;
    }
    SmtpCredentials credentials;
    // --user wins over the stored user name. Giving only --password-stdin keeps the stored name,
    // and with neither available the command fails.
    credentials.user = user ? *user : stored ? stored->user : std::string();
    if (credentials.user.empty()) return Fail("no user name is stored for " + name + ": give --user");
    if (!ValidSmtpCredential(credentials.user) || HasControl(credentials.user)) {
        return Fail("--user: use 1 to " + std::to_string(kMaxSmtpCredential) + " characters without control characters");
    }
    // A password is read on every change, so changing just the user name also sets a new password.
    if (!ReadPassword(args.Flag("password-stdin"), "Outgoing server password: ", credentials.password, error)) {
        return Fail(error);
    }
    if (!ValidSmtpCredential(credentials.password)) {
        return Fail("the password is longer than " + std::to_string(kMaxSmtpCredential) + " characters");
    }
    if (!WriteSmtpCredentials(userDir, credentials)) {
        return Fail(JoinPath(userDir, kSmtpCredentialsName) + ": cannot write: " + std::strerror(errno));
    }
    std::printf("outgoing server login of %s set\n", name.c_str());
    return kExitOk;
}

int Email(const Arguments& args) {
    const std::string& name = args.operands[0];
    const std::string& email = args.operands[1];
    // An empty operand fails the "@" test, so this command cannot clear the address.
    if (email.size() > kMaxEmail || email.find('@') == std::string::npos || HasControl(email) ||
        email.find(' ') != std::string::npos) {
        return Fail("\"" + email + "\" is not an address of at most " + std::to_string(kMaxEmail) + " characters");
    }
    std::string error;
    Installation installation;
    if (!OpenUser(args, installation, error)) return Fail(error);
    const int status = ChangeAccountFile(installation, name, [&](AccountFile& account, std::string&) {
        account.SetEmail(email);
        return true;
    });
    if (status == kExitOk) std::printf("address of %s set to %s\n", name.c_str(), email.c_str());
    return status;
}

int Quota(const Arguments& args) {
    const std::string& name = args.operands[0];
    uint64_t quota = 0;
    // The range matches useradd --quota, so the uint32_t cast below cannot lose bits.
    if (!ParseNumber(args.operands[1], 1, UINT32_MAX, quota)) {
        return Fail("quota " + args.operands[1] + ": not a number of megabytes (1-4294967295)");
    }
    std::string error;
    Installation installation;
    if (!OpenUser(args, installation, error)) return Fail(error);
    const int status = ChangeAccountFile(installation, name, [&](AccountFile& account, std::string&) {
        account.SetQuotaMegabytes(uint32_t(quota));
        return true;
    });
    if (status == kExitOk) {
        std::printf("quota of %s set to %llu MB\n", name.c_str(), static_cast<unsigned long long>(quota));
    }
    return status;
}

namespace {

void ShowIdentities(const std::string& name, const std::string& userDir, SenderPolicy policy) {
    // The user's own address comes from the account file and is what IdentityAddress and
    // MaySendFrom compare against.
    const std::string own = ReadAccountFile(userDir).Email();
    const std::vector<std::string> grants = ReadSenderGrants(userDir);
    std::printf("%s sends from %s\n", name.c_str(),
                policy == SenderPolicy::kUser ? "any address they choose ([SENDER] USER_MAY_SET_ADDRESS=yes)"
                                              : "their own address and the addresses given here");
    for (const std::string& address : grants) std::printf("given: %s\n", address.c_str());
    for (const Identity& identity : ReadIdentities(userDir).identities) {
        const std::string& address = IdentityAddress(identity, own);
        // The own identity is always marked usable. Any other is usable only if MaySendFrom allows
        // its address under the policy and the given addresses.
        const bool usable = identity.id == kOwnIdentity || MaySendFrom(address, own, policy, grants);
        // Identity names are stored as Shift_JIS and converted to UTF-8 for printing.
        std::printf("identity %u: %s, name \"%s\", %s%s\n", identity.id, address.empty() ? "-" : address.c_str(),
                    sjis::ShiftJisToUtf8(identity.name).c_str(), identity.signature.empty() ? "no signature" : "signed",
                    usable ? "" : " (not allowed: cannot send)");
    }
}

}  // namespace

int Identities(const Arguments& args) {
    const std::string& name = args.operands[0];
    const std::optional<std::string> allow = args.Value("allow");
    const std::optional<std::string> revoke = args.Value("revoke");
    if (allow && revoke) return Fail("give --allow or --revoke, not both");
    // A reference to whichever of the two options was given; the checks above allow at most one.
    const std::optional<std::string>& address = allow ? allow : revoke;
    // The address is validated before the installation is opened, for both --allow and --revoke.
    if (address && !IsPlainAddress(*address))
        return Fail("\"" + *address + "\" is not a plain address (name@domain)");
    std::string error;
    Installation installation;
    if (!OpenUser(args, installation, error)) return Fail(error);
    const std::string userDir = installation.UserDataDir(name);
    if (!address) {
        // The policy comes from [SENDER] USER_MAY_SET_ADDRESS in KOVAX.INI under the config
        // directory.
        ShowIdentities(name, userDir,
                       SenderPolicyFromSetting(ReadIniValue(JoinPath(args.configDir, "KOVAX.INI"), "SENDER",
                                                            "USER_MAY_SET_ADDRESS")));
        return kExitOk;
    }
    // The lock covers reading and rewriting both the grants and the identities, so the two files
    // change together with respect to other holders of the lock.
    UserLock lock(userDir);
    if (!lock.Held()) return Fail(userDir + ": cannot take the user's lock: " + std::strerror(errno));
    std::vector<std::string> grants = ReadSenderGrants(userDir);
    const auto same = [&](const std::string& other) { return SameAddress(other, *address); };
    const auto failed = [&](const char* file) { return Fail(JoinPath(userDir, file) + ": " + std::strerror(errno)); };
    if (allow) {
        // Allowing an address that is already given (by SameAddress) adds nothing, but the file is
        // still rewritten. A new address counts against kMaxSenderGrants.
        if (std::none_of(grants.begin(), grants.end(), same)) {
            if (grants.size() >= kMaxSenderGrants)
                return Fail(name + " has " + std::to_string(kMaxSenderGrants) + " given addresses already");
            grants.push_back(*allow);
        }
        if (!WriteSenderGrants(userDir, grants)) return failed(kSenderGrantsFileName);
    } else {
        // Every grant equal to the address is dropped; when none matched, the command fails
        // without writing.
        const auto given = std::remove_if(grants.begin(), grants.end(), same);
        if (given == grants.end()) return Fail(*revoke + " is not an address given to " + name);
        grants.erase(given, grants.end());
        // The address goes first: a crash before the identities are written
        // leaves identities that can no longer send.
        if (!WriteSenderGrants(userDir, grants)) return failed(kSenderGrantsFileName);
        IdentityList identities = ReadIdentities(userDir);
        // Identities sending from the revoked address are removed, except the user's own identity,
        // which is never deleted here.
        std::erase_if(identities.identities,
                      [&](const Identity& identity) { return identity.id != kOwnIdentity && same(identity.address); });
        if (!WriteIdentities(userDir, identities)) return failed(kIdentitiesFileName);
    }
    std::printf(allow ? "%s may send from %s\n" : "%s may no longer send from %s\n", name.c_str(), address->c_str());
    return kExitOk;
}

int Reindex(const Arguments& args) {
    const std::string& name = args.operands[0];
    std::string error;
    Installation installation;
    if (!OpenUser(args, installation, error)) return Fail(error);
    const std::string userDir = installation.UserDataDir(name);
    // Writers of the user's boxes wait meanwhile, so none adds rows the rebuild
    // would read again.
    UserLock lock(userDir);
    if (!lock.Held()) return Fail(userDir + ": cannot take the user's lock: " + std::strerror(errno));
    // The index is opened only after the lock is held, so the rebuild and the box counts read the
    // same state.
    const std::unique_ptr<mailindex::MailIndex> index = mailindex::MailIndex::Open(userDir, &error);
    if (!index) return Fail(userDir + ": " + error);
    std::vector<mailindex::BoxCounts> boxes;
    if (!index->Rebuild() || !index->Boxes(boxes)) return Fail(userDir + ": " + index->LastError());
    // The totals are summed over all boxes only for the summary line; nothing is written back.
    int64_t total = 0, unread = 0;
    for (const mailindex::BoxCounts& box : boxes) {
        total += box.total;
        unread += box.unread;
    }
    std::printf("index of %s rebuilt: %lld messages (%lld unread) in %zu boxes\n", name.c_str(),
                static_cast<long long>(total), static_cast<long long>(unread), boxes.size());
    return kExitOk;
}

namespace {

// A date as the sender wrote it: their local time and offset.
std::string SenderTime(int64_t utc, int32_t zoneMinutes) {
    // The sender's offset is added to the UTC time and the result formatted with gmtime_r, so the
    // fields show the sender's wall clock. For example, utc 0 with zoneMinutes 540 gives
    // 1970-01-01T09:00:00+09:00.
    const std::time_t local = static_cast<std::time_t>(utc + int64_t{zoneMinutes} * 60);
    struct tm t {};
    gmtime_r(&local, &t);
    char text[64];
    // The sign is printed separately and the minutes are made positive first; for example, -330
    // prints as -05:30 rather than with two minus signs.
    const int32_t offset = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, zoneMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

}  // namespace

int Search(const Arguments& args) {
    const std::string& name = args.operands[0];
    mailindex::SearchOptions options;
    uint64_t number = 0;
    if (const auto page = args.Value("page")) {
        // Pages are numbered from 1. The time limit may run from 1 ms to 3600000 ms, one hour.
        if (!ParseNumber(*page, 1, 1000000, number)) return Fail("--page " + *page + ": not a page number");
        options.page = static_cast<int>(number);
    }
    if (const auto limit = args.Value("time-limit")) {
        if (!ParseNumber(*limit, 1, 3600000, number)) return Fail("--time-limit " + *limit + ": not milliseconds");
        options.timeLimit = std::chrono::milliseconds(number);
    }
    const bool all = args.Flag("all");
    // --all asks for the largest page size and then walks every page in the loop below.
    if (all) options.pageSize = mailindex::kMaxPageSize;
    std::string error;
    Installation installation;
    if (!OpenUser(args, installation, error)) return Fail(error);
    const std::string userDir = installation.UserDataDir(name);
    const std::unique_ptr<mailindex::MailIndex> index = mailindex::MailIndex::Open(userDir, &error);
    if (!index) return Fail(userDir + ": " + error);
    mailindex::SearchResult result;
    bool timedOut = false;
    for (;;) {
        if (!index->Search(args.operands[1], options, result)) return Fail(userDir + ": " + index->LastError());
        timedOut |= result.timedOut;
        for (const mailindex::SearchHit& hit : result.hits) {
            std::string subject = hit.row.subject;
            // Control bytes in the subject become spaces, so each hit stays one tab-separated line
            // on stdout.
            for (char& c : subject)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
            std::printf("%s\t%s\t%s\t%s\n", hit.row.box.c_str(), hit.row.file.c_str(),
                        SenderTime(hit.row.date, hit.row.zoneMinutes).c_str(), subject.c_str());
        }
        // The loop stops after one page without --all, on the first page cut short by the time
        // limit, or after the last page.
        if (!all || timedOut || result.page >= result.pages) break;
        options.page = result.page + 1;
    }
    // The summary goes to stderr so stdout holds only hits. With --all it reports the page count
    // rather than the last page searched.
    std::fprintf(stderr, "%lld hits, page %d of %d%s\n", static_cast<long long>(result.total),
                 all ? result.pages : result.page, result.pages, timedOut ? "; the time limit cut it short" : "");
    return kExitOk;
}

}  // namespace kovax::ctl
