#include "bridge/bridge.h"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bridge/extension_abi.h"
#include "bridge/header_block.h"
#include "bridge/parameter_file.h"
#include "bridge/request_decoder.h"
#include "common/config.h"
#include "common/user_tree.h"
#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/text_writer.h"

namespace kovax::bridge {

namespace {

constexpr std::string_view kStatusOk = "200 Ok";
constexpr std::string_view kStatusForbidden = "403 Forbidden";
constexpr std::string_view kHtmlHeader = "Content-Type: text/html\r\n\r\n";
constexpr std::string_view kStatusPostOnly = "405 Method Not Allowed";
constexpr std::string_view kPostOnlyHeader = "Allow: POST\r\nContent-Type: text/html\r\n\r\n";
constexpr std::string_view kStatusTooLarge = "413 Content Too Large";
constexpr size_t kOutputBufferSize = 64 * 1024;

class RequestContext : public HandlerContext {
public:
    RequestContext(Request& request, int methodCode, OutputReferences* references, std::vector<Upload> uploads)
        : request_(request), methodCode_(methodCode), references_(references), uploads_(std::move(uploads)) {}

    int MethodCode() const override { return methodCode_; }
    std::string_view RemoteUser() const override { return request_.RemoteUser(); }
    std::string GetParam(std::string_view name) override { return window_.Get(name); }
    std::string GetUpload(std::string_view name) override {
        for (const Upload& upload : uploads_) {
            if (upload.name == name) return upload.path;
        }
        return {};
    }
    std::vector<std::string> GetParams(std::string_view name) override {
        std::vector<std::string> values = window_.GetAll(name);
        // An upload's parameter holds its stored path; it is no typed value.
        std::erase_if(values, [&](const std::string& value) {
            return std::any_of(uploads_.begin(), uploads_.end(),
                               [&](const Upload& upload) { return upload.name == name && upload.path == value; });
        });
        return values;
    }
    std::vector<std::string> GetUploads(std::string_view name) override {
        std::vector<std::string> paths;
        for (const Upload& upload : uploads_) {
            if (upload.name == name) paths.push_back(upload.path);
        }
        return paths;
    }

    void WriteText(const char* text) override {
        if (text == nullptr) return;
        const size_t length = ::strnlen(text, kMaxWriteText);
        if (length < kMaxWriteText) output_.WriteRaw(std::string_view(text, length));
    }

