#pragma once
// Decoding of a web request's form data into an ordered list of named parameters:
// the query string of a GET request or the body of a POST request, URL-encoded or
// multipart with file uploads. One decoder serves both encodings without looking
// at the content type: the input turns multipart at the first name that ends at a
// line end or "&" instead of "=", and that first such name (in a multipart body,
// its boundary line) is the part boundary.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/request.h"

namespace kovax::bridge {

// Longest parameter (or part header) name; a longer one fails the request.
inline constexpr size_t kMaxParameterName = 255;
// Most parameters one request may carry: the largest form of the system (an
// address book's recipient list) sends a few per entry. More fail the request
// with DecodeResult::kTooManyParameters, before their values are read.
inline constexpr size_t kMaxParameters = 10000;
// Largest piece of the body asked of the connection at once.
inline constexpr uint32_t kBodyReadSize = 65536;
// Bytes of a part's header lines kept to find the uploaded file's name.
inline constexpr size_t kMaxPartHeaderCapture = 8192;

struct Parameter {
    std::string name;   // at most kMaxParameterName bytes
    std::string value;  // any bytes; for an upload, the path of the stored file
    bool upload = false;  // a file part this request uploaded (value is its stored path)
};

struct DecodeOptions {
    // Where uploads are stored: each request that uploads a file gets a new
    // directory of its own under it (created when missing; it must be a real
    // directory owned by this process's user).
    std::string uploadRoot;
};

// TempDirectory()/uploadtemp.
std::string DefaultUploadRoot();

enum class DecodeResult { kDecoded, kFailed, kTooManyParameters };

// Takes each parameter as soon as it is decoded, so no request is held whole.
class ParameterSink {
public:
    virtual ~ParameterSink() = default;
    // False stops the decoding as a failure.
    virtual bool Add(Parameter& parameter) = 0;
};

// Decodes `request` into `sink`, in request order, duplicates included; fails
// as DecodeRequest does, and with kTooManyParameters past kMaxParameters.
DecodeResult DecodeRequestTo(Request& request, const DecodeOptions& options, ParameterSink& sink,
                             std::string* uploadDirectory = nullptr);

// Decodes `request` into `parameters`, in request order, duplicates included.
// False when the request cannot be decoded: a method other than GET or POST (any
// case), a name of more than kMaxParameterName bytes, an upload file that cannot
// be created or written, more than kMaxParameters, or no memory. Input that ends early keeps the parameters
// completed so far. `uploadDirectory`, when given, receives the directory this
// request's uploads went to (empty when none), whether decoding succeeded or not.
bool DecodeRequest(Request& request, const DecodeOptions& options, std::vector<Parameter>& parameters,
                   std::string* uploadDirectory = nullptr);

// The name an upload is stored under, from the file name the sender gave: its
// last component (LastNameComponent, so Shift-JIS names stay whole). Empty when nothing
// usable remains: an empty name, ".", "..", or one holding control characters.
std::string UploadFileName(std::string_view senderName);

}  // namespace kovax::bridge
