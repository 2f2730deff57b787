#include "sender/tests/fake_smtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kovax::sender::testing {

FakeSmtpServer::FakeSmtpServer() {
    WatchDescriptor(listener_.Fd(), POLLIN, [this](short) { Accept(); });
}

FakeSmtpServer::~FakeSmtpServer() {
    UnwatchDescriptor(listener_.Fd());
    Drop();
}

void FakeSmtpServer::Accept() {
    FileDescriptor fd(listener_.Accept());
    if (!fd.Valid() || fd_.Valid()) return;  // one client at a time
    fd_ = std::move(fd);
    ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
    buffer_.clear();
    inData_ = false;
    clientClosed_ = false;
    WatchDescriptor(fd_.Get(), POLLIN, [this](short) { Read(); });
    Act(greeting);
}

void FakeSmtpServer::Drop() {
    if (!fd_.Valid()) return;
    UnwatchDescriptor(fd_.Get());
    fd_.Reset();
}

void FakeSmtpServer::Read() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
        clientClosed_ = true;
        Drop();
        return;
    }
    if (n < 0) return;
    buffer_.append(chunk, size_t(n));
    for (;;) {
        if (inData_) {
            // The data ends with a line holding only a dot (RFC 5321 4.1.1.4).
            size_t end = 0;
            if (buffer_.rfind(".\r\n", 0) != 0) {
                const size_t at = buffer_.find("\r\n.\r\n", scanFrom_);
                if (at == std::string::npos) {
                    scanFrom_ = buffer_.size() < 4 ? 0 : buffer_.size() - 4;
                    return;
                }
                end = at + 2;
            }
            data_ = buffer_.substr(0, end);
            buffer_.erase(0, end + 3);
            scanFrom_ = 0;
            inData_ = false;
            std::optional<FakeReply> reply = hook ? hook(".") : std::nullopt;
            Act(reply ? *reply : FakeReply{{"250 2.0.0 queued\r\n"}});
            if (!fd_.Valid()) return;
            continue;
        }
        const size_t lf = buffer_.find("\r\n");
        if (lf == std::string::npos) return;
        const std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 2);
        commands_.push_back(line);
        std::optional<FakeReply> reply = hook ? hook(line) : std::nullopt;
        const FakeReply answer = reply ? *reply : Default(line);
        if (line == "DATA" && !answer.pieces.empty() && answer.pieces[0][0] == '3') inData_ = true;
        Act(answer);
        if (!fd_.Valid()) return;
    }
}

FakeReply FakeSmtpServer::Default(const std::string& line) {
    if (line == "DATA") return {{"354 go ahead\r\n"}};
    if (line == "QUIT") return {{"221 bye\r\n"}, true};
    return {{"250 ok\r\n"}};
}

void FakeSmtpServer::Act(const FakeReply& reply) { SendPieces(reply.pieces, 0, reply.close); }

void FakeSmtpServer::SendPieces(std::vector<std::string> pieces, size_t next, bool close) {
    if (!fd_.Valid()) return;
    if (next < pieces.size()) {
        const std::string& piece = pieces[next];
        (void)!::send(fd_.Get(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (next + 1 < pieces.size() || close) {
            // The rest goes after a pause, so the client reads it separately.
            timers_.push_back(std::make_unique<Timer>());
            timers_.back()->Start(std::chrono::milliseconds(5), [this, pieces, next, close] {
                SendPieces(pieces, next + 1, close);
            });
        }
        return;
    }
    if (close) Drop();
}

}  // namespace kovax::sender::testing
