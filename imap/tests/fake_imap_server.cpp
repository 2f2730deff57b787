/*
 * Plays the server side of an IMAP dialogue for tests, serving each accepted connection through
 * Serve on the acceptor's thread. Serve sends the greeting, splits the received bytes into lines
 * and hands each to Answer. Answer either lets the hook reply or runs a small command set over the
 * mailbox, and a false return from it ends the connection. The mailbox, the next UID and the
 * received bytes are shared with the test's own calls (Deliver, Renumber, MarkDeleted, Mailbox,
 * Received), so each access to them takes mutex_.
 */
#include "imap/tests/fake_imap_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kovax::imap::testing {

namespace {

// Whether `uid` is in an IMAP UID set ("1:3,7,9:*"); * is `highest`.
bool InSet(const std::string& set, uint32_t uid, uint32_t highest) {
    // Each comma-separated part is one UID or a range, and a reversed range such as 9:3 is
    // swapped. With highest 12, "9:*" covers 9 to 12.
    size_t at = 0;
    while (at <= set.size()) {
        const size_t end = std::min(set.find(',', at), set.size());
        const std::string part = set.substr(at, end - at);
        at = end + 1;
        const size_t colon = part.find(':');
        auto number = [&](const std::string& t) -> uint32_t { return t == "*" ? highest : uint32_t(std::stoul(t)); };
        uint32_t low = number(part.substr(0, colon));
        uint32_t high = colon == std::string::npos ? low : number(part.substr(colon + 1));
        if (low > high) std::swap(low, high);
        if (uid >= low && uid <= high) return true;
    }
    return false;
}

// Splits a command line at blanks and reads a quoted word with its backslash escapes removed: `a1
// LOGIN "us er" pw` gives a1, LOGIN, us er, pw.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == '"') {
            std::string word;
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\') ++at;
                word += line[at];
            }
            words.push_back(word);
            // Steps over the closing quote and the blank after it.
            at += 2;
            continue;
        }
        const size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Decodes base64, skipping any character outside the alphabet, '=' padding included. Each time 8
// bits have gathered, one byte is emitted, so "QQ==" becomes "A".
std::string Unbase64(const std::string& text) {
    static const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const size_t v = table.find(c);
        if (v == std::string::npos) continue;
        bits = bits << 6 | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xff);
        }
    }
    return out;
}

}  // namespace

FakeImapServer::FakeImapServer() : acceptor_("IMAP") {}

FakeImapServer::~FakeImapServer() {
    // Serve uses the members: the thread ends before they go.
    acceptor_.Stop();
}

void FakeImapServer::Start() {
    acceptor_.Start([this](int fd) { Serve(fd); });
}

void FakeImapServer::Deliver(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // UIDs are handed out in delivery order, each above the last.
    mailbox_.push_back(FakeMessage{nextUid_++, text, false});
}

void FakeImapServer::Renumber(uint32_t newValidity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives every message a new UID from 1 in mailbox order under a new UIDVALIDITY, the change a
    // client must notice.
    validity = newValidity;
    nextUid_ = 1;
    for (FakeMessage& m : mailbox_) m.uid = nextUid_++;
}

void FakeImapServer::MarkDeleted(uint32_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (FakeMessage& m : mailbox_)
        if (m.uid == uid) m.deleted = true;
}

std::vector<FakeMessage> FakeImapServer::Mailbox() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mailbox_;
}

std::string FakeImapServer::Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void FakeImapServer::SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. On any error the rest of
        // the bytes is dropped without notice.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

void FakeImapServer::Serve(int fd) {
    SendAll(fd, "* OK fake IMAP ready\r\n");
    std::string buffer;
    bool loggedIn = false, authenticating = false;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        pollfd stop{acceptor_.StopFd(), POLLIN, 0};
        pollfd both[2] = {p, stop};
        // Ends the connection after five seconds without input, or once the stop descriptor
        // becomes readable.
        if (::poll(both, 2, 5000) <= 0 || both[1].revents) return;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Every byte is kept as it arrived, before any line splitting, so tests can check
            // exactly what the client sent.
            received_.append(chunk, size_t(n));
        }
        buffer.append(chunk, size_t(n));
        // A partial line waits in buffer for the next recv; several complete lines in one chunk
        // are answered in order.
        for (size_t lf; (lf = buffer.find('\n')) != std::string::npos;) {
            std::string line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!Answer(fd, line, loggedIn, authenticating)) return;
        }
    }
}

