#pragma once
// The web host: accepts connections on its I/O threads and serves the login,
// the shared and per-user static pages and the extensions; extension calls and
// password checks run on a separate bounded worker pool.
#include <cstdint>
#include <memory>
#include <string>

#include "server/server_config.h"

namespace kovax::server {

class Server {
public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the access log, loads the session key, the extensions and the TLS
    // certificate, and binds the listening socket. False with `error`.
    bool Start(std::string& error);
    // The bound port, once started.
    uint16_t Port() const;
    // Serves until SIGTERM or SIGINT: then stops accepting, closes idle
    // connections and lets running requests finish within the configured
    // shutdown time. False when some had to be cut off.
    bool Run();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kovax::server
