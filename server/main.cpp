// kovaxd: the web host of Kovax.
//
// SECURITY. kovaxd faces the network; it runs as its own unprivileged user and
// needs no privilege beyond reading its configuration directory and the
// installation's data tree. Everything a client sends is hostile: request
// lines, headers, cookies, bodies and paths. Only a session cookie signed under
// session.key makes a request a user's, and an extension learns only that user
// (the bridge refuses requests naming anyone else). Paths never leave their
// served root; sizes and times of every request are bounded; no query string,
// body or cookie is logged. The extensions run inside this process and are
// trusted as much as kovaxd itself.
//
// Usage: kovaxd [--config DIR]   (default $KOVAX_CONFIG_DIR, else /etc/kovax)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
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
    kovax::server::Server server(config);
    if (!server.Start(error)) {
        std::fprintf(stderr, "kovaxd: %s\n", error.c_str());
        return 1;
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
