#include "bridge/request_decoder.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "companions/velmasto/shift_jis_string.h"
#include "platform/ascii_text.h"
#include "platform/byte_sink.h"
#include "platform/directory.h"
#include "platform/file_name.h"
#include "platform/text_writer.h"

namespace kovax::bridge {

namespace {

// Line-end bytes held back in a part's content before all but the last two are
// known to be content; bounds memory for long runs of CR and LF.
constexpr size_t kMaxHeldLineEnds = 8192;

constexpr int kEnd = -1;

// The request's form data one byte at a time: the query string up to its NUL
// for GET, exactly the declared body length for POST (the bytes already received
// first, then the connection in pieces of at most kBodyReadSize).
class ByteSource {
public:
    static ByteSource ForQuery(std::string_view query) {
        ByteSource source;
        query = query.substr(0, query.find('\0'));
        source.pos_ = query.data();
        source.end_ = query.data() + query.size();
        return source;
    }

    static ByteSource ForBody(Request& request) {
        ByteSource source;
        const std::string_view available = request.Available();
        const uint32_t total = request.TotalBytes();
        const size_t first = std::min<size_t>(available.size(), total);
        source.request_ = &request;
        source.pos_ = available.data();
        source.end_ = available.data() + first;
        source.remaining_ = total - static_cast<uint32_t>(first);
        return source;
    }

    // Input bytes not read yet, at most.
    uint64_t Remaining() const { return uint64_t(end_ - pos_) + remaining_; }

    // The next byte as 0-255, or kEnd.
    int Next() {
        if (pos_ < end_) return static_cast<unsigned char>(*pos_++);
        return Refill();
    }

private:
    int Refill() {
        if (request_ == nullptr || remaining_ == 0) return kEnd;
        if (!buffer_) buffer_ = std::make_unique<char[]>(kBodyReadSize);
        const uint32_t ask = std::min(remaining_, kBodyReadSize);
        const uint32_t got = std::min(request_->ReadClient(buffer_.get(), ask), ask);
        if (got == 0) {
            remaining_ = 0;  // a failed or empty read ends the body early
            return kEnd;
        }
        remaining_ -= got;
        pos_ = buffer_.get();
        end_ = pos_ + got;
        return static_cast<unsigned char>(*pos_++);
    }

    Request* request_ = nullptr;
    const char* pos_ = nullptr;
    const char* end_ = nullptr;
    uint32_t remaining_ = 0;
    std::unique_ptr<char[]> buffer_;
};

struct Char {
    int value = kEnd;
    bool escaped = false;
    bool End() const { return value == kEnd; }
    bool Is(char c) const { return value == static_cast<unsigned char>(c); }
};

bool IsDelimiter(int c) {
    return c == 0 || c == '\r' || c == '\n' || c == '"' || c == '&' || c == '=';
}

bool IsLineEnd(int c) { return c == '\r' || c == '\n'; }

// A value this long is given room for the rest of the input at once: growing
// by doubling would copy it, and hold old and new, again and again. Pages of
// the room it never fills are never touched.
constexpr size_t kGrowWholeAt = 64 * 1024;

void MakeRoom(std::string& value, const ByteSource& source) {
    if (value.size() == kGrowWholeAt && value.capacity() < value.size() + source.Remaining()) {
        value.reserve(size_t(value.size() + source.Remaining()));
    }
}

// A value's bytes, with room made as above.
class ValueSink final : public ByteSink {
public:
    ValueSink(std::string& value, const ByteSource& source) : value_(value), source_(source) {}
    void Put(std::string_view bytes) override {
        if (value_.size() < kGrowWholeAt && value_.size() + bytes.size() >= kGrowWholeAt) {
            value_.reserve(size_t(value_.size() + bytes.size() + source_.Remaining()));
        }
        value_.append(bytes);
    }

private:
    std::string& value_;
    const ByteSource& source_;
};

bool IsSkippedAtStart(const Char& c) { return c.Is('\r') || c.Is('\n') || c.Is('"'); }

// The text between `filename="` and the next quote on the first header line.
std::optional<std::string_view> SenderFileName(std::string_view headers) {
    headers = headers.substr(0, headers.find_first_of("\r\n"));
    static constexpr std::string_view kKey = "filename=\"";
    for (size_t at = 0; at + kKey.size() <= headers.size(); ++at) {
        if (!StartsWithIgnoreCase(headers.substr(at), kKey)) continue;
        const size_t begin = at + kKey.size();
        const size_t close = headers.find('"', begin);
        if (close == std::string_view::npos) return std::nullopt;
        return headers.substr(begin, close - begin);
    }
    return std::nullopt;
}

std::string ConvertedToSjis(std::string text) {
    velmasto::ToShiftJis(text);
    return text;
}

class Decoder {
public:
    Decoder(ByteSource& source, const DecodeOptions& options, ParameterSink& out)
        : source_(source), options_(options), out_(out) {}

