#include "imap/imap_fetch.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/box_store.h"
#include "imap/imap_address.h"
#include "imap/imap_record.h"
#include "imap/response_reader.h"
#include "platform/ascii_text.h"
#include "pop3/pop3_socket.h"

namespace kovax::imap {

namespace {

// What a server said, for the failure text: its response code and text, in
// printable ASCII and cut short. Left out when it holds the password: a server
// may echo the command it refused.
std::string Said(const Response& r, std::string_view password) {
    std::string text = r.code.empty() ? r.text : "[" + r.code + "] " + r.text;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    constexpr size_t kMost = 200;
    if (text.size() > kMost) text = text.substr(0, kMost) + "...";
    if (!password.empty() && text.find(password) != std::string::npos) return "(the answer is not shown)";
    return text.empty() ? r.status : r.status + " " + text;
}

std::optional<uint64_t> NumberOf(std::string_view text, uint64_t most = UINT32_MAX) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        if (value > most) return std::nullopt;
    }
    return value;
}

// The value of the first Message-ID field of a header block (unfolded, trimmed).
std::string MessageIdOf(std::string_view header) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view line = header.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (StartsWithIgnoreCase(line, "message-id:")) {
            std::string value(line.substr(11));
            // Folded continuation lines belong to the field (RFC 5322 section 2.2.3).
            for (size_t next = end + 1; next < header.size() && (header[next] == ' ' || header[next] == '\t');) {
                size_t stop = header.find('\n', next);
                if (stop == std::string_view::npos) stop = header.size();
                std::string_view more = header.substr(next, stop - next);
                if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
                value += more;
                next = stop + 1;
            }
            const size_t first = value.find_first_not_of(" \t");
            const size_t last = value.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
        at = end + 1;
    }
    return {};
}

// "1:3,7,9:*" from ascending UIDs (and an open end).
class UidSet {
public:
    void Add(uint32_t uid) {
        if (!ranges_.empty() && ranges_.back().second + 1 == uid) ranges_.back().second = uid;
        else ranges_.emplace_back(uid, uid);
    }
    void AddRange(uint32_t low, uint32_t high) {
        Add(low);
        ranges_.back().second = high;
    }
    void AddFrom(uint32_t uid) { openFrom_ = uid; }
    bool Empty() const { return ranges_.empty() && !openFrom_; }
    std::string Text() const {
        std::string text;
        for (const auto& [low, high] : ranges_) {
            if (!text.empty()) text += ',';
            text += std::to_string(low);
            if (high != low) text += ":" + std::to_string(high);
        }
        if (openFrom_) text += (text.empty() ? "" : ",") + std::to_string(*openFrom_) + ":*";
        return text;
    }

private:
    std::vector<std::pair<uint32_t, uint32_t>> ranges_;
    std::optional<uint32_t> openFrom_;
};

// Message literals go straight into the box store's next file.
class StoreSink final : public MessageSink {
public:
    // The start of each message, for its Message-ID.
    static constexpr size_t kHeadBytes = 64 * 1024;

    void Attach(BoxStore* store) { store_ = store; }
    bool Begin(uint64_t) override {
        Drop();
        if (store_ == nullptr || !store_->Begin()) return false;
        open_ = true;
        bytes_ = 0;
        head_.clear();
        return true;
    }
    void Put(std::string_view bytes) override {
        store_->Writer().WriteRaw(bytes);
        bytes_ += int64_t(bytes.size());
        if (head_.size() < kHeadBytes) head_.append(bytes.substr(0, kHeadBytes - head_.size()));
    }
    bool Open() const { return open_; }
    int64_t Bytes() const { return bytes_; }
    const std::string& Head() const { return head_; }
    // Queues the message written for the next commit.
    bool Finish() {
        open_ = false;
        return store_->Finish(bytes_);
    }
    void Drop() {
        if (open_) store_->Discard();
        open_ = false;
    }

private:
    BoxStore* store_ = nullptr;
    bool open_ = false;
    int64_t bytes_ = 0;
    std::string head_;
};

// What one FETCH response carried.
struct FetchItems {
    std::optional<uint32_t> uid;
    std::optional<uint64_t> size;
    bool hasMessage = false;
    bool messageCut = false;
    std::optional<std::string> header;  // BODY[HEADER.FIELDS ...]
};

