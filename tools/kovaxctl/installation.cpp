/*
 * Finds an installation's configuration, data and page trees through KOVAX.INI, switches the
 * process to the owner of the configuration directory, and reads and checks user names and
 * passwords for the commands. OpenInstallation fills an Installation; its path helpers then build
 * file names from configDir, dataDir and htmlDir, and its ownerUid and ownerGid are what
 * BecomeOwner is given. ReadPassword reads either standard input or /dev/tty through
 * ReadTerminalLine.
 */
#include "tools/kovaxctl/installation.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/config.h"
#include "common/user_tree.h"
#include "platform/file_descriptor.h"

namespace kovax::ctl {

namespace {

// Also caps what a typed line keeps: ReadTerminalLine stores one character beyond it, so
// ReadPassword can tell an overlong password from one exactly 1024 long.
constexpr size_t kMaxPassword = 1024;

// Reads byte by byte with echo off only when tty is a terminal, putting the saved settings back
// after the loop. True only when a newline ended the line, so end of input before one counts as
// nothing typed. Characters past 1025 are read and dropped, which still drains the rest of the
// line.
bool ReadTerminalLine(int tty, const char* prompt, std::string& line) {
    termios saved {};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    WriteFull(tty, prompt, std::strlen(prompt));
    line.clear();
    char c;
    bool ended = false;
    while (::read(tty, &c, 1) == 1) {
        if (c == '\n') {
            ended = true;
            break;
        }
        if (line.size() <= kMaxPassword) line += c;
    }
    if (isTerminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
    WriteFull(tty, "\n", 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return ended;
}

}  // namespace

std::string Installation::IniPath() const { return JoinPath(configDir, kIniName); }
std::string Installation::PasswdPath() const { return JoinPath(configDir, kPasswdName); }
std::string Installation::UserDataDir(std::string_view user) const { return UserDirectory(dataDir, user); }
// Pages live under HTMLPATH/USER, in a directory named by HexName of the user.
std::string Installation::UserHtmlDir(std::string_view user) const {
    return JoinPath(JoinPath(htmlDir, "USER"), HexName(user));
}

// configDir is recorded even on failure. The directory's owner becomes the installation's owner;
// KOVAX.INI must be readable by the current user, and an empty PATH or HTMLPATH counts as unset.
bool OpenInstallation(const std::string& configDir, Installation& installation, std::string& error) {
    installation.configDir = configDir;
    struct stat st {};
    if (::stat(configDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = configDir + ": no configuration directory (kovaxctl init creates one)";
        return false;
    }
    installation.ownerUid = st.st_uid;
    installation.ownerGid = st.st_gid;
    const std::string ini = installation.IniPath();
    if (::access(ini.c_str(), R_OK) != 0) {
        error = ini + ": " + std::strerror(errno) + " (kovaxctl init creates it)";
        return false;
    }
    installation.dataDir = ReadIniValue(ini, "PROGRAM", "PATH");
    installation.htmlDir = ReadIniValue(ini, "PROGRAM", "HTMLPATH");
    if (installation.dataDir.empty() || installation.htmlDir.empty()) {
        error = ini + ": [PROGRAM] PATH and HTMLPATH must both be set";
        return false;
    }
    return true;
}

// Only the effective uid is compared, so a matching uid returns true whatever the groups. Groups,
// then gids, then uids: once the uid is no longer root, groups can no longer be changed; real,
// effective and saved ids are all set.
bool BecomeOwner(uid_t uid, gid_t gid, const std::string& configDir, std::string& error) {
    if (::geteuid() == uid) return true;
    if (::geteuid() != 0) {
        error = configDir + " belongs to " + OwnerName(uid) + ": run kovaxctl as " + OwnerName(uid) + " or as root";
        return false;
    }
    // For good: nothing after this needs root again.
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        error = "cannot act as " + OwnerName(uid) + ": " + std::strerror(errno);
        return false;
    }
    // As dumpable as when the owner runs it: the change made it undumpable,
    // which the sanitizers' leak check cannot work in.
    ::prctl(PR_SET_DUMPABLE, 1);
    return true;
}

// Falls back to the decimal uid when the lookup fails or finds no entry, e.g. "1001".
std::string OwnerName(uid_t uid) {
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// For example "mail.box-1@x" passes, while ".hidden" (first character) and "a b" (space) fail, as
// does any 65-character name.
bool IsAcceptableUserName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(name.front())) return false;
    for (const char c : name) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-' && c != '@') return false;
    }
    return true;
}

// Standard input gives one line with no confirmation; the terminal asks twice. Both end in the
// same empty and length checks.
bool ReadPassword(bool fromStdin, const char* prompt, std::string& password, std::string& error) {
    if (fromStdin) {
        if (!std::getline(std::cin, password) && password.empty()) {
            error = "no password on standard input";
            return false;
        }
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else {
        const FileDescriptor tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
        if (!tty.Valid()) {
            error = "no terminal to ask for the password; give it on standard input with --password-stdin";
            return false;
        }
        std::string again;
        if (!ReadTerminalLine(tty.Get(), prompt, password) || !ReadTerminalLine(tty.Get(), "Again: ", again)) {
            error = "no password typed";
            return false;
        }
        if (password != again) {
            error = "the two passwords differ";
            return false;
        }
    }
    if (password.empty()) {
        error = "the password is empty";
        return false;
    }
    if (password.size() > kMaxPassword) {
        error = "the password is longer than " + std::to_string(kMaxPassword) + " characters";
        return false;
    }
    return true;
}

}  // namespace kovax::ctl
