#pragma once
// One request from decoding to response: decode into the parameter file, run
// the handler, then send its output file, redirect, or send the bridge's error
// page. Every per-request thing (parameters, files, window, result) lives in one
// call, so requests run on several threads at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/handler.h"
#include "bridge/request.h"
#include "platform/file_descriptor.h"

namespace kovax::bridge {

struct BridgeSettings {
    std::string tempDirectory;  // where the "VZ" parameter and output files go
    std::string uploadRoot;     // see DecodeOptions

    // TempDirectory() and DefaultUploadRoot().
    static BridgeSettings FromEnvironment();
};

// Body bytes written to the client at a time.
inline constexpr size_t kResponsePiece = 1000;

int MethodCodeOf(std::string_view method);

// Handles `request` with `handler`; returns KOVAX_STATUS_SUCCESS after a page, a
// redirect or a local URL, KOVAX_STATUS_ERROR after the error page. The
// parameter file and the output file are gone when it returns, whatever happened.
// Never throws.
uint32_t ProcessRequest(Request& request, const HandlerFunction& handler, const BridgeSettings& settings);

// The handler's output file for the parameter file at `parameterFile`.
std::string OutputFileOf(const std::string& parameterFile);

// A whole file the handler appended to its output, kept open instead of
// copied: its bytes belong where the output file had `at` bytes. Data files
// are replaced by renaming, so the open file keeps what the handler saw.
struct OutputReference {
    uint64_t at = 0;
    FileDescriptor file;
    uint64_t length = 0;
};
using OutputReferences = std::vector<OutputReference>;

// At most this many references per request; further files are copied.
inline constexpr size_t kMaxOutputReferences = 64;

// Runs `handler` over the parameter file at `parameterFile` holding `count`
// parameters, its output going to a new file at OutputFileOf(parameterFile),
// which the caller sends and removes. With `references`, appended files are
// referred to there instead of copied; `uploads` are what GetUpload finds.
// Returns the result code; kResultFailed
// when the handler could not be called, threw, or its output could not be
// completely written.
// A file the request uploaded: its part's name and its stored path.
struct Upload {
    std::string name;
    std::string path;
};

int RunHandler(const std::string& parameterFile, uint32_t count, Request& request, int methodCode,
               int32_t& headerLength, const HandlerFunction& handler, OutputReferences* references = nullptr,
               std::vector<Upload> uploads = {});

// The error page's HTML for `error`.
std::string ErrorPage(std::string_view error);

}  // namespace kovax::bridge