FetchItems ItemsOf(const Response& r) {
    FetchItems items;
    const std::vector<Token>& t = r.tokens;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i].kind != Token::Kind::kAtom) continue;
        if (SameWord(t[i].text, "UID") && t[i + 1].kind == Token::Kind::kAtom) {
            if (const auto v = NumberOf(t[i + 1].text); v && *v > 0) items.uid = uint32_t(*v);
        } else if (SameWord(t[i].text, "RFC822.SIZE") && t[i + 1].kind == Token::Kind::kAtom) {
            items.size = NumberOf(t[i + 1].text, UINT64_MAX / 10);
        } else if (t[i + 1].kind == Token::Kind::kMessage) {
            items.hasMessage = true;
            items.messageCut = t[i + 1].cut;
        } else if (StartsWithIgnoreCase(t[i].text, "BODY[HEADER") && t[i + 1].kind == Token::Kind::kString) {
            items.header = t[i + 1].text;
        }
    }
    return items;
}

bool IsFetch(const Response& r) {
    return r.kind == Response::Kind::kUntagged && r.status.empty() && r.tokens.size() >= 2 &&
           SameWord(r.tokens[1].text, "FETCH");
}

// A string as an IMAP quoted string when it can be one (RFC 3501 section 9).
bool Quotable(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0 || u == '\r' || u == '\n' || u > 0x7e) return false;
    }
    return true;
}

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Base64(std::string_view bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

class ImapSession {
public:
    ImapSession(const ImapAccount& account, FailureRecord& failures)
        : account_(account),
          failures_(failures),
          socket_(account.wait, account.callLimit),
          reader_(&sink_),
          buffer_(new char[pop3::kReceiveBufferSize]) {}
    ~ImapSession() {
        sink_.Drop();
        ::explicit_bzero(secret_.data(), secret_.size());
    }

    int32_t Run(const std::string& boxDir, const std::string& extension, bool deleteAfter);

private:
    // A message written to the store and waiting for its commit.
    struct Fetched {
        uint32_t uid;
        ImapRecord::Stored stored;
    };

    void Note(const std::string& text) { failures_.Note(text); }
    // The socket's failure when the connection is gone, else `otherwise`.
    std::string Lost(const std::string& what, const std::string& otherwise) const {
        return socket_.IsOpen() ? what + ": " + otherwise : what + ": " + socket_.Failure();
    }

    bool Connect();
    bool Greeting();
    bool Send(const std::string& line) { return socket_.Send(line); }
    std::string NextTag() { return "k" + std::to_string(++tags_); }
    // Reads the next whole response into reader_.Current(); false when the
    // connection ended or the server broke the framing (then closed).
    bool ReadResponse();
    // Sends `command` under a new tag and reads up to its tagged response,
    // handing each untagged one to `untagged`. The tagged response, or none
    // when the connection ended first.
    std::optional<Response> Command(const std::string& command,
                                    const std::function<void(Response&)>& untagged = nullptr);
    // Reads up to the tagged response of `tag`.
    std::optional<Response> Await(const std::string& tag, const std::function<void(Response&)>& untagged);
    void TakeCapabilities(std::string_view list);
    void NoteUntagged(const Response& r);
    bool Capable(std::string_view name) const { return capabilities_.count(ToLower(name)) != 0; }
    bool AskCapabilities();
    bool SecureWhenOffered();
    int32_t Login();
    std::optional<Response> Authenticate();
    std::optional<Response> LoginCommand();
    bool Select();
    // The messages to fetch when UIDVALIDITY changed: every message on the
    // server whose Message-ID and size match no stored one; the others are
    // recorded under their new UIDs.
    bool MatchAfterNewValidity(std::map<uint32_t, ImapRecord::Stored> old, UidSet& wanted, uint32_t& highest);
    int32_t Fetch(const std::string& set, uint32_t listedHighest);
    void OnFetch(Response& r);
    // Records the messages of `batch` the store says are on disk (and notes the
    // others to fetch again); empties the batch.
    void Apply(const std::vector<bool>& stored, std::vector<Fetched>& batch);
    // Stores the queued batch on the store's thread, after finishing and
    // recording the batch begun before.
    void CommitInBackground();
    // Finishes the batch begun and stores the queued one; the caller saves the record.
    void CommitRest();
    void Delete();
    void Logout();

    const ImapAccount& account_;
    FailureRecord& failures_;
    std::string secret_;
    pop3::Pop3Socket socket_;
    StoreSink sink_;
    ResponseReader reader_;
    std::string pending_;
    std::unique_ptr<char[]> buffer_;
    std::optional<ImapServer> server_;
    std::set<std::string> capabilities_;
    unsigned tags_ = 0;
    bool loggedIn_ = false;
    bool loggingOut_ = false;
    // From SELECT.
    std::optional<uint32_t> exists_, validity_, uidNext_;
    // During the fetch.
    std::optional<BoxStore> store_;
    std::optional<ImapRecord> record_;
    std::vector<Fetched> queued_;
    std::vector<Fetched> committing_;  // being stored on the store's thread
    std::set<uint32_t> failed_;  // UIDs to fetch again
    uint32_t highestSeen_ = 0;
    int32_t taken_ = 0;  // messages stored or queued in this call
    int32_t counted_ = 0;
};

bool ImapSession::ReadResponse() {
    if (reader_.Complete()) reader_.Next();
    if (!pending_.empty()) pending_.erase(0, reader_.Feed(pending_));
    while (!reader_.Complete()) {
        if (reader_.Failed()) {
            Note(reader_.Failure());
            socket_.Close();
            return false;
        }
        const ssize_t n = socket_.Receive(buffer_.get(), pop3::kReceiveBufferSize);
        if (n <= 0) return false;
        const size_t used = reader_.Feed(std::string_view(buffer_.get(), size_t(n)));
        if (used < size_t(n)) pending_.append(buffer_.get() + used, size_t(n) - used);
    }
    return true;
}

void ImapSession::NoteUntagged(const Response& r) {
    if (r.status == "BYE") {
        // The answer to LOGOUT; anywhere else the server is leaving (RFC 3501 section 7.1.5).
        if (!loggingOut_) Note("the server ended the session: " + Said(r, account_.password));
    } else if (r.status == "OK" && StartsWithIgnoreCase(r.code, "CAPABILITY ")) {
        TakeCapabilities(std::string_view(r.code).substr(11));
    } else if (r.status.empty() && !r.tokens.empty() && SameWord(r.tokens[0].text, "CAPABILITY")) {
        capabilities_.clear();
        for (size_t i = 1; i < r.tokens.size(); ++i) capabilities_.insert(ToLower(r.tokens[i].text));
    }
}

void ImapSession::TakeCapabilities(std::string_view list) {
    capabilities_.clear();
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = std::min(list.find(' ', at), list.size());
        if (end > at) capabilities_.insert(ToLower(list.substr(at, end - at)));
        at = end + 1;
    }
}

