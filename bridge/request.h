#pragma once
// One web request as the bridge sees it. The web host binds it to its own
// connection (see extension_abi.h); tests drive the bridge through a fake.
#include <cstdint>
#include <string_view>

namespace kovax::bridge {

class Request {
public:
    virtual ~Request() = default;

    // The method as sent ("GET", "post", ...).
    virtual std::string_view Method() const = 0;
    // The query string without "?"; it ends at its first NUL.
    virtual std::string_view QueryString() const = 0;
    // The user the host authenticated, empty when none.
    virtual std::string_view RemoteUser() const = 0;
    // The declared body length.
    virtual uint32_t TotalBytes() const = 0;
    // Body bytes already received before the extension was called.
    virtual std::string_view Available() const = 0;

    // Reads further body bytes into `buffer` (at most `size`). Returns the count
    // read; 0 on failure or when no more body comes.
    virtual uint32_t ReadClient(void* buffer, uint32_t size) = 0;
    // Writes body bytes synchronously. False when the client cannot be written.
    virtual bool WriteClient(const void* data, uint32_t size) = 0;
    virtual void SetStatusCode(uint32_t code) = 0;
    virtual bool SendResponseHeader(std::string_view statusText, std::string_view headers) = 0;
    virtual bool SendRedirect(std::string_view url) = 0;
    virtual bool SendUrl(std::string_view url) = 0;
    // Hands the host the rest of the body as `length` bytes of the open file
    // `fd` from `offset` (see extension_abi.h). False when the host does not
    // take it; the bytes must then be written.
    virtual bool SendFile(int /*fd*/, uint64_t /*offset*/, uint64_t /*length*/) { return false; }
};

}  // namespace kovax::bridge
