#pragma once
// The contract between the bridge and an extension's request handler. The bridge
// decodes the request, then calls the handler once; the handler reads parameters
// by name and writes its whole response into the output file:
//  - a page: the header block first (lines ending CR LF, then an empty line),
//    its byte count stored in headerLength, then the body; SetResult(kResultSend);
//  - a redirect: only the target URL (a local one starts with "/");
//    SetResult(kResultRedirect);
//  - on failure: return without SetResult, and the bridge sends its error page.
// The bridge decides from the result code alone; the handler's return value is
// not looked at. An exception from the handler counts as a failure.
//
// The handler is only called when every "USER" parameter names the user the web
// host authenticated (compared as HexName); otherwise the bridge answers with
// the installation's failure page. Uploaded files are removed when the request
// ends: a handler that keeps one moves or copies it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::bridge {

// How the request came: exactly "POST"/"post", exactly "GET"/"get", or otherwise.
inline constexpr int kMethodOther = 0;
inline constexpr int kMethodPost = 1;
inline constexpr int kMethodGet = 2;

inline constexpr int kResultSend = 1;
inline constexpr int kResultRedirect = 2;
inline constexpr int kResultParameterError = 4;
// A command that changes something came by another method than POST: the
// bridge answers 405 with its error page.
inline constexpr int kResultPostOnly = 5;
inline constexpr int kResultFailed = 9999;

// WriteText looks this far for the end of its text.
inline constexpr size_t kMaxWriteText = 64000;

// What one request offers its handler. Valid only during the handler call.
class HandlerContext {
public:
    virtual ~HandlerContext() = default;

    // kMethodPost, kMethodGet or kMethodOther.
    virtual int MethodCode() const = 0;
    // The user the web host authenticated; empty when none.
    virtual std::string_view RemoteUser() const = 0;
    // The value (in Shift-JIS) of the first parameter named exactly `name`;
    // empty when there is none, which is how absence shows.
    virtual std::string GetParam(std::string_view name) = 0;
    // The stored path of the first file this request uploaded in a part named
    // exactly `name` (in the request's own upload directory); empty when none.
    // A plain parameter of that name is never taken for an upload.
    virtual std::string GetUpload(std::string_view name) = 0;
    // Every value of the parameters named exactly `name`, in request order
    // (a repeated field); uploads are not among them.
    virtual std::vector<std::string> GetParams(std::string_view name) = 0;
    // The stored paths of every file uploaded in parts named exactly `name`, in
    // request order; each its own file even when the browser gave two the same name.
    virtual std::vector<std::string> GetUploads(std::string_view name) = 0;
    // Appends `text` without its NUL; writes nothing when no NUL comes within
    // the first kMaxWriteText bytes.
    virtual void WriteText(const char* text) = 0;
    // Appends the whole file at `path`, which must be openable for reading and
    // writing. False when it cannot be opened or a read or write fails; what
    // was appended before the failure stays.
    virtual bool WriteFileToOutput(const std::string& path) = 0;
    // Drops everything written so far, so that a handler which fails half-way
    // through a page can answer with another one. False when the output could
    // not be emptied; the handler should then fail.
    virtual bool DiscardOutput() = 0;
    // Stores kResultSend, kResultRedirect, kResultParameterError or
    // kResultPostOnly; any other code as kResultFailed.
    virtual void SetResult(int code) = 0;
};

using HandlerFunction = std::function<int(HandlerContext& request, int32_t& headerLength)>;

// Each extension defines its handler under this name; the entry points call it.
int HandleRequest(HandlerContext& request, int32_t& headerLength);

}  // namespace kovax::bridge