std::optional<Response> ImapSession::Await(const std::string& tag, const std::function<void(Response&)>& untagged) {
    while (ReadResponse()) {
        Response& r = reader_.Current();
        if (r.kind == Response::Kind::kTagged && r.tag == tag) return std::move(r);
        if (r.kind == Response::Kind::kUntagged) {
            NoteUntagged(r);
            if (untagged) untagged(r);
        }
    }
    return std::nullopt;
}

std::optional<Response> ImapSession::Command(const std::string& command,
                                             const std::function<void(Response&)>& untagged) {
    const std::string tag = NextTag();
    if (!Send(tag + " " + command + "\r\n")) return std::nullopt;
    return Await(tag, untagged);
}

bool ImapSession::Connect() {
    server_ = ParseImapServer(account_.server);
    if (!server_) {
        Note("the server is not given as imap://host[:port] or imaps://host[:port]");
        return false;
    }
    if (!socket_.Connect(server_->host, server_->port, LoadImapPolicy())) {
        Note(socket_.Failure());
        return false;
    }
    if (server_->implicitTls && !socket_.StartTls(server_->host)) {
        Note(socket_.Failure());
        return false;
    }
    return Greeting();
}

bool ImapSession::Greeting() {
    if (!ReadResponse()) {
        Note("greeting: " + (socket_.IsOpen() ? std::string("no greeting") : socket_.Failure()));
        return false;
    }
    const Response& r = reader_.Current();
    if (r.kind != Response::Kind::kUntagged || (r.status != "OK" && r.status != "PREAUTH")) {
        Note("the server's greeting was not OK: " + Said(r, account_.password));
        return false;
    }
    NoteUntagged(r);
    // PREAUTH over clear text would hand the mailbox to whoever sits in the path;
    // it is taken only as TLS from the start gives it.
    loggedIn_ = r.status == "PREAUTH" && socket_.IsSecure();
    return true;
}