    DecodeResult Run() {
        current_ = ReadDecoded();
        Step step = Step::kStart;
        for (;;) {
            switch (step) {
            case Step::kStart: step = StartOfParameter(); break;
            case Step::kName: step = Name(); break;
            case Step::kDone: return DecodeResult::kDecoded;
            case Step::kFailed: return DecodeResult::kFailed;
            case Step::kTooMany: return DecodeResult::kTooManyParameters;
            }
        }
    }

    // The request's own upload directory; empty when nothing was uploaded.
    const std::string& UploadDirectory() const { return uploadDir_; }

private:
    enum class Step { kStart, kName, kDone, kFailed, kTooMany };
    enum class PartResult { kRecorded, kCutOff, kFailed };

    Char ReadRaw() { return Char{source_.Next(), false}; }

    // "+" is a space and "%" with two hex digits the byte they denote; a "%"
    // without them ends the reading as the end of the input does, consuming what
    // it looked at.
    Char ReadDecoded() {
        const int c = source_.Next();
        if (c == '+') return Char{' ', true};
        if (c != '%') return Char{c, false};
        const int high = HexDigitValue(source_.Next());
        if (high < 0) return Char{};
        const int low = HexDigitValue(source_.Next());
        if (low < 0) return Char{};
        return Char{high * 16 + low, true};
    }

    Step StartOfParameter() {
        while (IsSkippedAtStart(current_)) current_ = ReadDecoded();
        return current_.End() ? Step::kDone : Step::kName;
    }

    Step Name() {
        std::string name;
        // An escaped delimiter ends a name as well.
        while (!current_.End() && !IsDelimiter(current_.value)) {
            if (name.size() == kMaxParameterName) return Step::kFailed;
            name.push_back(static_cast<char>(current_.value));
            current_ = ReadDecoded();
        }
        if (current_.End()) return Step::kDone;
        if (current_.Is('=') || current_.Is('"')) {
            // A part's Content-Disposition line, read up to the "=" before the
            // part name.
            if (name.starts_with("Content-")) return PartHeaderEnd();
            return Value(std::move(name));
        }
        if (!boundarySet_) {
            boundary_ = std::move(name);
            boundarySet_ = true;
        }
        return PartHeaderEnd();
    }

    Step PartHeaderEnd() {
        do {
            current_ = ReadDecoded();
        } while (IsSkippedAtStart(current_));
        multipart_ = true;
        return Step::kName;
    }

    Step Value(std::string name) {
        if (count_ == kMaxParameters) return Step::kTooMany;
        Parameter parameter{std::move(name), {}};
        if (!multipart_) {
            UrlEncodedValue(parameter.value);
        } else {
            switch (Part(parameter)) {
            case PartResult::kRecorded: break;
            case PartResult::kCutOff: return Step::kDone;
            case PartResult::kFailed: return Step::kFailed;
            }
        }
        if (!out_.Add(parameter)) return Step::kFailed;
        ++count_;
        current_ = ReadDecoded();
        return Step::kStart;
    }

