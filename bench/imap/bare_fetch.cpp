// The lower bound of the IMAP and TLS benchmarks: the same commands as the
// fetch under test, the bytes of each message written to a file of its own,
// nothing else (no checks, no naming, no record), one flush of the file system
// at the end. TLS is OpenSSL with its defaults and one large read buffer.
//   bare_fetch imap HOST PORT USER PASSWORD DIR [--tls|--starttls] [--delete]
//       LOGIN, SELECT INBOX, UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[]);
//       with --delete also UID STORE 1:* +FLAGS.SILENT (\Deleted), UID EXPUNGE 1:*
//   bare_fetch pop3 HOST PORT USER PASSWORD DIR [--tls|--starttls]
//       USER, PASS, STAT, UIDL, then per message TOP n 0, LIST n, RETR n, DELE n,
//       pipelined 32 messages ahead, QUIT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

int fd = -1;
SSL* ssl = nullptr;
char buffer[1 << 16];
std::string input;

void Die(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

void Send(const std::string& s) {
    if (ssl ? SSL_write(ssl, s.data(), int(s.size())) != int(s.size())
            : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) != ssize_t(s.size()))
        Die("send");
}

void Receive() {
    const int got = ssl ? SSL_read(ssl, buffer, sizeof buffer) : int(::recv(fd, buffer, sizeof buffer, 0));
    if (got <= 0) Die("receive");
    input.append(buffer, size_t(got));
}

std::string Line() {
    size_t lf;
    while ((lf = input.find('\n')) == std::string::npos) Receive();
    std::string line = input.substr(0, lf + 1);
    input.erase(0, lf + 1);
    return line;
}

void StartTls() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const char* ca = std::getenv("KOVAX_CA_FILE");
    if (!ctx || !ca || SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) Die("TLS set-up");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_read_buffer_len(ctx, sizeof buffer);
    SSL_CTX_set_read_ahead(ctx, 1);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) Die("TLS handshake");
}

// Lines up to the one that begins with `tag`.
void Until(const std::string& tag) {
    while (Line().compare(0, tag.size(), tag) != 0) {}
}

int fileNumber = 0;
int NewFile(const std::string& dir) {
    const std::string path = dir + "/m" + std::to_string(++fileNumber);
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) Die("open");
    return out;
}

void Write(int out, const char* data, size_t size) {
    if (::write(out, data, size) != ssize_t(size)) Die("write");
}

void Imap(const std::string& user, const std::string& password, const std::string& dir, bool starttls,
          bool deleteOn) {
    Line();
    if (starttls) {
        Send("s STARTTLS\r\n");
        Until("s ");
        StartTls();
    }
    Send("l LOGIN \"" + user + "\" \"" + password + "\"\r\n");
    Until("l ");
    Send("x SELECT INBOX\r\n");
    Until("x ");
    Send("f UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[])\r\n");
    for (;;) {
        const std::string line = Line();
        if (line.compare(0, 2, "f ") == 0) break;
        const size_t open = line.rfind('{');
        if (open == std::string::npos || line.size() < 3 || line[line.size() - 3] != '}') continue;
        size_t left = std::strtoull(line.c_str() + open + 1, nullptr, 10);
        const int out = NewFile(dir);
        while (left > 0) {
            if (input.empty()) Receive();
            const size_t take = std::min(left, input.size());
            Write(out, input.data(), take);
            input.erase(0, take);
            left -= take;
        }
        ::close(out);
    }
    if (deleteOn) {
        Send("d UID STORE 1:* +FLAGS.SILENT (\\Deleted)\r\n");
        Until("d ");
        Send("e UID EXPUNGE 1:*\r\n");
        Until("e ");
    }
    Send("o LOGOUT\r\n");
    Until("o ");
}

// A multi-line reply through its terminating line; to `out` when not negative.
void MultiLine(int out) {
    for (;;) {
        const size_t end = input.find("\r\n.\r\n");
        const size_t take = end != std::string::npos ? end + 5 : (input.size() > 4 ? input.size() - 4 : 0);
        if (out >= 0 && take > 0) Write(out, input.data(), take);
        input.erase(0, take);
        if (end != std::string::npos) return;
        Receive();
    }
}

void Pop3(const std::string& user, const std::string& password, const std::string& dir, bool starttls) {
    Line();
    if (starttls) {
        Send("STLS\r\n");
        Line();
        StartTls();
    }
    Send("USER " + user + "\r\n");
    Line();
    Send("PASS " + password + "\r\n");
    Line();
    Send("STAT\r\n");
    const int count = std::atoi(Line().c_str() + 4);
    Send("UIDL\r\n");
    MultiLine(-1);
    // Commands of up to kAhead messages in flight, as a pipelining client keeps them.
    constexpr int kAhead = 32;
    auto commands = [](int n) {
        const std::string k = std::to_string(n);
        return "TOP " + k + " 0\r\nLIST " + k + "\r\nRETR " + k + "\r\nDELE " + k + "\r\n";
    };
    std::string first;
    for (int n = 1; n <= std::min(count, kAhead); ++n) first += commands(n);
    if (!first.empty()) Send(first);
    for (int n = 1; n <= count; ++n) {
        MultiLine(-1);
        Line();
        const int out = NewFile(dir);
        MultiLine(out);
        ::close(out);
        Line();
        if (n + kAhead <= count) Send(commands(n + kAhead));
    }
    Send("QUIT\r\n");
    Line();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: bare_fetch imap|pop3 HOST PORT USER PASSWORD DIR [--tls|--starttls] [--delete]\n");
        return 2;
    }
    bool tls = false, starttls = false, deleteOn = false;
    for (int i = 7; i < argc; ++i) {
        tls |= std::strcmp(argv[i], "--tls") == 0;
        starttls |= std::strcmp(argv[i], "--starttls") == 0;
        deleteOn |= std::strcmp(argv[i], "--delete") == 0;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::atoi(argv[3])));
    if (::inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1) Die("address");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    if (tls) StartTls();
    if (std::strcmp(argv[1], "imap") == 0) Imap(argv[4], argv[5], argv[6], starttls, deleteOn);
    else Pop3(argv[4], argv[5], argv[6], starttls);
    ::sync();
    return 0;
}
