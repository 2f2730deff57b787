#include "server/access_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kovax::server {

namespace {

// Bytes a reader of the log could mistake for structure are written as \xHH.
void AppendEscaped(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += '-';
        return;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '\\' || c == '"') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
}

}  // namespace

bool AccessLog::Open(const std::string& path) {
    if (path.empty()) return true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    fd_ = fd;
    owned_ = true;
    return true;
}

AccessLog::~AccessLog() {
    if (owned_) ::close(fd_);
}

std::string AccessLog::Format(const AccessRecord& record, int64_t unixMillis) {
    const std::time_t seconds = unixMillis / 1000;
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char time[40];
    std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(unixMillis % 1000));
    std::string line = time;
    line += ' ';
    AppendEscaped(line, record.client);
    line += ' ';
    AppendEscaped(line, record.user);
    line += ' ';
    AppendEscaped(line, record.method);
    line += ' ';
    AppendEscaped(line, record.target.substr(0, record.target.find('?')));
    line += ' ' + std::to_string(record.status) + ' ' + std::to_string(record.bytes) + ' ' +
            std::to_string(record.milliseconds) + '\n';
    return line;
}

void AccessLog::Write(const AccessRecord& record) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string line = Format(record, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // One write per line, so lines of several threads never interleave.
    [[maybe_unused]] const ssize_t n = ::write(fd_, line.data(), line.size());
}

}  // namespace kovax::server
