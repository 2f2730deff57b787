#include "pop3/pop3_connection.h"

#include <string.h>

#include <algorithm>

#include "platform/ascii_text.h"
#include "platform/byte_sink.h"
#include "pop3/last_failure.h"
#include "pop3/reply_stream.h"
#include "pop3/server_address.h"

namespace kovax::pop3 {

namespace {

std::string Numbered(const char* what, int32_t n) { return std::string(what) + " " + std::to_string(n); }

class DiscardingSink final : public ByteSink {
public:
    void Put(std::string_view) override {}
};

}  // namespace

bool ScanOkNumbers(std::string_view reply, int count, int32_t* values) {
    if (reply.substr(0, 3) != "+OK") return false;
    size_t i = 3;
    for (int k = 0; k < count; ++k) {
        while (i < reply.size() && IsSpace(reply[i])) ++i;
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

CPop3Connection::CPop3Connection(std::string_view server, std::string user, std::string password,
                                 uint16_t port, bool deleteAfterRetrieve,
                                 std::chrono::milliseconds wait, const OutboundPolicy& policy,
                                 std::chrono::milliseconds callLimit)
    : user_(std::move(user)),
      password_(std::move(password)),
      deleteAfterRetrieve_(deleteAfterRetrieve),
      socket_(wait, callLimit),
      buffer_(new char[kReceiveBufferSize]) {
    const std::optional<ServerAddress> address = ParseServerAddress(server, port);
    if (!address) {
        NoteFailure("the server is not given as host, host:port or pop3s://host[:port]");
        return;
    }
    host_ = address->host;
    port_ = address->port;
    if (!socket_.Connect(host_, port_, policy)) {
        NoteFailure(socket_.Failure());
        return;
    }
    if (address->implicitTls && !socket_.StartTls(host_)) {
        NoteFailure(socket_.Failure());
        return;
    }
    ReadReply(false);
    if (!IsPositive()) {
        NoteFailure(socket_.IsOpen() ? "the server's greeting was negative"
                                     : "greeting: " + socket_.Failure());
    }
}

CPop3Connection::~CPop3Connection() {
    store_.reset();
    if (state_ != kNotConnected) Quit();
    record_.reset();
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

int32_t CPop3Connection::ReadReply(bool multiLine, size_t limit) {
    ReplyCollector collector(multiLine, limit);
    replyTruncated_ = false;
    replyComplete_ = false;
    int64_t total = 0;
    if (!pending_.empty()) {
        const size_t used = collector.Feed(pending_);
        total += static_cast<int64_t>(used);
        pending_.erase(0, used);
    }
    while (!collector.Complete()) {
        if (collector.Overlong()) {
            // No server speaks like this; what follows cannot be trusted to be in step.
            socket_.Close();
            NoteFailure("the server sent a status line longer than " + std::to_string(kMaxStatusLine) + " bytes");
            reply_.Str().clear();
            return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
        }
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
    replyTruncated_ = collector.Truncated();
    replyComplete_ = true;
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

void CPop3Connection::ReadCapabilities() {
    offersStls_ = pipelining_ = false;
    SendCommand("CAPA\n");
    ReadReply(true);
    if (!IsPositiveStatus(reply_.Str())) return;
    std::string_view listing = reply_.Str();
    listing.remove_prefix(std::min(listing.size(), listing.find('\n') + 1));
    while (!listing.empty()) {
        const size_t end = listing.find('\n');
        std::string_view line = TrimRight(listing.substr(0, end));
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        line = line.substr(0, line.find(' '));
        if (EqualsIgnoreCase(line, "STLS")) offersStls_ = true;
        if (EqualsIgnoreCase(line, "PIPELINING")) pipelining_ = true;
    }
}

bool CPop3Connection::SecureWhenOffered() {
    ReadCapabilities();
    if (socket_.IsSecure() || !offersStls_) return true;
    SendCommand("STLS\n");
    ReadReply(false);
    std::string failure;
    if (!IsPositiveStatus(reply_.Str()))
        failure = socket_.IsOpen() ? "STLS: the server offered TLS but refused to switch"
                                   : "STLS: " + socket_.Failure();
    else if (!pending_.empty())
        // Bytes sent before the handshake could pose as replies inside TLS.
        failure = "STLS: the server sent more than its reply before TLS";
    else if (!socket_.StartTls(host_))
        failure = socket_.Failure();
    if (!failure.empty()) {
        NoteFailure(failure + "; the password was not sent");
        socket_.Close();
        pending_.clear();
        state_ = kNotConnected;
        return false;
    }
    // What the server said before TLS may have been forged (RFC 2595).
    ReadCapabilities();
    return true;
}

Pop3Result CPop3Connection::Login() {
    if (state_ != kGreeted) {
        NoteFailure("not connected to the server");
        return Pop3Result::kNotConnected;
    }
    if (!SecureWhenOffered()) return Pop3Result::kNotConnected;
    SendCommand("USER " + user_ + "\n");
    state_ = kUserSent;
    ReadReply(false);
    state_ = kLoginUnderWay;
    if (!IsPositive()) {
        // Server texts are never quoted: one might echo what it was sent.
        NoteFailure(socket_.IsOpen() ? "the server refused the user name"
                                     : "login: " + socket_.Failure());
        return Pop3Result::kRefused;
    }
    std::string command = "PASS " + password_ + "\n";
    SendCommand(command);
    ::explicit_bzero(command.data(), command.size());
    state_ = kPassSent;
    ReadReply(false);
    state_ = kLoginUnderWay;
    if (!IsPositive()) {
        NoteFailure(socket_.IsOpen() ? "the server refused the login"
                                     : "login: " + socket_.Failure());
        return Pop3Result::kRefused;
    }
    state_ = kTransaction;
    return Pop3Result::kOk;
}

Pop3Result CPop3Connection::SendAndJudge(const std::string& command) {
    SendCommand(command);
    ReadReply(false);
    return IsPositive() ? Pop3Result::kOk : Pop3Result::kRefused;
}

std::optional<int32_t> CPop3Connection::Stat() {
    int32_t count = 0;
    if (SendAndJudge("STAT\n") != Pop3Result::kOk || !ScanOkNumbers(reply_.Str(), 1, &count)) {
        NoteFailure(socket_.IsOpen() ? "STAT: no message count" : "STAT: " + socket_.Failure());
        return std::nullopt;
    }
    return count;
}

std::optional<int32_t> CPop3Connection::List(int32_t n) {
    SendCommand("LIST " + std::to_string(n) + "\n");
    return ReadListReply(n);
}

std::optional<int32_t> CPop3Connection::ReadListReply(int32_t n) {
    ReadReply(false);
    int32_t numbers[2] = {};
    if (!IsPositive() || !ScanOkNumbers(reply_.Str(), 2, numbers)) {
        NoteFailure(Numbered("LIST", n) + (socket_.IsOpen() ? ": no size" : ": " + socket_.Failure()));
        return std::nullopt;
    }
    return numbers[1];
}

CPop3Text CPop3Connection::Top(int32_t n) {
    SendCommand("TOP " + std::to_string(n) + " 0\n");
    return ReadTopReply();
}

CPop3Text CPop3Connection::ReadTopReply() {
    // Without an empty line the header block is the whole message.
    ReadReply(true, kMaxHeaderBlock);
    if (!IsPositive()) return {};
    CPop3Text header = reply_;
    header.DropThrough("\r\n");
    return header;
}

std::optional<std::vector<std::string>> CPop3Connection::Uidl(int32_t total) {
    SendCommand("UIDL\n");
    ReadReply(true);
    if (!IsPositive()) return std::vector<std::string>();
    if (!replyComplete_) {
        NoteFailure("UIDL: the listing ended before its last line (" + socket_.Failure() +
                    "); nothing fetched or deleted");
        return std::nullopt;
    }
    return ParseUidList(reply_.Str(), total);
}

Pop3Result CPop3Connection::Dele(int32_t n) {
    SendCommand("DELE " + std::to_string(n) + "\n");
    return ReadDeleReply(n);
}

Pop3Result CPop3Connection::ReadDeleReply(int32_t n) {
    ReadReply(false);
    if (IsPositive()) return Pop3Result::kOk;
    NoteFailure(Numbered("DELE", n) + (socket_.IsOpen() ? ": refused; the message stays on the server"
                                                        : ": " + socket_.Failure()));
    return Pop3Result::kRefused;
}

void CPop3Connection::Delete(const std::vector<int32_t>& numbers) {
    Exchange(
        0, numbers.size(), [&](size_t i) { return "DELE " + std::to_string(numbers[i]) + "\n"; },
        [&](size_t i) {
            const int32_t n = numbers[i];
            if (ReadDeleReply(n) == Pop3Result::kOk && record_ && size_t(n) < uids_.size() && !uids_[size_t(n)].empty())
                deletedUids_.push_back(uids_[size_t(n)]);
        });
}

size_t CPop3Connection::Exchange(size_t first, size_t end, const std::function<std::string(size_t)>& command,
                                 const std::function<void(size_t)>& read, const std::function<bool()>& maySend) {
    const size_t window = pipelining_ ? kPipelineWindow : 1;
    size_t sent = first;
    size_t answered = first;
    while (answered < end) {
        // Topped up once half the window is answered, so commands leave in groups.
        if (sent - answered <= window / 2) {
            std::string commands;
            while (sent < end && sent - answered < window && (!maySend || maySend())) commands += command(sent++);
            if (!commands.empty()) SendCommand(commands);
        }
        if (sent == answered) break;
        read(answered++);
        // Replies to the commands still in flight are lost with the connection.
        if (!socket_.IsOpen()) break;
    }
    return answered;
}

Pop3Result CPop3Connection::Quit() {
    SendCommand("QUIT\n");
    ReadReply(false);
    state_ = kNotConnected;
    const bool committed = IsPositiveStatus(reply_.Str());
    if (record_) {
        if (committed && !deletedUids_.empty()) {
            for (const std::string& uid : deletedUids_) record_->Remove(uid);
            if (record_->Changed()) record_->Save(CallFailure());
        }
        record_.reset();
    }
    deletedUids_.clear();
    uids_.clear();
    if (committed) return Pop3Result::kOk;
    // Deletions take effect only with a positive QUIT; a lost connection or a
    // refusal leaves every marked message on the server.
    NoteFailure(socket_.IsOpen() ? std::string("the server refused QUIT; messages marked for deletion may remain")
                                 : "QUIT: " + socket_.Failure() + "; no message was deleted");
    return Pop3Result::kRefused;
}

std::string CPop3Connection::ReadStatus(int32_t n) { return StatusOf(Top(n)); }

std::string CPop3Connection::StatusOf(const CPop3Text& header) {
    std::string status = header.HeaderLineValue("Status:").Str();
    for (char& c : status)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return status;
}

int32_t CPop3Connection::RetrieveAll() {
    store_.emplace(targetDir_, extension_, "pop3_", CallFailure());
    if (!store_->Open()) return 0;
    const std::optional<int32_t> count = Stat();
    if (!count) return 0;
    const int32_t total = std::min(*count, mostMessages_);
    if (*count > total)
        NoteFailure("the server lists " + std::to_string(*count) + " messages, more than one call takes; only 1 to " +
                    std::to_string(total) + " were looked at");
    std::optional<std::vector<std::string>> listing = Uidl(total);
    if (!listing) {
        store_.reset();
        return 0;
    }
    uids_ = std::move(*listing);
    const std::vector<std::string>& uids = uids_;
    deletedUids_.clear();
    // Ids past the listing's end (fewer lines than STAT said) count as none.
    const std::string none;
    auto uidOf = [&](int32_t n) -> const std::string& { return size_t(n) < uids.size() ? uids[size_t(n)] : none; };
    if (!uids.empty()) {
        record_.emplace(targetDir_, host_, user_);
        // An unreadable record would only bring duplicates; go on without one.
        if (!record_->Load(CallFailure())) record_.reset();
        // Ids are dropped only when the listing showed every message: one left
        // unseen may still be on the server.
        else if (*count == total && !replyTruncated_) record_->KeepOnly(uids);
    }
    // First what to fetch: neither stored by an earlier call (the server never
    // saw that call end) nor marked read; those are only deleted, when
    // deletion is on.
    std::vector<int32_t> look;
    std::vector<int32_t> drop;
    for (int32_t n = 1; n <= total; ++n) {
        if (record_ && !uidOf(n).empty() && record_->Contains(uidOf(n))) {
            if (deleteAfterRetrieve_) drop.push_back(n);
        } else {
            look.push_back(n);
        }
    }
    struct Wanted {
        int32_t n;
        std::optional<int32_t> size;  // as LIST announced
    };
    std::vector<Wanted> wanted;
    bool markedRead = false;
    Exchange(
        0, look.size() * 2,
        [&](size_t i) {
            const std::string n = std::to_string(look[i / 2]);
            return i % 2 == 0 ? "TOP " + n + " 0\n" : "LIST " + n + "\n";
        },
        [&](size_t i) {
            const int32_t n = look[i / 2];
            if (i % 2 == 0) {
                markedRead = StatusOf(ReadTopReply()).find('R') != std::string::npos;
            } else if (markedRead) {
                ReadReply(false);
                if (deleteAfterRetrieve_) drop.push_back(n);
            } else {
                wanted.push_back(Wanted{n, ReadListReply(n)});
            }
        });
    // These wait for no store.
    Delete(drop);
    int32_t stored = 0;
    for (size_t next = 0; next < wanted.size() && socket_.IsOpen();) {
        // A full batch goes to the disk while the next one arrives; its
        // messages are deleted once it is there.
        const size_t reached = Exchange(
            next, wanted.size(), [&](size_t i) { return "RETR " + std::to_string(wanted[i].n) + "\n"; },
            [&](size_t i) {
                const int32_t n = wanted[i].n;
                const RetrieveResult result = ReceiveMessage(n);
                if (result.kept) Queue(n, result, wanted[i].size, record_ ? uidOf(n) : std::string());
            },
            [&] { return !store_->BatchFull(); });
        if (reached == next || reached == wanted.size() || !socket_.IsOpen()) break;
        stored += StoreQueued(true);
        next = reached;
    }
    stored += StoreQueued(false);
    // Ids of messages gone from the server are dropped even when nothing came.
    // The record stays until QUIT, which may commit deletions.
    if (record_ && record_->Changed()) record_->Save(CallFailure());
    store_.reset();
    return stored;
}

void CPop3Connection::Queue(int32_t n, const RetrieveResult& result, std::optional<int32_t> size,
                            std::string uid) {
    // Only complete transfers are kept; one shorter than LIST announced is
    // stored but neither counted, deleted nor recorded.
    const bool countable = !size || result.written + 4 >= *size;
    if (!countable)
        NoteFailure(Numbered("message", n) + ": fewer bytes than LIST announced; kept on the server");
    queued_.push_back(Fetched{n, countable, std::move(uid)});
}

int32_t CPop3Connection::StoreQueued(bool inBackground) {
    // The batch committed before, if any, is finished first: records and
    // DELE commands keep the order of the batches.
    int32_t counted = Stored(store_->FinishCommit(), committing_);
    if (inBackground) {
        committing_ = std::move(queued_);
        queued_.clear();
        store_->StartCommit();
    } else {
        counted += Stored(store_->Commit(), queued_);
    }
    return counted;
}

int32_t CPop3Connection::Stored(const std::vector<bool>& stored, std::vector<Fetched>& batch) {
    const size_t done = std::min(batch.size(), stored.size());
    // The record reaches the disk before any DELE: whatever the server keeps
    // after a cut, the next call knows it is stored.
    if (record_) {
        for (size_t i = 0; i < done; ++i)
            if (stored[i] && batch[i].countable && !batch[i].uid.empty()) record_->Add(batch[i].uid);
        if (record_->Changed()) record_->Save(CallFailure());
    }
    int32_t counted = 0;
    std::vector<int32_t> drop;
    for (size_t i = 0; i < done; ++i) {
        if (!stored[i] || !batch[i].countable) continue;
        ++counted;
        // The server removes it at QUIT (RFC 1939 UPDATE state).
        if (deleteAfterRetrieve_) drop.push_back(batch[i].n);
    }
    batch.clear();
    Delete(drop);
    return counted;
}

RetrieveResult CPop3Connection::RetrieveToFile(int32_t n) {
    if (!store_) return {};
    SendCommand("RETR " + std::to_string(n) + "\n");
    return ReceiveMessage(n);
}

RetrieveResult CPop3Connection::ReceiveMessage(int32_t n) {
    RetrieveResult result;
    if (!store_->Begin()) {
        // The reply is read all the same: later replies must stay in step.
        DiscardingSink nowhere;
        ReceiveInto(nowhere);
        return result;
    }
    WriterSink sink(store_->Writer());
    const RetrDecoder decoder = ReceiveInto(sink);
    result.written = decoder.Written();
    if (!decoder.Accepted()) {
        // A refused RETR, or none at all, holds no message to keep.
        store_->Discard();
        NoteFailure(Numbered("message", n) +
                    (socket_.IsOpen() ? ": RETR refused" : ": RETR: " + socket_.Failure()));
        return result;
    }
    result.complete = decoder.Result() == RetrDecoder::Outcome::kComplete;
    if (!result.complete) {
        // Without its terminating line the message may be any prefix of itself;
        // under a final name it would read as a real message. The server keeps
        // it, so the next call fetches it whole.
        store_->Discard();
        NoteFailure(Numbered("message", n) + ": transfer ended early (" + socket_.Failure() +
                    "); nothing stored, kept on the server");
        return result;
    }
    result.kept = store_->Finish(result.written);
    return result;
}

RetrDecoder CPop3Connection::ReceiveInto(ByteSink& sink) {
    RetrDecoder decoder;
    if (!pending_.empty()) pending_.erase(0, decoder.Feed(pending_, sink));
    while (decoder.Result() == RetrDecoder::Outcome::kPending) {
        const ssize_t got = socket_.Receive(buffer_.get(), kReceiveBufferSize);
        if (got <= 0) break;
        const size_t used = decoder.Feed(std::string_view(buffer_.get(), static_cast<size_t>(got)), sink);
        if (used < static_cast<size_t>(got)) pending_.append(buffer_.get() + used, static_cast<size_t>(got) - used);
    }
    return decoder;
}

}  // namespace kovax::pop3
