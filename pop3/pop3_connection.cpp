#include "pop3/pop3_connection.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <string.h>
#include <unistd.h>

#include "platform/directory.h"
#include "platform/line_reader.h"
#include "platform/replacing_file.h"
#include "platform/text_writer.h"
#include "pop3/last_failure.h"
#include "pop3/reply_stream.h"

namespace kovax::pop3 {

namespace {

// A message's header block is read back for its name; a message without an
// empty line must not make that read hold the whole message.
constexpr size_t kMaxHeaderBlock = 1024 * 1024;

bool IsScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsForbiddenInName(unsigned char c) {
    return c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr;
}

std::string SafeNamePart(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsForbiddenInName(static_cast<unsigned char>(c))) c = '_';
    return out;
}

std::string Numbered(const char* what, int32_t n) { return std::string(what) + " " + std::to_string(n); }

}  // namespace

bool ScanOkNumbers(std::string_view reply, int count, int32_t* values) {
    if (reply.substr(0, 3) != "+OK") return false;
    size_t i = 3;
    for (int k = 0; k < count; ++k) {
        while (i < reply.size() && IsScanSpace(reply[i])) ++i;
        if (i < reply.size() && reply[i] == '+') ++i;
        const size_t digits = i;
        int64_t value = 0;
        while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') {
            value = value * 10 + (reply[i] - '0');
            if (value > INT32_MAX) return false;
            ++i;
        }
        if (i == digits) return false;
        values[k] = static_cast<int32_t>(value);
    }
    return true;
}

std::string StoredName(std::string_view dateKey, std::string_view identifier, int k,
                       std::string_view extension) {
    char suffix[16] = "";
    if (k > 1) std::snprintf(suffix, sizeof suffix, "_%03d", k);
    const size_t fixed = dateKey.size() + 1 + std::strlen(suffix) + extension.size();
    // A name the file system cannot take would leave the message on the server
    // for good; a shortened identifier still stores it.
    const size_t room = fixed < kMaxFileName ? kMaxFileName - fixed : 0;
    return SafeNamePart(dateKey) + "_" + SafeNamePart(identifier.substr(0, room)) + suffix +
           SafeNamePart(extension);
}

CPop3Connection::CPop3Connection(std::string host, std::string user, std::string password,
                                 uint16_t port, bool deleteAfterRetrieve,
                                 std::chrono::milliseconds wait)
    : host_(std::move(host)),
      user_(std::move(user)),
      password_(std::move(password)),
      port_(port),
      deleteAfterRetrieve_(deleteAfterRetrieve),
      socket_(wait),
      buffer_(new char[kReceiveBufferSize]) {
    if (!socket_.Connect(host_, port_)) {
        SetLastFailure(socket_.Failure());
        return;
    }
    ReadReply(false);
    if (!IsPositive()) {
        SetLastFailure(socket_.IsOpen() ? "the server's greeting was negative"
                                        : "greeting: " + socket_.Failure());
    }
}

CPop3Connection::~CPop3Connection() {
    DropQueued();
    if (state_ != kNotConnected) Quit();
    socket_.Close();
    ::explicit_bzero(password_.data(), password_.size());
}

void CPop3Connection::SetRetrieval(std::string targetDir, std::string extension,
                                   bool deleteAfterRetrieve) {
    targetDir_ = std::move(targetDir);
    if (targetDir_.empty() || targetDir_.back() != '/') targetDir_ += '/';
    extension_ = std::move(extension);
    deleteAfterRetrieve_ = deleteAfterRetrieve;
}

void CPop3Connection::SendCommand(std::string_view text) { socket_.Send(text); }

