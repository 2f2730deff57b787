/*
 * A scripted POP3 server for tests. Each accepted connection runs Serve on the acceptor's thread,
 * which splits the input into CR LF commands and answers each through `hook` or Answer. Replies
 * are sent in pieces with optional pauses, and a reply can then close the connection or go silent.
 * The messages and uids persist across connections, guarded by mutex_ where the shown code takes
 * it. Deletions are kept per connection and applied only on QUIT after a login. Start pads missing
 * uids. Received and MostCommandsAtOnce expose what the client sent.
 */
#include "pop3/tests/fake_pop3_server.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kovax::pop3::testing {

namespace {

// The other reply fields keep their defaults: no pause and continue afterwards.
FakeReply Line(std::string text) { return FakeReply{{std::move(text)}}; }

// Number argument of a command such as "LIST 3"; 0 when missing.
size_t Argument(const std::string& command, size_t at) {
    size_t value = 0;
    for (size_t i = at; i < command.size() && command[i] >= '0' && command[i] <= '9'; ++i)
        value = value * 10 + size_t(command[i] - '0');
    return value;
}

}  // namespace

// Doubles a dot only after CR LF or at the start, so "a\r\n.b" becomes "a\r\n..b\r\n.\r\n". CR LF
// is added when missing, and an empty message gives just ".\r\n".
std::string Stuffed(const std::string& message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool lineStart = true;
    for (size_t i = 0; i < message.size(); ++i) {
        if (lineStart && message[i] == '.') out += '.';
        out += message[i];
        lineStart = message[i] == '\n' && i > 0 && message[i - 1] == '\r';
    }
    // For a one-byte output this compares that byte with "\r\n", which differs, so CR LF is still
    // appended.
    if (!out.empty() && out.compare(out.size() - std::min<size_t>(2, out.size()), 2, "\r\n") != 0)
        out += "\r\n";
    out += ".\r\n";
    return out;
}

FakePop3Server::FakePop3Server() : acceptor_("POP3") {}

FakePop3Server::~FakePop3Server() {
    // Serve uses the members: the thread ends before they go.
    acceptor_.Stop();
}

// With two messages and no uids this gives "uid-1" and "uid-2". nextUid_ becomes 3, so later
// Deliver calls do not repeat an id.
void FakePop3Server::Start() {
    while (uids.size() < messages.size()) uids.push_back("uid-" + std::to_string(uids.size() + 1));
    nextUid_ = messages.size() + 1;
    acceptor_.Start([this](int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Serve(fd);
    });
}

// Taken under the mutex; connections started afterwards size their deletion flags to include it.
void FakePop3Server::Deliver(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages.push_back(message);
    uids.push_back("uid-" + std::to_string(nextUid_++));
}

void FakePop3Server::Deliver(const std::string& message, const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages.push_back(message);
    uids.push_back(uid);
}

size_t FakePop3Server::MostCommandsAtOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostAtOnce_;
}

std::string FakePop3Server::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> FakePop3Server::Remaining() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages;
}

// Loops over partial sends until each piece is fully written. It sleeps `pause` between pieces but
// not before the first. MSG_NOSIGNAL turns a closed peer into a false return instead of a signal.
bool FakePop3Server::Send(int fd, const FakeReply& reply) {
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(reply.pause);
        const std::string& piece = reply.pieces[i];
        size_t done = 0;
        while (done < piece.size()) {
            const ssize_t n = ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
    }
    return true;
}