bool ImapSession::AskCapabilities() {
    const std::optional<Response> done = Command("CAPABILITY");
    if (!done) {
        Note(Lost("CAPABILITY", "no answer"));
        return false;
    }
    return true;
}

bool ImapSession::SecureWhenOffered() {
    if (capabilities_.empty() && !AskCapabilities()) return false;
    if (socket_.IsSecure()) return true;
    if (Capable("STARTTLS")) {
        const std::optional<Response> done = Command("STARTTLS");
        std::string failure;
        if (!done || done->status != "OK")
            failure = done ? "STARTTLS: the server offered TLS but refused to switch (" +
                                 Said(*done, account_.password) + ")"
                           : Lost("STARTTLS", "no answer");
        else if (!pending_.empty())
            // Bytes sent before the handshake could pose as responses inside TLS.
            failure = "STARTTLS: the server sent more than its answer before TLS";
        else if (!socket_.StartTls(server_->host))
            failure = socket_.Failure();
        if (!failure.empty()) {
            Note(failure + "; the password was not sent");
            socket_.Close();
            return false;
        }
        // What the server said before TLS may have been forged (RFC 3501 section 6.2.1).
        capabilities_.clear();
        return AskCapabilities();
    }
    if (Capable("LOGINDISABLED")) {
        Note("the server takes no password without TLS (LOGINDISABLED) and offers no STARTTLS; the password was not "
             "sent");
        return false;
    }
    return true;
}

std::optional<Response> ImapSession::Authenticate() {
    // RFC 4616: authorization identity empty, then user and password.
    secret_ = std::string(1, '\0') + account_.user + std::string(1, '\0') + account_.password;
    std::string response = Base64(secret_);
    const std::string tag = NextTag();
    std::optional<Response> done;
    if (Capable("SASL-IR")) {
        // RFC 4959: the response goes with the command, one round trip.
        std::string line = tag + " AUTHENTICATE PLAIN " + response + "\r\n";
        const bool sent = Send(line);
        ::explicit_bzero(line.data(), line.size());
        if (sent) done = Await(tag, nullptr);
    } else if (Send(tag + " AUTHENTICATE PLAIN\r\n")) {
        while (ReadResponse()) {
            Response& r = reader_.Current();
            if (r.kind == Response::Kind::kContinuation) {
                std::string line = response + "\r\n";
                const bool sent = Send(line);
                ::explicit_bzero(line.data(), line.size());
                if (!sent) break;
            } else if (r.kind == Response::Kind::kTagged && r.tag == tag) {
                done = std::move(r);
                break;
            } else if (r.kind == Response::Kind::kUntagged) {
                NoteUntagged(r);
            }
        }
    }
    ::explicit_bzero(response.data(), response.size());
    return done;
}

std::optional<Response> ImapSession::LoginCommand() {
    // Each of the two as a quoted string, or as a literal when it cannot be one.
    std::vector<std::string> parts = {account_.user, account_.password};
    const std::string tag = NextTag();
    std::string line = tag + " LOGIN";
    const bool nonSync = Capable("LITERAL+");
    for (size_t i = 0; i < parts.size(); ++i) {
        if (Quotable(parts[i])) {
            line += " " + Quoted(parts[i]);
            continue;
        }
        line += " {" + std::to_string(parts[i].size()) + (nonSync ? "+}\r\n" : "}\r\n");
        if (!nonSync) {
            const bool sent = Send(line);
            ::explicit_bzero(line.data(), line.size());
            line.clear();
            if (!sent || !ReadResponse()) return std::nullopt;
            Response& r = reader_.Current();
            if (r.kind != Response::Kind::kContinuation) return r.kind == Response::Kind::kTagged ? std::optional<Response>(std::move(r)) : std::nullopt;
        }
        line += parts[i];
    }
    line += "\r\n";
    const bool sent = Send(line);
    ::explicit_bzero(line.data(), line.size());
    for (std::string& part : parts) ::explicit_bzero(part.data(), part.size());
    if (!sent) return std::nullopt;
    return Await(tag, nullptr);
}

