// The lower bound of the POP3 benchmark: log in, RETR every message and write
// each reply's bytes unchanged to a file of its own, nothing else (no status
// check, no unstuffing, no naming). Durability only when asked: --fsync flushes
// every file as it is closed, --sync-end flushes the file system once at the end.
// --all-commands also sends what Fennick's retrieval rules ask per message
// (TOP n 0 before, LIST n before, DELE n after each RETR), answers unread.
//   raw_retr HOST PORT USER PASSWORD DIR [--fsync] [--sync-end] [--all-commands]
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

std::string input;  // received, not yet used

void Receive() {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) Die("recv");
    input.append(buffer, static_cast<size_t>(got));
}

std::string Line() {
    size_t lf;
    while ((lf = input.find('\n')) == std::string::npos) Receive();
    std::string line = input.substr(0, lf + 1);
    input.erase(0, lf + 1);
    return line;
}

// Writes the reply up to and including its terminating line to `out`.
void Reply(int out) {
    for (;;) {
        const size_t end = input.find("\r\n.\r\n");
        const size_t take = end != std::string::npos ? end + 5 : (input.size() > 4 ? input.size() - 4 : 0);
        if (take > 0 && ::write(out, input.data(), take) != static_cast<ssize_t>(take)) Die("write");
        input.erase(0, take);
        if (end != std::string::npos) return;
        Receive();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DIR [--fsync] [--sync-end] [--all-commands]\n",
                     argv[0]);
        return 2;
    }
    bool durable = false, syncEnd = false, allCommands = false;
    for (int i = 6; i < argc; ++i) {
        durable |= std::strcmp(argv[i], "--fsync") == 0;
        syncEnd |= std::strcmp(argv[i], "--sync-end") == 0;
        allCommands |= std::strcmp(argv[i], "--all-commands") == 0;
    }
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
        if (allCommands) {
            Send("TOP " + std::to_string(n) + " 0\r\n");
            std::string line;
            do line = Line(); while (line != ".\r\n");  // the header is not kept
            Send("LIST " + std::to_string(n) + "\r\n");
            Line();
        }
        Send("RETR " + std::to_string(n) + "\r\n");
        const std::string path = std::string(argv[5]) + "/" + std::to_string(n);
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) Die("open");
        Reply(out);
        if (durable && ::fsync(out) != 0) Die("fsync");
        ::close(out);
        if (allCommands) {
            Send("DELE " + std::to_string(n) + "\r\n");
            Line();
        }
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
