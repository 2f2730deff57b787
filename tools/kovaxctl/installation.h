#pragma once
// What kovaxctl knows of an installation: the configuration directory (KOVAX.INI,
// passwd, session.key), the data tree (PATH) and the page tree (HTMLPATH). The
// owner of the configuration directory is the user kovaxd runs as; everything
// kovaxctl writes belongs to that user, so a run as root acts as that user.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kovax::ctl {

inline constexpr const char* kIniName = "KOVAX.INI";
inline constexpr const char* kPasswdName = "passwd";
inline constexpr const char* kSessionKeyName = "session.key";
// The boxes and the address book every user starts with.
inline constexpr const char* kUserSubdirectories[] = {"in", "out", "addressbook"};
inline constexpr uint32_t kDefaultQuotaMb = 100;

struct Installation {
    std::string configDir;
    std::string dataDir;  // PATH
    std::string htmlDir;  // HTMLPATH
    uid_t ownerUid = 0;
    gid_t ownerGid = 0;

    std::string IniPath() const;
    std::string PasswdPath() const;
    std::string UserDataDir(std::string_view user) const;
    std::string UserHtmlDir(std::string_view user) const;
};

// Reads KOVAX.INI of `configDir` (PATH and HTMLPATH must be set) and the owner.
bool OpenInstallation(const std::string& configDir, Installation& installation, std::string& error);

// Runs as `uid`/`gid` from here on: nothing to do when already that user,
// switched when root, refused otherwise.
bool BecomeOwner(uid_t uid, gid_t gid, const std::string& configDir, std::string& error);

// The user's name for `uid`, or the number.
std::string OwnerName(uid_t uid);

// Names kovaxctl creates: ASCII letters, digits, ".", "_", "-", "@"; 1 to 64
// characters, starting with a letter or digit. Pages put the name into links and
// form fields as it is, so it needs no escaping in HTML or a URL query.
bool IsAcceptableUserName(std::string_view name);

// A password from one line of standard input, or typed twice at the terminal
// with echo off. False with `error` when none came or the two differ.
bool ReadPassword(bool fromStdin, const char* prompt, std::string& password, std::string& error);

}  // namespace kovax::ctl