void FakePop3Server::Serve(int fd) {
    // Deletion marks belong to this connection only, sized to the mailbox as it stood when the
    // connection began.
    std::vector<bool> deleted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deleted.assign(messages.size(), false);
    }
    Session session;
    std::string buffer;
    // Waits for the client to close (or the server to stop) without answering.
    auto silence = [&] {
        for (;;) {
            // Polling the stop descriptor too lets the destructor end a connection that is blocked
            // waiting.
            pollfd fds[2] = {{fd, POLLIN, 0}, {acceptor_.StopFd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            char c[512];
            if (::recv(fd, c, sizeof c, 0) <= 0) return;
        }
    };
    // Returns whether to keep serving: false after a failed send, a reply that closes, or one that
    // goes silent.
    auto act = [&](const FakeReply& reply) {
        if (!Send(fd, reply)) return false;
        if (reply.then == FakeReply::Then::kClose) return false;
        if (reply.then == FakeReply::Then::kSilence) {
            silence();
            return false;
        }
        return true;
    };
    std::string joined;  // replies held back to leave together
    // Held-back replies go out as one piece. flush runs before each wait for input and before any
    // reply sent on its own, so pipelined commands get their answers together and in order.
    auto flush = [&] {
        const bool sent = joined.empty() || Send(fd, FakeReply{{joined}});
        joined.clear();
        return sent;
    };
    if (!act(greeting)) return;
    for (;;) {
        const size_t lf = buffer.find('\n');
        if (lf == std::string::npos) {
            if (!flush()) return;
            pollfd fds[2] = {{fd, POLLIN, 0}, {acceptor_.StopFd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, size_t(n));
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(chunk, size_t(n));
            // Counts the complete command lines buffered after a read. For example, USER and PASS
            // arriving in one segment record 2.
            mostAtOnce_ = std::max(mostAtOnce_, size_t(std::count(buffer.begin(), buffer.end(), '\n')));
            continue;
        }
        std::string command = buffer.substr(0, lf);
        buffer.erase(0, lf + 1);
        if (!command.empty() && command.back() == '\r') command.pop_back();
        bool quit = false;
        std::optional<FakeReply> reply;
        if (hook) reply = hook(command);
        // A hook returning nullopt leaves the command to the built-in answers.
        if (!reply) reply = Answer(command, deleted, quit, session);
        // Only replies that continue normally are held; QUIT and replies that close or go silent
        // are sent at once after the held ones.
        if (joinReplies && reply->then == FakeReply::Then::kContinue && !quit) {
            for (const std::string& piece : reply->pieces) joined += piece;
            continue;
        }
        if (!flush() || !act(*reply) || quit) return;
    }
}

FakeReply FakePop3Server::Answer(const std::string& command, std::vector<bool>& deleted, bool& quit,
                                 Session& session) {
    // Numbering is 1-based; a number of 0, one past the end, or one marked deleted yields null.
    auto message = [&](size_t n) -> const std::string* {
        if (n < 1 || n > messages.size() || deleted[n - 1]) return nullptr;
        return &messages[n - 1];
    };
    if (command.rfind("USER ", 0) == 0) {
        session.userGiven = command.substr(5) == user;
        return Line(session.userGiven ? "+OK\r\n" : "-ERR no such user\r\n");
    }
    if (command.rfind("PASS ", 0) == 0) {
        // PASS succeeds only after a matching USER on the same connection.
        session.loggedIn = session.userGiven && command.substr(5) == password;
        return Line(session.loggedIn ? "+OK logged in\r\n" : "-ERR wrong password\r\n");
    }
    // Without configured capabilities CAPA is not special; before login it gets "not logged in",
    // and after login "unknown command".
    if (command == "CAPA" && !capabilities.empty()) {
        std::string listing = "+OK\r\n";
        for (const std::string& capability : capabilities) listing += capability + "\r\n";
        return Line(listing + ".\r\n");
    }
    if (command != "QUIT" && !session.loggedIn) return Line("-ERR not logged in\r\n");
    if (command == "STAT") {
        size_t count = 0, bytes = 0;
        for (size_t i = 0; i < messages.size(); ++i)
            if (!deleted[i]) ++count, bytes += messages[i].size();
        return Line("+OK " + std::to_string(count) + " " + std::to_string(bytes) + "\r\n");
    }
    if (command.rfind("LIST ", 0) == 0) {
        const size_t n = Argument(command, 5);
        const std::string* m = message(n);
        if (!m) return Line("-ERR no such message\r\n");
        return Line("+OK " + std::to_string(n) + " " + std::to_string(m->size()) + "\r\n");
    }
    if (command.rfind("TOP ", 0) == 0) {
        const std::string* m = message(Argument(command, 4));
        if (!m) return Line("-ERR no such message\r\n");
        // Any line count in TOP is ignored. The reply holds the header through the blank line, or
        // the whole message when there is none.
        const size_t end = m->find("\r\n\r\n");
        const std::string header = end == std::string::npos ? *m : m->substr(0, end + 4);
        return Line("+OK\r\n" + Stuffed(header));
    }
    if (command.rfind("RETR ", 0) == 0) {
        const std::string* m = message(Argument(command, 5));
        if (!m) return Line("-ERR no such message\r\n");
        return Line("+OK " + std::to_string(m->size()) + " octets\r\n" + Stuffed(*m));
    }
    // Numbers stay the original positions, and deleted messages are skipped, so a listing after
    // "DELE 1" starts at 2.
    if (command == "UIDL" && offersUidl) {
        std::string listing = "+OK\r\n";
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < messages.size(); ++i)
            if (!deleted[i]) listing += std::to_string(i + 1) + " " + uids[i] + "\r\n";
        return Line(listing + ".\r\n");
    }
    if (command.rfind("DELE ", 0) == 0) {
        const size_t n = Argument(command, 5);
        if (!message(n)) return Line("-ERR no such message\r\n");
        // A second DELE of the same number fails, because message() then returns null.
        deleted[n - 1] = true;
        return Line("+OK deleted\r\n");
    }
    // Deletions take effect only after a login. Messages and uids are rebuilt together so they
    // stay aligned, and the next connection sees the survivors renumbered from 1.
    if (command == "QUIT") {
        quit = true;
        if (!session.loggedIn) return Line("+OK bye\r\n");
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> kept, keptUids;
        for (size_t i = 0; i < messages.size(); ++i)
            if (!deleted[i]) kept.push_back(messages[i]), keptUids.push_back(uids[i]);
        messages = std::move(kept);
        uids = std::move(keptUids);
        return Line("+OK bye\r\n");
    }
    return Line("-ERR unknown command\r\n");
}

}  // namespace kovax::pop3::testing
