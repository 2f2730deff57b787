#pragma once
// Test support for code driven by the message loop: pumping messages with a
// deadline, loopback listeners and peers served from the loop itself, and a
// name server that answers from a table. Nothing here uses threads.
#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/async_lookup.h"
#include "platform/file_descriptor.h"
#include "platform/message_loop.h"

namespace kovax::sender::testing {

// Dispatches messages until `done` holds; false when `limit` passed first.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Dispatches whatever arrives during `span`.
void PumpFor(std::chrono::milliseconds span);

// Creates the sender's notification window once per process.
void EnsureNotificationWindow();

// A TCP listener on a loopback address ("127.0.0.1", "::1", ...) and port (0: any).
class Listener {
public:
    explicit Listener(const std::string& address = "127.0.0.1", uint16_t port = 0, int backlog = 8);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t Port() const { return port_; }
    SocketAddress Address() const { return address_; }
    int Fd() const { return fd_.Get(); }
    // The next pending connection (blocking), or -1.
    int Accept();

private:
    FileDescriptor fd_;
    uint16_t port_ = 0;
    SocketAddress address_;
};

// Fills the accept queue of a backlog-0 listener, so that later connects to it
// get no answer until they time out.
class Unanswered {
public:
    explicit Unanswered(const std::string& address, uint16_t port = 0);
    uint16_t Port() const { return listener_.Port(); }

private:
    Listener listener_;
    std::vector<FileDescriptor> fillers_;
};

// Reads everything a connected socket receives, from the loop, while not paused.
class Peer {
public:
    explicit Peer(int fd);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    void Pause();
    void Resume();
    const std::string& Received() const { return received_; }
    bool Closed() const { return closed_; }
    int Fd() const { return fd_.Get(); }

private:
    FileDescriptor fd_;
    std::string received_;
    bool closed_ = false;
};

// A UDP name server on 127.0.0.1 that answers A and AAAA queries from a table
// (name -> numeric addresses of either family); names it does not know get
// NXDOMAIN, names in `silent` get no answer at all. Serves from the loop.
class FakeNameServer {
public:
    FakeNameServer();
    ~FakeNameServer();
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::string> silent;
    int queries = 0;  // questions received so far
    // "127.0.0.1:port", for SetLookupServers.
    std::string Server() const;

private:
    void Answer();
    FileDescriptor fd_;
    uint16_t port_ = 0;
};

}  // namespace kovax::sender::testing