    bool WriteFileToOutput(const std::string& path) override {
        // Opened for writing too: a file that cannot be written counts as missing.
        FileDescriptor in(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!in.Valid()) return false;
        struct stat st {};
        if (references_ != nullptr && references_->size() < kMaxOutputReferences && ::fstat(in.Get(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            if (st.st_size == 0) return true;
            if (!output_.Flush()) return false;
            const off_t at = ::lseek(output_.Descriptor(), 0, SEEK_CUR);
            if (at < 0) return false;
            references_->push_back({uint64_t(at), std::move(in), uint64_t(st.st_size)});
            return true;
        }
        return output_.AppendFile(in.Get());
    }

    bool DiscardOutput() override {
        if (references_ != nullptr) references_->clear();
        return output_.Truncate();
    }

    void SetResult(int code) override {
        result_ = code == kResultSend || code == kResultRedirect || code == kResultParameterError ||
                          code == kResultPostOnly
                      ? code
                      : kResultFailed;
    }

    ParameterWindow& Window() { return window_; }
    // The handler's output file: a new file, never written through a link
    // planted there. Never an existing file truncated either: the file system
    // would then flush it to disk at close, for a file that lives a moment.
    bool OpenOutput(const std::string& path) {
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        output_.Adopt(fd);
        return true;
    }
    // False when any write since OpenOutput failed.
    bool CloseOutput() { return output_.Close(); }
    int Result() const { return result_; }

private:
    Request& request_;
    const int methodCode_;
    OutputReferences* const references_;
    const std::vector<Upload> uploads_;
    ParameterWindow window_;
    TextWriter output_;
    int result_ = kResultFailed;
};

// The parameter file (later the output file) and its copy, removed on every
// path out of a request.
class TemporaryFiles {
public:
    explicit TemporaryFiles(std::string path) : path_(std::move(path)) {}
    ~TemporaryFiles() { Remove(); }
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;

    const std::string& Path() const { return path_; }
    std::string OutputPath() const { return path_.empty() ? path_ : OutputFileOf(path_); }
    // The output goes first: while the parameter file exists, no other request
    // can be given its name, so the output's name is ours alone.
    void Remove() {
        if (path_.empty()) return;
        ::unlink((path_ + "1").c_str());
        ::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

uint32_t SendErrorPage(Request& request, std::string_view error, uint32_t status = 200) {
    const std::string page = ErrorPage(error);
    request.SetStatusCode(status);
    switch (status) {
    case 405: request.SendResponseHeader(kStatusPostOnly, kPostOnlyHeader); break;
    case 413: request.SendResponseHeader(kStatusTooLarge, kHtmlHeader); break;
    default: request.SendResponseHeader(kStatusOk, kHtmlHeader); break;
    }
    request.WriteClient(page.data(), static_cast<uint32_t>(page.size()));
    return KOVAX_STATUS_ERROR;
}

// The handler's output as the client gets it: the output file's bytes with
// the files it refers to in their places, read from the start.
class Output {
public:
    // False when the output file cannot be opened.
    bool Open(const std::string& path, const OutputReferences& references) {
        file_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file_.Valid()) return false;
        struct stat st {};
        const uint64_t size = ::fstat(file_.Get(), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
        uint64_t done = 0;
        for (const OutputReference& reference : references) {
            const uint64_t at = std::min(reference.at, size);
            Add(file_.Get(), done, at - std::min(at, done));
            done = std::max(done, at);
            Add(reference.file.Get(), 0, reference.length);
        }
        Add(file_.Get(), done, size - std::min(size, done));
        return true;
    }
    // An open file from its current offset.
    bool Adopt(FileDescriptor file) {
        file_ = std::move(file);
        struct stat st {};
        const off_t at = ::lseek(file_.Get(), 0, SEEK_CUR);
        if (at < 0 || ::fstat(file_.Get(), &st) != 0) return false;
        Add(file_.Get(), uint64_t(at), st.st_size > at ? uint64_t(st.st_size - at) : 0);
        return true;
    }

    // Reads up to `size` bytes; fewer only at the end. -1 on a read error.
    ssize_t Read(char* buffer, size_t size) {
        size_t done = 0;
        while (done < size && next_ < parts_.size()) {
            Part& part = parts_[next_];
            const size_t want = size_t(std::min<uint64_t>(part.length, size - done));
            const ssize_t n = ::pread(part.fd, buffer + done, want, off_t(part.offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            // A file that ended early ends its part.
            if (n == 0) part.length = 0;
            part.offset += uint64_t(n);
            part.length -= uint64_t(n);
            done += size_t(n);
            if (part.length == 0) ++next_;
        }
        return ssize_t(done);
    }

    // The rest to the client: handed to the host file by file when it takes
    // them, else written in pieces of kResponsePiece.
    void SendRest(Request& request) {
        while (next_ < parts_.size() && request.SendFile(parts_[next_].fd, parts_[next_].offset, parts_[next_].length)) {
            ++next_;
        }
        // Read in large blocks, as one read per piece costs more than the piece.
        std::vector<char> block(kOutputBufferSize);
        for (;;) {
            const ssize_t n = Read(block.data(), block.size());
            for (size_t at = 0; n > 0 && at < size_t(n); at += kResponsePiece) {
                const size_t length = std::min(kResponsePiece, size_t(n) - at);
                if (!request.WriteClient(block.data() + at, static_cast<uint32_t>(length))) return;
            }
            if (n < ssize_t(block.size())) return;
        }
    }

private:
    struct Part {
        int fd;
        uint64_t offset;
        uint64_t length;
    };
    void Add(int fd, uint64_t offset, uint64_t length) {
        if (length > 0) parts_.push_back({fd, offset, length});
    }

    FileDescriptor file_;
    std::vector<Part> parts_;
    size_t next_ = 0;
};

// The first headerLength bytes are the header block, the rest the body.
bool SendOutputFile(Request& request, const std::string& path, const OutputReferences& references,
                    int32_t headerLength) {
    Output output;
    if (!output.Open(path, references)) return false;
    // A header length beyond the output, or negative, never reads past what is there.
    std::string header(headerLength > 0 ? size_t(headerLength) : 0, '\0');
    const ssize_t got = output.Read(header.data(), header.size());
    header.resize(got > 0 ? size_t(got) : 0);
    header.resize(::strnlen(header.data(), header.size()));
    request.SetStatusCode(200);
    request.SendResponseHeader(kStatusOk, header);
    output.SendRest(request);
    return true;
}

// The whole output as one text (up to its first NUL).
bool ReadRedirectTarget(const std::string& path, const OutputReferences& references, std::string& target) {
    Output output;
    if (!output.Open(path, references)) return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = output.Read(buffer, sizeof buffer);
        if (n > 0) target.append(buffer, size_t(n));
        if (n < ssize_t(sizeof buffer)) break;
    }
    target.resize(::strnlen(target.data(), target.size()));
    return true;
}

// A redirect target becomes a response header: control characters (CR LF
// above all) would let it add headers of its own; a URL has no tab either.
bool IsSafeRedirectTarget(std::string_view text) {
    return IsSafeFieldValue(text) && text.find('\t') == std::string_view::npos;
}

// A request's uploads are its own temporary files: gone when it ends, also
// when it failed half-way, so no upload outlives the handler that got it.
class UploadDirectory {
public:
    ~UploadDirectory() {
        if (path.empty()) return;
        // Two uploads of one name sit in numbered directories of their own.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The decoded parameters, straight into the parameter file; on the way it
// notes the uploads and whether every "USER", as the handler would read it
// (converted), names the user the host authenticated. With none
// authenticated, no "USER" is accepted at all.
class ParameterCollector : public ParameterSink {
public:
    ParameterCollector(const std::string& spillDirectory, std::string_view remoteUser)
        : writer_(spillDirectory), remoteUser_(remoteUser) {}

    bool Add(Parameter& parameter) override {
        if (!writer_.Add(parameter)) return false;
        if (StoredName(parameter.name) == "USER" &&
            (remoteUser_.empty() || HexName(parameter.value) != HexName(remoteUser_))) {
            userMatches_ = false;
        }
        if (parameter.upload) uploads_.push_back({std::move(parameter.name), std::move(parameter.value)});
        return true;
    }

    ParameterFileWriter& Writer() { return writer_; }
    bool UserMatches() const { return userMatches_; }
    std::vector<Upload> TakeUploads() { return std::move(uploads_); }

private:
    ParameterFileWriter writer_;
    const std::string remoteUser_;
    bool userMatches_ = true;
    std::vector<Upload> uploads_;
};

// The installation's failure page, as the handlers send it (a page sent); the
// bridge's own error page when there is none.
uint32_t SendUserRefusal(Request& request) {
    request.SetStatusCode(403);
    FileDescriptor in(::open(JoinPath(ReadConfig("PATH"), "failed.htm").c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        const std::string page = ErrorPage("UserError");
        request.SendResponseHeader(kStatusForbidden, kHtmlHeader);
        request.WriteClient(page.data(), static_cast<uint32_t>(page.size()));
        return KOVAX_STATUS_ERROR;
    }
    request.SendResponseHeader(kStatusForbidden, kHtmlHeader);
    Output output;
    if (output.Adopt(std::move(in))) output.SendRest(request);
    return KOVAX_STATUS_SUCCESS;
}

uint32_t Process(Request& request, const HandlerFunction& handler, const BridgeSettings& settings) {
    const int methodCode = MethodCodeOf(request.Method());
    UploadDirectory uploads;
    ParameterCollector collected(settings.tempDirectory, request.RemoteUser());
    switch (DecodeRequestTo(request, DecodeOptions{settings.uploadRoot}, collected, &uploads.path)) {
    case DecodeResult::kDecoded: break;
    case DecodeResult::kTooManyParameters: return SendErrorPage(request, "TooManyParameters", 413);
    case DecodeResult::kFailed:
        if (collected.Writer().Failed()) return SendErrorPage(request, "TempWriteError");
        return SendErrorPage(request, "KeyCreateError");
    }
    const uint32_t count = collected.Writer().Count();
    if (count == 0) return SendErrorPage(request, "KeyCreateError");
    std::string parameterPath;
    const int parameterFd = OpenUniqueFile(settings.tempDirectory, "VZ", parameterPath);
    TemporaryFiles files(parameterPath);
    if (files.Path().empty()) return SendErrorPage(request, "TempOenError");
    // Written through the descriptor that created it: reopening it truncated
    // would make the file system flush it to disk when it is closed.
    const bool written = collected.Writer().Finish(parameterFd);
    const bool userMatches = collected.UserMatches();
    std::vector<Upload> uploaded = collected.TakeUploads();
    if (!written) {
        files.Remove();
        return SendErrorPage(request, "TempWriteError");
    }
    if (!userMatches) {
        files.Remove();
        return SendUserRefusal(request);
    }

    int32_t headerLength = 0;
    OutputReferences references;
    const int result =
        RunHandler(files.Path(), count, request, methodCode, headerLength, handler, &references, std::move(uploaded));
    switch (result) {
    case kResultSend:
        if (!SendOutputFile(request, files.OutputPath(), references, headerLength)) {
            files.Remove();
            return SendErrorPage(request, "DllReturnError");
        }
        return KOVAX_STATUS_SUCCESS;
    case kResultRedirect: {
        std::string target;
        const bool read = ReadRedirectTarget(files.OutputPath(), references, target);
        files.Remove();
        if (!read || !IsSafeRedirectTarget(target)) return SendErrorPage(request, "DllReturnError");
        if (target.starts_with('/')) {
            request.SendUrl(target);
        } else {
            request.SendRedirect(target);
        }
        return KOVAX_STATUS_SUCCESS;
    }
    case kResultFailed:
        files.Remove();
        return SendErrorPage(request, "DllFuncError");
    case kResultPostOnly:
        files.Remove();
        return SendErrorPage(request, "PostOnly", 405);
    default:
        files.Remove();
        return SendErrorPage(request, "DllFuncParameterError");
    }
}

}  // namespace

BridgeSettings BridgeSettings::FromEnvironment() { return {TempDirectory(), DefaultUploadRoot()}; }

int MethodCodeOf(std::string_view method) {
    if (method == "POST" || method == "post") return kMethodPost;
    if (method == "GET" || method == "get") return kMethodGet;
    return kMethodOther;
}

std::string ErrorPage(std::string_view error) {
    std::string page = "<HTML><BODY>";
    page += "<center><HEAD><TITLE>V_BRIDGE</TITLE></HEAD><P></P><P></P><P>";
    page += "<H1>SERVER ERROR!!!</P><P>";
    page += error;
    page += "</H1></P></center></BODY></HTML>";
    return page;
}

std::string OutputFileOf(const std::string& parameterFile) { return parameterFile + "1"; }

int RunHandler(const std::string& parameterFile, uint32_t count, Request& request, int methodCode,
               int32_t& headerLength, const HandlerFunction& handler, OutputReferences* references,
               std::vector<Upload> uploads) {
    if (parameterFile.empty() || !handler) return kResultFailed;
    RequestContext context(request, methodCode, references, std::move(uploads));
    int result = kResultFailed;
    if (context.Window().Open(parameterFile, count) && context.OpenOutput(OutputFileOf(parameterFile))) {
        try {
            handler(context, headerLength);
            result = context.Result();
        } catch (...) {
            // A throwing handler has failed, whatever result it set before.
        }
        // An output that did not reach the file completely is no answer.
        if (!context.CloseOutput()) result = kResultFailed;
    }
    context.Window().Close();
    return result;
}

uint32_t ProcessRequest(Request& request, const HandlerFunction& handler, const BridgeSettings& settings) {
    try {
        return Process(request, handler, settings);
    } catch (...) {
        // The temporary files went with the stack; nothing more can be sent.
        return KOVAX_STATUS_ERROR;
    }
}

}  // namespace kovax::bridge