int32_t CPop3Connection::ReadReply(bool multiLine) {
    ReplyCollector collector(multiLine);
    int64_t total = 0;
    if (!pending_.empty()) {
        const size_t used = collector.Feed(pending_);
        total += static_cast<int64_t>(used);
        pending_.erase(0, used);
    }
    while (!collector.Complete()) {
        const ssize_t n = socket_.Receive(buffer_.get(), kReceiveBufferSize);
        if (n <= 0) {
            // What arrived is judged as it is, without unstuffing.
            reply_.Str() = std::move(collector.Text());
            return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
        }
        const size_t used = collector.Feed(std::string_view(buffer_.get(), static_cast<size_t>(n)));
        total += static_cast<int64_t>(n);
        if (used < static_cast<size_t>(n)) pending_.append(buffer_.get() + used, static_cast<size_t>(n) - used);
    }
    reply_.Str() = std::move(collector.Text());
    if (multiLine) reply_.Unstuff();
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

bool CPop3Connection::IsPositive() {
    if (!IsPositiveStatus(reply_.Str())) return false;
    if (state_ == kNotConnected) state_ = kGreeted;
    else if (state_ == kGreeted) state_ = kLoginUnderWay;
    else if (state_ == kPassSent) state_ = kTransaction;
    return true;
}

int32_t CPop3Connection::Login() {
    if (state_ != kGreeted) {
        SetLastFailure("not connected to the server");
        return -1;
    }
    SendCommand("USER " + user_ + "\n");
    state_ = kUserSent;
    ReadReply(false);
    state_ = kLoginUnderWay;
    if (!IsPositive()) {
        // Server texts are never quoted: one might echo what it was sent.
        SetLastFailure(socket_.IsOpen() ? "the server refused the user name"
                                        : "login: " + socket_.Failure());
        return -3;
    }
    std::string command = "PASS " + password_ + "\n";
    SendCommand(command);
    ::explicit_bzero(command.data(), command.size());
    state_ = kPassSent;
    ReadReply(false);
    state_ = kLoginUnderWay;
    if (!IsPositive()) {
        SetLastFailure(socket_.IsOpen() ? "the server refused the login"
                                        : "login: " + socket_.Failure());
        return -3;
    }
    state_ = kTransaction;
    return 0;
}

int32_t CPop3Connection::SendAndJudge(const std::string& command) {
    SendCommand(command);
    ReadReply(false);
    return IsPositive() ? 0 : -3;
}

int32_t CPop3Connection::Stat() {
    int32_t count = 0;
    if (SendAndJudge("STAT\n") != 0 || !ScanOkNumbers(reply_.Str(), 1, &count)) {
        SetLastFailure(socket_.IsOpen() ? "STAT: no message count" : "STAT: " + socket_.Failure());
        return -3;
    }
    return count;
}

int32_t CPop3Connection::List(int32_t n) {
    int32_t numbers[2] = {};
    if (SendAndJudge("LIST " + std::to_string(n) + "\n") != 0 ||
        !ScanOkNumbers(reply_.Str(), 2, numbers)) {
        SetLastFailure(Numbered("LIST", n) + (socket_.IsOpen() ? ": no size" : ": " + socket_.Failure()));
        return -3;
    }
    return numbers[1];
}

CPop3Text CPop3Connection::Top(int32_t n) {
    SendCommand("TOP " + std::to_string(n) + " 0\n");
    ReadReply(true);
    if (!IsPositive()) return {};
    CPop3Text header = reply_;
    header.DropThrough("\r\n");
    return header;
}

int32_t CPop3Connection::Dele(int32_t n) {
    return SendAndJudge("DELE " + std::to_string(n) + "\n");
}

int32_t CPop3Connection::Quit() {
    SendCommand("QUIT\n");
    ReadReply(false);
    state_ = kNotConnected;
    return 0;
}

std::string CPop3Connection::ReadStatus(int32_t n) {
    std::string status = Top(n).HeaderLineValue("Status:").Str();
    for (char& c : status)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return status;
}

int32_t CPop3Connection::RetrieveAll() {
    // Opened before anything is written, so the flushes report every write-back
    // failure that happens in the box's file system from now on.
    boxFd_ = ::open(targetDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (boxFd_ < 0) {
        SetLastFailure("cannot open the box " + targetDir_ + ": " + std::strerror(errno));
        return 0;
    }
    const int32_t total = Stat();
    int32_t stored = 0;
    for (int32_t n = 1; n <= total; ++n) {
        // Once the connection is gone nothing more can be fetched or deleted.
        if (!socket_.IsOpen()) break;
        if (ReadStatus(n).find('R') != std::string::npos) {
            if (deleteAfterRetrieve_) Dele(n);
            continue;
        }
        const int32_t size = List(n);
        const RetrieveResult result = RetrieveToFile(n);
        if (result.tempPath.empty()) continue;
        Queue(n, result, size);
        if (queued_.size() >= kStoreBatchMessages || queuedBytes_ >= kStoreBatchBytes) stored += StoreQueued();
    }
    stored += StoreQueued();
    ::close(boxFd_);
    boxFd_ = -1;
    return stored;
}

void CPop3Connection::Queue(int32_t n, const RetrieveResult& result, int32_t size) {
    // A transfer cut short is kept but never counted, even when LIST failed and
    // gave no size to hold it against.
    const bool countable = result.complete && result.written + 4 >= size;
    if (result.complete && !countable)
        SetLastFailure(Numbered("message", n) + ": fewer bytes than LIST announced; kept on the server");
    queued_.push_back(Fetched{n, result.tempPath, countable});
    queuedBytes_ += result.written;
}

int32_t CPop3Connection::StoreQueued() {
    if (queued_.empty()) return 0;
    // One flush of the file system takes the whole batch to disk: data and the
    // temporary names first, so a name in the box never points at data that a
    // crash could lose; then the names, with the directory.
    const bool onDisk = ::syncfs(boxFd_) == 0;
    const int error = errno;
    std::vector<bool> stored(queued_.size(), false);
    bool linked = false;
    for (size_t i = 0; i < queued_.size(); ++i) {
        const Fetched& f = queued_[i];
        if (onDisk && !StoreMessage(f.tempPath).empty()) {
            stored[i] = linked = true;
            continue;
        }
        ::unlink(f.tempPath.c_str());
    }
    if (!onDisk) {
        SetLastFailure("flushing the messages in " + targetDir_ + " failed: " + std::strerror(error));
    } else if (linked && ::fsync(boxFd_) != 0) {
        // The files are in place but may not survive a crash: none may leave the server.
        SetLastFailure("flushing the directory " + targetDir_ + " failed: " + std::strerror(errno));
        stored.assign(stored.size(), false);
    }
    int32_t counted = 0;
    for (size_t i = 0; i < queued_.size(); ++i) {
        if (!stored[i] || !queued_[i].countable) continue;
        ++counted;
        // The server removes it at QUIT (RFC 1939 UPDATE state).
        if (deleteAfterRetrieve_) Dele(queued_[i].n);
    }
    queued_.clear();
    queuedBytes_ = 0;
    return counted;
}

void CPop3Connection::DropQueued() {
    for (const Fetched& f : queued_) ::unlink(f.tempPath.c_str());
    queued_.clear();
    queuedBytes_ = 0;
    if (boxFd_ >= 0) ::close(boxFd_);
    boxFd_ = -1;
}

RetrieveResult CPop3Connection::RetrieveToFile(int32_t n) {
    RetrieveResult result;
    // The temporary file lives in the box itself, so the final move is a link
    // within one file system; the leading dot keeps it out of "*.eml" listings.
    std::string temp;
    const int fd = OpenUniqueFile(targetDir_, ".pop3_", temp);
    if (fd < 0) {
        SetLastFailure(Numbered("message", n) + ": cannot create a file in " + targetDir_ + ": " +
                       std::strerror(errno));
        return result;
    }
    TextWriter writer;
    writer.Adopt(fd);
    SendCommand("RETR " + std::to_string(n) + "\n");
    RetrDecoder decoder;
    WriterSink sink(writer);
    if (!pending_.empty()) pending_.erase(0, decoder.Feed(pending_, sink));
    while (decoder.Result() == RetrDecoder::Outcome::kPending) {
        const ssize_t got = socket_.Receive(buffer_.get(), kReceiveBufferSize);
        if (got <= 0) break;
        const size_t used = decoder.Feed(std::string_view(buffer_.get(), static_cast<size_t>(got)), sink);
        if (used < static_cast<size_t>(got)) pending_.append(buffer_.get() + used, static_cast<size_t>(got) - used);
    }
    result.written = decoder.Written();
    if (!decoder.Accepted()) {
        // A refused RETR, or none at all, holds no message to keep.
        writer.Close();
        ::unlink(temp.c_str());
        SetLastFailure(Numbered("message", n) +
                       (socket_.IsOpen() ? ": RETR refused" : ": RETR: " + socket_.Failure()));
        return result;
    }
    result.complete = decoder.Result() == RetrDecoder::Outcome::kComplete;
    if (!result.complete)
        SetLastFailure(Numbered("message", n) + ": transfer ended early (" + socket_.Failure() +
                       "); kept on the server");
    if (!writer.Close()) {
        SetLastFailure(Numbered("message", n) + ": writing " + temp + " failed: " + std::strerror(errno));
        ::unlink(temp.c_str());
        return result;
    }
    result.tempPath = temp;
    return result;
}

std::string CPop3Connection::StoreMessage(const std::string& tempPath) {
    LineReader reader;
    if (!reader.Open(tempPath)) {
        SetLastFailure("cannot read back " + tempPath + ": " + std::strerror(errno));
        return {};
    }
    std::string block;
    std::string line;
    while (block.size() < kMaxHeaderBlock && reader.ReadLine(line) && !line.empty()) {
        block += line;
        block += '\n';
    }
    reader.Close();
    const CPop3Text header(std::move(block));

    CPop3Text identifier = header.HeaderLineValue("message-id: ");
    if (identifier.Empty()) identifier = CPop3Text("NO_MESSAGE_ID");
    else identifier.StripDelimiters('<', '>');
    const CPop3Text date = header.HeaderLineValue("date: ");
    const std::string dateKey = date.Empty() ? "NO_DATE" : date.DateKey();

    // link() never replaces a file, so a name taken since it was found free (or
    // an empty file left there) only moves us on to the next suffix.
    for (int k = 1;; ++k) {
        const std::string name = StoredName(dateKey, identifier.Str(), k, extension_);
        const std::string path = targetDir_ + name;
        if (::link(tempPath.c_str(), path.c_str()) == 0) {
            ::unlink(tempPath.c_str());
            return name;
        }
        if (errno != EEXIST) {
            SetLastFailure("cannot store " + path + ": " + std::strerror(errno));
            return {};
        }
    }
}

}  // namespace kovax::pop3
