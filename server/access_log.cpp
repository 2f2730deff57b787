#include "server/access_log.h"

#include <chrono>
#include <cerrno>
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

namespace {

// How long a line may wait for others to join it, and how much may gather
// before the writing thread itself writes it out.
constexpr auto kGatherTime = std::chrono::milliseconds(200);
constexpr size_t kGatherBytes = 64 * 1024;

}  // namespace

bool AccessLog::Open(const std::string& path) {
    if (!path.empty()) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0) return false;
        fd_ = fd;
        owned_ = true;
    }
    if (!writer_.joinable()) writer_ = std::thread([this] { Writer(); });
    return true;
}

AccessLog::~AccessLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    std::unique_lock lock(mutex_);
    WriteOut(lock);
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
    std::unique_lock lock(mutex_);
    const bool first = pending_.empty();
    pending_ += line;
    // Without the writing thread (never opened) or with a full buffer, the
    // line goes out now; memory stays bounded when the disk is slow.
    if (!writer_.joinable() || pending_.size() >= kGatherBytes) return WriteOut(lock);
    lock.unlock();
    if (first) wake_.notify_one();
}

void AccessLog::Flush() {
    std::unique_lock lock(mutex_);
    WriteOut(lock);
}

// Whole lines only, under the lock, so lines of several threads never interleave.
void AccessLog::WriteOut(std::unique_lock<std::mutex>&) {
    size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a log that cannot be written must not stop the server
        done += size_t(n);
    }
    pending_.clear();
}

void AccessLog::Writer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) break;
        wake_.wait_for(lock, kGatherTime, [this] { return stopping_; });
        WriteOut(lock);
    }
}

}  // namespace kovax::server
