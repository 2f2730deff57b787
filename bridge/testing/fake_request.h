#pragma once
// Test support: a request with a scripted body and a record of everything the
// bridge sent back.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridge/request.h"

namespace kovax::bridge::testing {

class FakeRequest : public Request {
public:
    FakeRequest() = default;
    static FakeRequest Get(std::string query) {
        FakeRequest request;
        request.method = "GET";
        request.query = std::move(query);
        return request;
    }
    // A POST whose first `available` body bytes arrived with the request and
    // whose rest ReadClient hands out at most `piece` bytes at a time.
    static FakeRequest Post(std::string body, size_t available = 0,
                            size_t piece = std::numeric_limits<size_t>::max()) {
        FakeRequest request;
        request.method = "POST";
        request.declaredLength = static_cast<uint32_t>(body.size());
        request.available = std::min(available, body.size());
        request.readPiece = piece;
        request.body = std::move(body);
        return request;
    }

    // Scripted input.
    std::string method = "GET";
    std::string query;
    std::string remoteUser;
    std::string body;
    uint32_t declaredLength = 0;
    size_t available = 0;
    size_t readPiece = std::numeric_limits<size_t>::max();
    // Whether SendFile takes files, as a host that sends them itself does.
    bool takeFiles = false;

    // What the bridge did.
    uint32_t statusCode = 0;
    std::string statusText;
    std::string headers;
    int headerCalls = 0;
    std::string written;
    std::string redirect;
    std::string localUrl;
    std::vector<uint32_t> readAsked;
    int filesTaken = 0;

    std::string_view Method() const override { return method; }
    std::string_view QueryString() const override { return query; }
    std::string_view RemoteUser() const override { return remoteUser; }
    uint32_t TotalBytes() const override { return declaredLength; }
    std::string_view Available() const override { return std::string_view(body).substr(0, available); }

    uint32_t ReadClient(void* buffer, uint32_t size) override {
        readAsked.push_back(size);
        const size_t from = std::min(body.size(), available + readDone_);
        const size_t n = std::min({size_t(size), readPiece, body.size() - from});
        std::memcpy(buffer, body.data() + from, n);
        readDone_ += n;
        return static_cast<uint32_t>(n);
    }
    bool WriteClient(const void* data, uint32_t size) override {
        written.append(static_cast<const char*>(data), size);
        return true;
    }
    void SetStatusCode(uint32_t code) override { statusCode = code; }
    bool SendResponseHeader(std::string_view status, std::string_view block) override {
        ++headerCalls;
        statusText = status;
        headers = block;
        return true;
    }
    bool SendRedirect(std::string_view url) override {
        redirect = url;
        return true;
    }
    bool SendUrl(std::string_view url) override {
        localUrl = url;
        return true;
    }
    // The file's bytes are read at once, as the caller may remove it after.
    bool SendFile(int fd, uint64_t offset, uint64_t length) override {
        if (!takeFiles) return false;
        std::string bytes(length, '\0');
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
            if (n <= 0) return false;
            done += size_t(n);
        }
        written += bytes;
        ++filesTaken;
        return true;
    }

private:
    size_t readDone_ = 0;  // bytes handed out by ReadClient, after the available ones
};

}  // namespace kovax::bridge::testing