int32_t ImapSession::Login() {
    if (!SecureWhenOffered()) return kNoConnection;
    if (loggedIn_) return 0;
    const bool plain = Capable("AUTH=PLAIN");
    const std::optional<Response> done = plain ? Authenticate() : LoginCommand();
    if (!done) {
        Note(Lost("login", "no answer"));
        return kLoginRefused;
    }
    if (done->status != "OK") {
        Note("the server refused the login: " + Said(*done, account_.password));
        return kLoginRefused;
    }
    loggedIn_ = true;
    // Capabilities change with the login; the OK may list the new ones.
    if (StartsWithIgnoreCase(done->code, "CAPABILITY ")) TakeCapabilities(std::string_view(done->code).substr(11));
    else if (!AskCapabilities()) return kNoConnection;
    return 0;
}

bool ImapSession::Select() {
    const std::optional<Response> done = Command("SELECT INBOX", [&](Response& r) {
        if (r.status == "OK" && StartsWithIgnoreCase(r.code, "UIDVALIDITY "))
            if (const auto v = NumberOf(std::string_view(r.code).substr(12))) validity_ = uint32_t(*v);
        if (r.status == "OK" && StartsWithIgnoreCase(r.code, "UIDNEXT "))
            if (const auto v = NumberOf(std::string_view(r.code).substr(8))) uidNext_ = uint32_t(*v);
        if (r.status.empty() && r.tokens.size() >= 2 && SameWord(r.tokens[1].text, "EXISTS"))
            if (const auto v = NumberOf(r.tokens[0].text)) exists_ = uint32_t(*v);
    });
    if (!done) {
        Note(Lost("SELECT INBOX", "no answer"));
        return false;
    }
    if (done->status != "OK") {
        Note("SELECT INBOX: " + Said(*done, account_.password));
        return false;
    }
    if (!validity_) {
        // Without it no UID can be trusted from one call to the next.
        Note("SELECT INBOX: the server gave no UIDVALIDITY; nothing fetched");
        return false;
    }
    return true;
}

bool ImapSession::MatchAfterNewValidity(std::map<uint32_t, ImapRecord::Stored> old, UidSet& wanted,
                                        uint32_t& highest) {
    std::multimap<std::pair<std::string, uint64_t>, bool> have;
    for (auto& [uid, stored] : old)
        if (!stored.messageId.empty()) have.emplace(std::make_pair(stored.messageId, stored.size), true);
    std::vector<std::pair<uint32_t, ImapRecord::Stored>> listed;
    const std::optional<Response> done =
        Command("UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", [&](Response& r) {
            if (!IsFetch(r)) return;
            const FetchItems items = ItemsOf(r);
            if (!items.uid || !items.size) return;
            listed.push_back({*items.uid, {*items.size, items.header ? MessageIdOf(*items.header) : std::string()}});
        });
    if (!done || done->status != "OK") {
        Note(done ? "listing the mailbox after its UIDVALIDITY changed: " + Said(*done, account_.password)
                  : Lost("listing the mailbox after its UIDVALIDITY changed", "no answer"));
        return false;
    }
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [uid, stored] : listed) {
        highest = std::max(highest, uid);
        const auto match = stored.messageId.empty() ? have.end() : have.find({stored.messageId, stored.size});
        if (match != have.end()) {
            // Already in the box: known under its new UID from now on.
            have.erase(match);
            record_->Add(uid, std::move(stored));
        } else {
            wanted.Add(uid);
        }
    }
    return true;
}

