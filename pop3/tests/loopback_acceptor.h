#pragma once
// The listening half of the tests' scripted servers: listens on 127.0.0.1 at
// an ephemeral port and, once started, hands one connection after another to
// the server on its own thread until stopped.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace kovax::testing {

class LoopbackAcceptor {
public:
    // Throws when it cannot listen; `what` names the server in the message.
    explicit LoopbackAcceptor(const std::string& what);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    // `serve` gets each accepted connection; it is closed when `serve` returns.
    void Start(std::function<void(int fd)> serve);
    // Ends the serving thread; a connection being served ends when it next
    // waits, as it waits on StopFd() too. The owner stops before its own
    // members go, as `serve` uses them.
    void Stop();

    uint16_t Port() const { return port_; }
    // Readable once Stop() is called.
    int StopFd() const { return stopPipe_[0]; }

private:
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace kovax::testing
