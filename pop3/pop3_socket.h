#pragma once
// A TCP client stream whose every connect, send and receive waits a bounded time.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kovax::pop3 {

class Pop3Socket {
public:
    explicit Pop3Socket(std::chrono::milliseconds wait) : wait_(wait) {}
    ~Pop3Socket() { Close(); }
    Pop3Socket(const Pop3Socket&) = delete;
    Pop3Socket& operator=(const Pop3Socket&) = delete;

    // Connects to `host` (a numeric address is used as it is, a name is looked up)
    // at `port`, trying each address in turn. False with Failure() set otherwise.
    bool Connect(const std::string& host, uint16_t port);

    // Sends every byte. False when the stream is closed, fails or stays blocked
    // longer than the wait.
    bool Send(std::string_view bytes);

    // Receives up to `maximum` bytes: the count, 0 when the peer has closed the
    // stream, -1 on an error or when nothing arrived within the wait. After 0 or
    // -1 the stream is closed: a late reply must never be taken for the answer to
    // a later command.
    ssize_t Receive(char* buffer, size_t maximum);

    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // What went wrong last, for the library's failure text.
    const std::string& Failure() const { return failure_; }

private:
    bool WaitFor(short events, const char* what);
    bool Blocking();
    std::string TimedOut(const char* what) const;

    int fd_ = -1;
    std::chrono::milliseconds wait_;
    std::string failure_;
};

}  // namespace kovax::pop3
