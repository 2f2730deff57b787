// The lower bound of the POP3 benchmark: log in, RETR every message and write
// each reply's bytes unchanged to a file of its own, nothing else (no status
// check, no unstuffing, no naming). Durability only when asked: --fsync flushes
// every file as it is closed, --sync-end flushes the file system once at the end.
//   raw_retr HOST PORT USER PASSWORD DIR [--fsync | --sync-end]
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int fd = -1;
char buffer[1 << 16];

void Die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void Send(const std::string& s) {
    if (::send(fd, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) Die("send");
}

std::string Line() {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') return line;
    }
    Die("recv");
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DIR [--fsync]\n", argv[0]);
        return 2;
    }
    const bool durable = argc > 6 && std::strcmp(argv[6], "--fsync") == 0;
    const bool syncEnd = argc > 6 && std::strcmp(argv[6], "--sync-end") == 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) Die("address");
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    Line();
    Send(std::string("USER ") + argv[3] + "\r\n");
    Line();
    Send(std::string("PASS ") + argv[4] + "\r\n");
    Line();
    Send("STAT\r\n");
    const int count = std::atoi(Line().c_str() + 4);
    for (int n = 1; n <= count; ++n) {
        Send("RETR " + std::to_string(n) + "\r\n");
        const std::string path = std::string(argv[5]) + "/" + std::to_string(n);
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) Die("open");
        char tail[5] = {};  // last five bytes seen, for the terminator
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) Die("recv");
            if (::write(out, buffer, static_cast<size_t>(got)) != got) Die("write");
            if (got >= 5) {
                std::memcpy(tail, buffer + got - 5, 5);
            } else {
                std::memmove(tail, tail + got, static_cast<size_t>(5 - got));
                std::memcpy(tail + 5 - got, buffer, static_cast<size_t>(got));
            }
            if (std::memcmp(tail, "\r\n.\r\n", 5) == 0) break;
        }
        if (durable && ::fsync(out) != 0) Die("fsync");
        ::close(out);
    }
    if (syncEnd) {
        const int dir = ::open(argv[5], O_RDONLY | O_DIRECTORY);
        if (dir < 0 || ::syncfs(dir) != 0) Die("syncfs");
        ::close(dir);
    }
    Send("QUIT\r\n");
    Line();
    std::printf("%d\n", count);
    return 0;
}
