#pragma once
// One line per request: time, client address, user, method, path without its
// query string, status, body bytes, milliseconds. Never a query string, a body
// or a cookie: they can hold passwords.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kovax::server {

struct AccessRecord {
    std::string_view client;
    std::string_view user;    // empty when none
    std::string_view method;
    std::string_view target;  // as sent; cut at "?" here
    unsigned status = 0;
    uint64_t bytes = 0;
    int64_t milliseconds = 0;
};

// Lines are gathered and written a moment later in one write, so a busy
// server does not pay a system call per request; Flush and the destructor
// write out what is left, so a server that stops in order loses no line.
class AccessLog {
public:
    AccessLog() = default;
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;
    // To the file at `path` (appended, created 0640), or standard error when
    // empty. False when the file cannot be opened.
    bool Open(const std::string& path);
    ~AccessLog();

    void Write(const AccessRecord& record);
    // Writes out every line written so far.
    void Flush();

    // The line for `record` (with its newline).
    static std::string Format(const AccessRecord& record, int64_t unixMillis);

private:
    void WriteOut(std::unique_lock<std::mutex>& lock);
    void Writer();

    int fd_ = 2;
    bool owned_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace kovax::server
