// The two entry points of every extension, binding the host's request block to
// the bridge. Linked into each extension module (see kovax_add_extension).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "platform/export.h"

namespace kovax::bridge {
namespace {

// A null text from the host reads as empty, since building a string_view from a null pointer is
// undefined.
std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// Holds only a reference to the host's block, so it is valid only during the HttpExtensionProc
// call that passed it.
class BlockRequest : public Request {
public:
    explicit BlockRequest(KovaxRequestBlock& block) : block_(block) {}

    std::string_view Method() const override { return Text(block_.method); }
    std::string_view QueryString() const override { return Text(block_.queryString); }
    std::string_view RemoteUser() const override { return Text(block_.remoteUser); }
    uint32_t TotalBytes() const override { return block_.totalBytes; }
    std::string_view Available() const override {
        if (block_.data == nullptr) return {};
        return std::string_view(reinterpret_cast<const char*>(block_.data), block_.availableBytes);
    }

    uint32_t ReadClient(void* buffer, uint32_t size) override {
        // The callback reads the wanted size from got and overwrites it with the count read; min
        // keeps a larger reported count within the buffer. Zero, from a missing callback or a
        // failure, ends the body.
        uint32_t got = size;
        if (block_.readClient == nullptr || !block_.readClient(block_.connection, buffer, &got)) return 0;
        return std::min(got, size);
    }
    bool WriteClient(const void* data, uint32_t size) override {
        uint32_t written = size;
        // A partial write counts as failure: written must come back equal to size.
        return block_.writeClient != nullptr && block_.writeClient(block_.connection, data, &written) &&
               written == size;
    }
    void SetStatusCode(uint32_t code) override { block_.statusCode = code; }
    bool SendResponseHeader(std::string_view statusText, std::string_view headers) override {
        // The temporary strings give the C callbacks their NUL terminators and live until the full
        // expression ends, so the pointers stay valid through the call.
        return block_.sendResponseHeader != nullptr &&
               block_.sendResponseHeader(block_.connection, std::string(statusText).c_str(),
                                         std::string(headers).c_str());
    }
    bool SendRedirect(std::string_view url) override {
        return block_.sendRedirect != nullptr &&
               block_.sendRedirect(block_.connection, std::string(url).c_str());
    }
    bool SendUrl(std::string_view url) override {
        return block_.sendUrl != nullptr && block_.sendUrl(block_.connection, std::string(url).c_str());
    }
    bool SendFile(int fd, uint64_t offset, uint64_t length) override {
        // The field is read only when the host's block reaches past it; an older block or a null
        // callback gives false, so the caller writes the bytes itself.
        return block_.size >= offsetof(KovaxRequestBlock, sendFile) + sizeof block_.sendFile &&
               block_.sendFile != nullptr && block_.sendFile(block_.connection, fd, offset, length);
    }

private:
    KovaxRequestBlock& block_;
};

}  // namespace
}  // namespace kovax::bridge

extern "C" {

KOVAX_EXPORT int GetExtensionVersion(KovaxExtensionVersion* version) {
    if (version == nullptr) return 0;
    version->version = KOVAX_EXTENSION_VERSION(2, 0);
    // Zeroing first and copying at most size minus one bytes keeps the description NUL-terminated.
    std::memset(version->description, 0, sizeof version->description);
    std::strncpy(version->description, "KOVAX_1", sizeof version->description - 1);
    return 1;
}

KOVAX_EXPORT uint32_t HttpExtensionProc(KovaxRequestBlock* block) {
    // A host of the layout before sendFile is served without it; a block
    // smaller than that is not read.
    if (block == nullptr || block->size < KOVAX_REQUEST_BLOCK_BASE_SIZE) return KOVAX_STATUS_ERROR;
    // No exception may cross the C boundary into the host, and building the settings can throw, so
    // any exception becomes the error status.
    try {
        kovax::bridge::BlockRequest request(*block);
        return kovax::bridge::ProcessRequest(request, kovax::bridge::HandleRequest,
                                             kovax::bridge::BridgeSettings::FromEnvironment());
    } catch (...) {
        return KOVAX_STATUS_ERROR;
    }
}

}  // extern "C"