void ImapSession::OnFetch(Response& r) {
    if (!IsFetch(r)) return;
    const FetchItems items = ItemsOf(r);
    if (!items.hasMessage) return;  // a flag change, or a message we did not ask for
    if (items.uid) highestSeen_ = std::max(highestSeen_, *items.uid);
    if (items.messageCut) {
        // Read and dropped; it stays on the server and is not asked for again.
        Note("message UID " + (items.uid ? std::to_string(*items.uid) : std::string("?")) +
             ": larger than " + std::to_string(kMaxMessageBytes) + " bytes; left on the server");
        sink_.Drop();
        return;
    }
    if (!sink_.Open()) {
        // The store could not take it (noted by the store): fetched again next time.
        if (items.uid) failed_.insert(*items.uid);
        return;
    }
    if (!items.uid || *items.uid < record_->Next() || record_->StoredMessages().count(*items.uid)) {
        // No UID to record it by, or one stored already (n:* gives the last
        // message when nothing is newer).
        sink_.Drop();
        return;
    }
    if (taken_ >= account_.mostMessages) {
        sink_.Drop();
        failed_.insert(*items.uid);
        return;
    }
    const std::string messageId = MessageIdOf(sink_.Head());
    const uint64_t size = uint64_t(sink_.Bytes());
    if (!sink_.Finish()) {
        failed_.insert(*items.uid);
        return;
    }
    ++taken_;
    queued_.push_back(Fetched{*items.uid, {size, messageId}});
    // A full batch goes to the disk while the next one arrives.
    if (store_->BatchFull()) CommitInBackground();
}

void ImapSession::Apply(const std::vector<bool>& stored, std::vector<Fetched>& batch) {
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i < stored.size() && stored[i]) {
            record_->Add(batch[i].uid, std::move(batch[i].stored));
            ++counted_;
        } else {
            failed_.insert(batch[i].uid);
        }
    }
    batch.clear();
}

void ImapSession::CommitInBackground() {
    // The batch begun before is on disk first: records keep the batches' order.
    Apply(store_->FinishCommit(), committing_);
    // On disk before the server hears of any of them.
    if (record_->Changed()) record_->Save(failures_);
    committing_ = std::move(queued_);
    queued_.clear();
    store_->StartCommit();
}

void ImapSession::CommitRest() {
    Apply(store_->FinishCommit(), committing_);
    Apply(store_->Commit(), queued_);
}

int32_t ImapSession::Fetch(const std::string& set, uint32_t listedHighest) {
    const std::optional<Response> done =
        Command("UID FETCH " + set + " (UID RFC822.SIZE BODY.PEEK[])", [&](Response& r) { OnFetch(r); });
    if (!done) {
        // Cut inside a message: its file goes, and it is fetched whole next time.
        sink_.Drop();
        Note(Lost("UID FETCH", "no answer") + "; what was not stored stays on the server");
    } else if (done->status != "OK") {
        Note("UID FETCH: " + Said(*done, account_.password));
    }
    CommitRest();
    if (taken_ >= account_.mostMessages)
        Note("more than " + std::to_string(account_.mostMessages) + " new messages; the rest come with the next fetch");
    // Everything below the first message not stored is dealt with; a call
    // that ended early deals with nothing past what it stored.
    uint32_t next = record_->Next();
    if (done && done->status == "OK")
        next = std::max({next, listedHighest == UINT32_MAX ? listedHighest : listedHighest + 1,
                         highestSeen_ == UINT32_MAX ? highestSeen_ : highestSeen_ + 1});
    else if (!record_->StoredMessages().empty())
        next = std::max(next, std::min(record_->StoredMessages().rbegin()->first + 1, UINT32_MAX));
    if (!failed_.empty()) next = std::min(next, *failed_.begin());
    // A message after a failed one that was stored stays known by its stored entry.
    record_->SetNext(next);
    if (record_->Changed()) record_->Save(failures_);
    return counted_;
}

