#pragma once
// One line per request: time, client address, user, method, path without its
// query string, status, body bytes, milliseconds. Never a query string, a body
// or a cookie: they can hold passwords.
#include <cstdint>
#include <string>
#include <string_view>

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

class AccessLog {
public:
    // To the file at `path` (appended, created 0640), or standard error when
    // empty. False when the file cannot be opened.
    bool Open(const std::string& path);
    ~AccessLog();

    void Write(const AccessRecord& record);

    // The line for `record` (with its newline).
    static std::string Format(const AccessRecord& record, int64_t unixMillis);

private:
    int fd_ = 2;
    bool owned_ = false;
};

}  // namespace kovax::server