    // Up to the first literal delimiter, which is consumed, or the end.
    void UrlEncodedValue(std::string& value) {
        for (Char c = ReadDecoded(); !c.End() && (c.escaped || !IsDelimiter(c.value)); c = ReadDecoded()) {
            MakeRoom(value, source_);
            value.push_back(static_cast<char>(c.value));
        }
    }

    // Entered after the closing quote of the part name.
    PartResult Part(Parameter& parameter) {
        const Char first = ReadRaw();
        if (first.End()) return PartResult::kCutOff;
        std::string headers;
        bool startsWithSpace = false;
        if (!PartHeaders(first, headers, startsWithSpace)) return PartResult::kCutOff;

        // `name="x"; filename=...`: the closing quote is followed by "; ".
        if (!first.Is(';') || !startsWithSpace) {
            ValueSink sink(parameter.value, source_);
            PartContent(sink);
            return PartResult::kRecorded;
        }
        const std::optional<std::string_view> senderName = SenderFileName(headers);
        const std::string fileName = senderName ? UploadFileName(*senderName) : std::string();
        // Without a usable name nothing of the content is consumed; it is read on
        // as further input (an empty file field sends no content).
        if (fileName.empty()) return PartResult::kRecorded;
        if (!Upload(fileName, parameter.value)) return PartResult::kFailed;
        parameter.upload = true;
        return PartResult::kRecorded;
    }

    // The rest of the part's header lines, up to the blank line: an LF ends them
    // when another LF came before it with only CR or quotes in between.
    bool PartHeaders(const Char& first, std::string& headers, bool& startsWithSpace) {
        bool pendingLf = first.Is('\n');
        for (bool firstByte = true;; firstByte = false) {
            const Char c = ReadRaw();
            if (c.End()) return false;
            if (firstByte) startsWithSpace = c.Is(' ');
            if (headers.size() < kMaxPartHeaderCapture) headers.push_back(static_cast<char>(c.value));
            if (c.Is('\n')) {
                if (pendingLf) return true;
                pendingLf = true;
            } else if (!c.Is('\r') && !c.Is('"')) {
                pendingLf = false;
            }
        }
    }

    // The content up to the boundary line, without the line break before it.
    // Lines split at every CR or LF byte; a line whose start equals the boundary
    // ends the content and is consumed up to its first line-end byte. Line-end
    // bytes are held back until the next line shows it is no boundary line, so
    // content lines of any length stream through. The end of the input ends the
    // content the same way.
    void PartContent(ByteSink& sink) {
        const std::string& boundary = boundary_;
        std::string held;
        std::string line;
        bool atLineStart = true;
        for (;;) {
            Char c = ReadRaw();
            if (c.End()) break;
            if (IsLineEnd(c.value)) {
                held.push_back(static_cast<char>(c.value));
                if (held.size() > kMaxHeldLineEnds) {
                    sink.Put(std::string_view(held).substr(0, held.size() - 2));
                    held.erase(0, held.size() - 2);
                }
                atLineStart = true;
                continue;
            }
            if (!atLineStart) {
                const char byte = static_cast<char>(c.value);
                sink.Put(std::string_view(&byte, 1));
                continue;
            }
            atLineStart = false;
            line.assign(1, static_cast<char>(c.value));
            while (line.size() < boundary.size()) {
                c = ReadRaw();
                if (c.End() || IsLineEnd(c.value)) break;
                line.push_back(static_cast<char>(c.value));
            }
            if (line.compare(0, boundary.size(), boundary) == 0) {
                while (!c.End() && !IsLineEnd(c.value)) c = ReadRaw();
                break;
            }
            sink.Put(held);
            held.clear();
            sink.Put(line);
            if (c.End()) break;
            if (IsLineEnd(c.value) && line.size() < boundary.size()) {
                held.push_back(static_cast<char>(c.value));
                atLineStart = true;
            }
        }
        // The line break before the boundary line is not content. Only line-end
        // bytes are ever dropped, never data before a lone LF.
        if (held.size() > 2) sink.Put(std::string_view(held).substr(0, held.size() - 2));
    }