void ImapSession::Delete() {
    UidSet set;
    std::vector<uint32_t> uids;
    for (const auto& [uid, stored] : record_->StoredMessages()) {
        set.Add(uid);
        uids.push_back(uid);
    }
    if (set.Empty() || !socket_.IsOpen()) return;
    const std::string text = set.Text();
    const std::optional<Response> marked = Command("UID STORE " + text + " +FLAGS.SILENT (\\Deleted)");
    if (!marked || marked->status != "OK") {
        Note(marked ? "marking stored messages deleted: " + Said(*marked, account_.password)
                    : Lost("UID STORE", "no answer"));
        return;
    }
    std::optional<Response> expunged;
    if (Capable("UIDPLUS")) {
        expunged = Command("UID EXPUNGE " + text);
    } else {
        // EXPUNGE removes every message marked, also those another client marked
        // and may still want: only when ours are the only ones.
        bool othersMarked = false;
        const std::set<uint32_t> ours(uids.begin(), uids.end());
        const std::optional<Response> searched = Command("UID SEARCH DELETED", [&](Response& r) {
            if (r.status.empty() && !r.tokens.empty() && SameWord(r.tokens[0].text, "SEARCH"))
                for (size_t i = 1; i < r.tokens.size(); ++i)
                    if (const auto v = NumberOf(r.tokens[i].text); !v || !ours.count(uint32_t(*v))) othersMarked = true;
        });
        if (!searched || searched->status != "OK" || othersMarked) {
            Note("other messages in the mailbox are marked deleted; the stored ones stay marked on the server "
                 "until it is expunged");
            return;
        }
        expunged = Command("EXPUNGE");
    }
    if (!expunged || expunged->status != "OK") {
        Note(expunged ? "expunging stored messages: " + Said(*expunged, account_.password)
                      : Lost("EXPUNGE", "no answer"));
        return;
    }
    for (const uint32_t uid : uids) record_->Remove(uid);
    if (record_->Changed()) record_->Save(failures_);
}

void ImapSession::Logout() {
    if (!socket_.IsOpen()) return;
    loggingOut_ = true;
    const std::string tag = NextTag();
    if (Send(tag + " LOGOUT\r\n")) Await(tag, nullptr);
    socket_.Close();
}

int32_t ImapSession::Run(const std::string& boxDir, const std::string& extension, bool deleteAfter) {
    if (!Connect()) return kNoConnection;
    const int32_t login = Login();
    if (login != 0) {
        Logout();
        return login;
    }
    if (!Select()) {
        Logout();
        return 0;
    }
    store_.emplace(boxDir, extension, "imap_", failures_);
    if (!store_->Open()) {
        Logout();
        return 0;
    }
    sink_.Attach(&*store_);
    record_.emplace(boxDir, server_->host, account_.user);
    if (!record_->Load(failures_)) {
        Logout();
        return 0;
    }
    UidSet wanted;
    uint32_t listedHighest = 0;
    if (!record_->HasValidity() || record_->Validity() != *validity_) {
        std::map<uint32_t, ImapRecord::Stored> old = record_->StoredMessages();
        const bool had = record_->HasValidity();
        record_->Reset(*validity_);
        if (had && exists_.value_or(1) > 0) {
            if (!MatchAfterNewValidity(std::move(old), wanted, listedHighest)) {
                Logout();
                return 0;
            }
            // Nothing listed is new: every one below the highest is dealt with.
            if (wanted.Empty()) record_->SetNext(listedHighest + (listedHighest < UINT32_MAX ? 1 : 0));
        } else {
            wanted.AddFrom(1);
        }
    } else {
        // Everything from Next() on that no earlier call stored.
        uint32_t from = record_->Next();
        for (auto it = record_->StoredMessages().lower_bound(from); it != record_->StoredMessages().end(); ++it) {
            if (it->first > from) wanted.AddRange(from, it->first - 1);
            from = it->first + 1;
        }
        if (!uidNext_ || from < *uidNext_) wanted.AddFrom(from);
    }
    if (exists_.value_or(1) > 0 && !wanted.Empty()) {
        std::string set = wanted.Text();
        if (set.size() > kMaxUidSetText) set = std::to_string(record_->Next()) + ":*";
        Fetch(set, listedHighest);
    } else if (record_->Changed()) {
        record_->Save(failures_);
    }
    store_.reset();
    if (deleteAfter && socket_.IsOpen()) Delete();
    Logout();
    return counted_;
}

}  // namespace

int32_t FetchImapAccount(const ImapAccount& account, const std::string& boxDir, const std::string& extension,
                         bool deleteAfterRetrieve, FailureRecord& failures) {
    int32_t result = kNoConnection;
    RunRecorded(failures, "internal failure: ", [&] {
        ImapSession session(account, failures);
        result = session.Run(boxDir, extension, deleteAfterRetrieve);
    });
    return result;
}

ImapAccount AccountFromEnvironment(std::string server, std::string user, std::string password) {
    ImapAccount account;
    account.server = std::move(server);
    account.user = std::move(user);
    account.password = std::move(password);
    account.wait = pop3::WaitFromEnvironment();
    account.callLimit = pop3::DeadlineFromEnvironment();
    return account;
}

}  // namespace kovax::imap
