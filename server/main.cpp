// kovaxd: the web host of Kovax.
//
// SECURITY. kovaxd faces the network. It never serves as root: started by
// root it binds its socket and loads its extensions, then becomes the
// unprivileged [SERVER] USER for good (and refuses to start without one);
// otherwise it runs as whoever started it, normally the installation's owner.
// It needs no privilege beyond reading its configuration directory (writing
// there only session.key and logouts) and the installation's data tree.
// Everything a client sends is hostile: request lines, headers, cookies,
// bodies and paths. Only a session cookie signed under session.key, issued
// after the user's last logout, makes a request a user's, and an extension
// learns only that user (the bridge refuses requests naming anyone else);
// every POST must come from one of the host's own origins. Paths never leave
// their served root; sizes and times of every request are bounded, slow
// senders hold connections, never the workers; no query string, body or
// cookie is logged. The extensions run inside this process and are trusted as
// much as kovaxd itself.
//
// Usage: kovaxd [--config DIR]   (default $KOVAX_CONFIG_DIR, else /etc/kovax)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config.h"
#include "platform/program_directory.h"
#include "server/http_server.h"
#include "server/server_config.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: kovaxd [--config DIR]\n");
    return 2;
}

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account [SERVER] USER names; false with `error` for none or root.
bool FindAccount(const std::string& name, Account& account, std::string& error) {
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) {
        error = "[SERVER] USER: there is no system user \"" + name + "\"";
        return false;
    }
    if (pw->pw_uid == 0) {
        error = "[SERVER] USER: \"" + name + "\" is root; name an unprivileged user";
        return false;
    }
    account = {pw->pw_uid, pw->pw_gid};
    return true;
}

// Gives up root for `name` for good: its groups, its group, its user.
bool BecomeUser(const std::string& name, const Account& account, std::string& error) {
    if (::initgroups(name.c_str(), account.gid) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
        error = "cannot become " + name + ": " + std::strerror(errno);
        return false;
    }
    if (::setuid(0) == 0 || ::geteuid() == 0 || ::getegid() == 0) {
        error = "root could not be given up";
        return false;
    }
    // As dumpable as a process started by that user: tools that inspect
    // their own user's processes (and the sanitizers' leak check) work.
    ::prctl(PR_SET_DUMPABLE, 1);
    return true;
}

// Files made while still root belong to the user kovaxd serves as.
void GiveToUser(const std::string& path, const Account& account) {
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
        [[maybe_unused]] const int rc = ::chown(path.c_str(), account.uid, account.gid);
    }
}

// The sanitizer build that the tests run (as root on the CI machine) may be
// told to stay root; a build for use never can.
bool RootAllowedForTests() {
#ifdef KOVAXD_TEST_BUILD
    const char* allow = std::getenv("KOVAXD_TEST_ALLOW_ROOT");
    return allow != nullptr && std::string(allow) == "1";
#else
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::string configDirectory = kovax::ConfigDirectory();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            configDirectory = argv[++i];
        } else {
            return Usage();
        }
    }
    // A client gone mid-write is an error on that write, not the end of the server.
    std::signal(SIGPIPE, SIG_IGN);

    kovax::server::ServerConfig config;
    std::string error;
    if (!kovax::server::LoadServerConfig(configDirectory, kovax::ProgramDirectory(), config, error)) {
        std::fprintf(stderr, "kovaxd: %s\n", error.c_str());
        return 1;
    }
    const bool root = ::geteuid() == 0;
    Account account;
    if (!config.runAsUser.empty()) {
        if (!FindAccount(config.runAsUser, account, error)) {
            std::fprintf(stderr, "kovaxd: %s\n", error.c_str());
            return 1;
        }
        if (!root && account.uid != ::geteuid()) {
            std::fprintf(stderr, "kovaxd: [SERVER] USER is %s, but only root can become another user\n",
                         config.runAsUser.c_str());
            return 1;
        }
    } else if (root && !RootAllowedForTests()) {
        std::fprintf(stderr,
                     "kovaxd: refusing to run as root: start it as the installation's owner, or set [SERVER] USER "
                     "to the unprivileged user it should become\n");
        return 1;
    }
    kovax::server::Server server(config);
    if (!server.Start(error)) {
        std::fprintf(stderr, "kovaxd: %s\n", error.c_str());
        return 1;
    }
    if (root && !config.runAsUser.empty()) {
        GiveToUser(configDirectory + "/session.key", account);
        GiveToUser(config.accessLog, account);
        if (!BecomeUser(config.runAsUser, account, error)) {
            std::fprintf(stderr, "kovaxd: %s\n", error.c_str());
            std::_Exit(1);
        }
    }
    const bool clean = server.Run();
    if (!clean) {
        // Some extension call did not return in time; it may hold a worker
        // forever, so leave without waiting for it.
        std::fprintf(stderr, "kovaxd: stopped; some requests were cut off\n");
        std::fflush(stderr);
        std::_Exit(0);
    }
    std::fprintf(stderr, "kovaxd: stopped\n");
    return 0;
}