bool FakeImapServer::Answer(int fd, const std::string& line, bool& loggedIn, bool& authenticating) {
    // The line after AUTHENTICATE's "+" is taken as a SASL PLAIN response, the base64 of NUL,
    // user, NUL, password. It is answered under the tag that AUTHENTICATE carried.
    if (authenticating) {
        authenticating = false;
        const std::string plain = Unbase64(line);
        loggedIn = plain == std::string(1, '\0') + user + std::string(1, '\0') + password;
        SendAll(fd, authTag_ + " " + (loggedIn ? std::string("OK Logged in") : loginRefusal) + "\r\n");
        return true;
    }
    // The hook sees every line except an AUTHENTICATE response. Any answer it gives is sent as it
    // is, in place of the built-in reply.
    if (hook)
        if (const std::optional<std::string> answer = hook(line)) {
            SendAll(fd, *answer);
            return true;
        }
    const std::vector<std::string> w = Words(line);
    // A line with fewer than two words gets no answer.
    if (w.size() < 2) return true;
    const std::string& tag = w[0];
    const std::string command = Upper(w[1]);
    auto ok = [&](const std::string& text) { SendAll(fd, tag + " OK " + text + "\r\n"); };
    std::string caps = "* CAPABILITY";
    for (const std::string& c : capabilities) caps += " " + c;
    if (command == "CAPABILITY") {
        SendAll(fd, caps + "\r\n");
        ok("done");
    } else if (command == "STARTTLS") {
        SendAll(fd, tag + " " + startTlsAnswer + "\r\n");
    } else if (command == "LOGIN") {
        // LOGIN needs exactly a user and a password, compared byte for byte as Words parsed them.
        loggedIn = w.size() == 4 && w[2] == user && w[3] == password;
        SendAll(fd, tag + " " + (loggedIn ? std::string("OK Logged in") : loginRefusal) + "\r\n");
    } else if (command == "AUTHENTICATE") {
        // With an initial response (AUTHENTICATE PLAIN <base64>) the answer comes at once. Without
        // one, the server asks with "+ " and waits for the next line.
        if (w.size() >= 4) {
            loggedIn = Unbase64(w[3]) == std::string(1, '\0') + user + std::string(1, '\0') + password;
            SendAll(fd, tag + " " + (loggedIn ? std::string("OK Logged in") : loginRefusal) + "\r\n");
        } else {
            authenticating = true;
            authTag_ = tag;
            SendAll(fd, "+ \r\n");
        }
    } else if (command == "LOGOUT") {
        SendAll(fd, "* BYE bye\r\n" + tag + " OK done\r\n");
        return false;
    } else if (!loggedIn) {
        SendAll(fd, tag + " BAD not logged in\r\n");
    } else if (command == "SELECT") {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reports the message count, UIDVALIDITY and UIDNEXT that the client uses to decide what
        // is new.
        SendAll(fd, "* " + std::to_string(mailbox_.size()) + " EXISTS\r\n* OK [UIDVALIDITY " +
                        std::to_string(validity) + "] UIDs valid\r\n* OK [UIDNEXT " + std::to_string(nextUid_) +
                        "] next\r\n" + tag + " OK [READ-WRITE] selected\r\n");
    } else if (command == "UID" && w.size() >= 4 && Upper(w[2]) == "FETCH") {
        // Works on a copy, so no lock is held while sending.
        std::vector<FakeMessage> box = Mailbox();
        const uint32_t highest = box.empty() ? 0 : box.back().uid;
        // Any mention of HEADER.FIELDS picks the header-only answer. That is a literal holding
        // just the Message-ID line and a blank line, or only the blank line when the message has
        // none.
        const bool headers = line.find("HEADER.FIELDS") != std::string::npos;
        for (size_t i = 0; i < box.size(); ++i) {
            const FakeMessage& m = box[i];
            if (!InSet(w[3], m.uid, highest)) continue;
            // Sequence numbers are mailbox positions counted from 1.
            std::string head = "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(m.uid) +
                               " RFC822.SIZE " + std::to_string(m.text.size());
            if (headers) {
                const size_t at = m.text.find("Message-ID:");
                const std::string field =
                    at == std::string::npos ? "\r\n" : m.text.substr(at, m.text.find("\r\n", at) + 2 - at) + "\r\n";
                SendAll(fd, head + " BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(field.size()) + "}\r\n" +
                                field + ")\r\n");
                continue;
            }
            head += " BODY[] {" + std::to_string(m.text.size()) + "}\r\n";
            // Sends only the first cutInside->second bytes of that message's literal, then ends
            // the connection. It is reset first, so a later fetch gets the whole message.
            if (cutInside && cutInside->first == m.uid) {
                SendAll(fd, head + m.text.substr(0, cutInside->second));
                cutInside.reset();
                return false;
            }
            SendAll(fd, head + m.text + ")\r\n");
        }
        ok("Fetch completed");
    } else if (command == "UID" && w.size() >= 4 && Upper(w[2]) == "STORE") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint32_t highest = mailbox_.empty() ? 0 : mailbox_.back().uid;
            for (FakeMessage& m : mailbox_)
                if (InSet(w[3], m.uid, highest)) m.deleted = true;
        }
        ok("Store completed");
    } else if (command == "UID" && w.size() >= 4 && Upper(w[2]) == "SEARCH") {
        std::string found = "* SEARCH";
        // UID SEARCH answers with the UIDs of deleted messages, whatever its criteria.
        for (const FakeMessage& m : Mailbox())
            if (m.deleted) found += " " + std::to_string(m.uid);
        SendAll(fd, found + "\r\n");
        ok("Search completed");
    } else if ((command == "UID" && w.size() >= 4 && Upper(w[2]) == "EXPUNGE") || command == "EXPUNGE") {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint32_t highest = mailbox_.empty() ? 0 : mailbox_.back().uid;
            // Walking from the end keeps each reported sequence number right, since a removal
            // shifts only later messages. Plain EXPUNGE removes every deleted message; UID EXPUNGE
            // removes only those in its set.
            for (size_t i = mailbox_.size(); i-- > 0;) {
                if (mailbox_[i].deleted && (command == "EXPUNGE" || InSet(w[3], mailbox_[i].uid, highest))) {
                    out += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
                    mailbox_.erase(mailbox_.begin() + long(i));
                }
            }
        }
        SendAll(fd, out);
        ok("Expunge completed");
    } else {
        SendAll(fd, tag + " BAD unknown command\r\n");
    }
    return true;
}

}  // namespace kovax::imap::testing