    bool Upload(const std::string& fileName, std::string& value) {
        if (!MakeUploadDirectory()) return false;
        std::string path = uploadDir_ + "/" + fileName;
        // The stored path becomes a parameter value and goes through the Shift-JIS
        // conversion; store the file under the converted name so the value names
        // it. Where converting again would still change it, fall back to ASCII.
        path = ConvertedToSjis(path);
        if (ConvertedToSjis(path) != path) {
            std::string ascii = fileName;
            for (char& ch : ascii) {
                if (static_cast<unsigned char>(ch) >= 0x80) ch = '_';
            }
            path = uploadDir_ + "/" + ascii;
        }
        // A second file of the same name (two file inputs, one name) must not
        // replace the first: it goes into a numbered directory, its name kept.
        if (::access(path.c_str(), F_OK) == 0) {
            const std::string dir = uploadDir_ + "/" + std::to_string(++duplicates_);
            if (::mkdir(dir.c_str(), 0700) != 0) return false;
            path = dir + path.substr(uploadDir_.size());
        }
        TextWriter writer;
        if (!writer.Open(path)) return false;
        WriterSink sink(writer);
        PartContent(sink);
        if (!writer.Close()) return false;
        value = std::move(path);
        return true;
    }

    // A fresh directory under the upload root, once per request.
    bool MakeUploadDirectory() {
        if (!uploadDir_.empty()) return true;
        const std::string& root = options_.uploadRoot;
        if (root.empty()) return false;
        ::mkdir(root.c_str(), 0700);
        // The root is shared by all requests and usually sits in a world-writable
        // directory: only use one that is ours and not a link to elsewhere.
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            return false;
        }
        std::string dir = root + "/XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) return false;
        uploadDir_ = std::move(dir);
        return true;
    }

    ByteSource& source_;
    const DecodeOptions& options_;
    ParameterSink& out_;
    size_t count_ = 0;
    Char current_;
    // A part header can come before any boundary line; the boundary is then
    // the empty text, which every non-empty line begins with.
    std::string boundary_;
    bool boundarySet_ = false;
    bool multipart_ = false;
    std::string uploadDir_;
    int duplicates_ = 0;  // numbered directories made for repeated upload names
};

}  // namespace

std::string DefaultUploadRoot() { return TempDirectory() + "/uploadtemp"; }

std::string UploadFileName(std::string_view senderName) {
    senderName = LastNameComponent(senderName);
    if (senderName.empty() || senderName == "." || senderName == "..") return {};
    for (const char c : senderName) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    }
    return std::string(senderName);
}

DecodeResult DecodeRequestTo(Request& request, const DecodeOptions& options, ParameterSink& sink,
                             std::string* uploadDirectory) {
    try {
        ByteSource source;
        const std::string_view method = request.Method();
        if (EqualsIgnoreCase(method, "POST")) {
            source = ByteSource::ForBody(request);
        } else if (EqualsIgnoreCase(method, "GET")) {
            source = ByteSource::ForQuery(request.QueryString());
        } else {
            return DecodeResult::kFailed;
        }
        Decoder decoder(source, options, sink);
        const DecodeResult result = decoder.Run();
        if (uploadDirectory != nullptr) *uploadDirectory = decoder.UploadDirectory();
        return result;
    } catch (const std::bad_alloc&) {
        return DecodeResult::kFailed;
    }
}

bool DecodeRequest(Request& request, const DecodeOptions& options, std::vector<Parameter>& parameters,
                   std::string* uploadDirectory) {
    struct ListSink : ParameterSink {
        std::vector<Parameter>& list;
        explicit ListSink(std::vector<Parameter>& l) : list(l) {}
        bool Add(Parameter& parameter) override {
            list.push_back(std::move(parameter));
            return true;
        }
    } sink(parameters);
    parameters.clear();
    return DecodeRequestTo(request, options, sink, uploadDirectory) == DecodeResult::kDecoded;
}

}  // namespace kovax::bridge
