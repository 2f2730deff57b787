#pragma once
// One POP3 dialogue (RFC 1939) with one server for one account, from the greeting
// to QUIT, and the retrieval of its messages into a box directory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/box_store.h"
#include "pop3/pop3_limits.h"
#include "pop3/pop3_socket.h"
#include "pop3/pop3_text.h"
#include "pop3/reply_stream.h"
#include "pop3/uid_record.h"

namespace kovax::pop3 {

// Dialogue states.
enum : int32_t {
    kNotConnected = 0,  // also: greeting negative, or after QUIT
    kGreeted = 1,
    kLoginUnderWay = 2,  // between the USER and PASS replies
    kUserSent = 3,
    kPassSent = 4,
    kTransaction = 5,  // logged in
};

// How a command ended. Only the exports turn these into their documented codes
// (-1 for kNotConnected, -3 for kRefused).
enum class Pop3Result { kOk, kNotConnected, kRefused };

// What became of one RETR.
struct RetrieveResult {
    int64_t written = 0;    // message bytes received and written
    bool complete = false;  // the reply arrived up to its terminating line
    bool kept = false;      // complete and queued in the box store
};

class CPop3Connection {
public:
    // Connects to the server that `server` names (see ParseServerAddress; `port`
    // when a clear-text form names none), over TLS from the start for
    // `pop3s://`, and reads the greeting. State() is kGreeted on success and
    // kNotConnected on any failure (the reason is in LastFailure()). Only
    // addresses `policy` allows are connected to; the password never goes
    // anywhere else. Every wait is at most `wait`, and the whole dialogue at
    // most `callLimit` from here: past it the connection is dropped as when the
    // server goes, without QUIT.
    CPop3Connection(std::string_view server, std::string user, std::string password, uint16_t port,
                    bool deleteAfterRetrieve, std::chrono::milliseconds wait = kDefaultWait,
                    const OutboundPolicy& policy = LoadFetchPolicy(),
                    std::chrono::milliseconds callLimit = kDefaultDeadline);
    // Sends QUIT unless the state is kNotConnected, then closes the connection.
    ~CPop3Connection();
    CPop3Connection(const CPop3Connection&) = delete;
    CPop3Connection& operator=(const CPop3Connection&) = delete;

    int32_t State() const { return state_; }

    // The box directory (made to end in "/"), the extension of stored names
    // (with its dot) and whether stored messages are deleted on the server.
    void SetRetrieval(std::string targetDir, std::string extension, bool deleteAfterRetrieve);
    const std::string& TargetDir() const { return targetDir_; }
    // The most messages RetrieveAll looks at (kMaxMessagesPerCall unless set).
    void LimitMessages(int32_t most) { mostMessages_ = most; }

    // Sends the bytes of a command; a failure shows in the reply read after it.
    void SendCommand(std::string_view text);
    // Reads one reply into Reply() and returns the bytes received for it. A
    // multi-line reply is unstuffed and holds at most `limit` bytes after its
    // status line (later lines are read and dropped). A receive error, the peer
    // closing the connection, a silent server or an overlong status line ends
    // the read with what had arrived.
    int32_t ReadReply(bool multiLine, size_t limit = kMaxMultiLineReply);
    // Whether the last reply is positive; steps the state 0 -> 1, 1 -> 2, 4 -> 5 if so.
    bool IsPositive();
    const CPop3Text& Reply() const { return reply_; }
    // Whether lines of the last multi-line reply were dropped at its limit.
    bool ReplyTruncated() const { return replyTruncated_; }
    // Whether the last reply arrived through its terminator (CR LF, or the
    // terminating line of a multi-line reply).
    bool ReplyComplete() const { return replyComplete_; }

    // kOk when logged in, kNotConnected when not greeted or when the switch to
    // TLS failed (no user name nor password is sent then), kRefused when the
    // USER or PASS reply is negative. On a clear-text connection it first asks
    // CAPA and switches to TLS (STLS, RFC 2595) when the server lists it.
    Pop3Result Login();
    bool IsSecure() const { return socket_.IsSecure(); }
    // Whether the server's CAPA listed PIPELINING (RFC 2449), as learned by Login().
    bool Pipelines() const { return pipelining_; }
    // Message count; none on a negative reply or one without the count.
    std::optional<int32_t> Stat();
    // Size in bytes of message n; none on a negative reply or one without the size.
    std::optional<int32_t> List(int32_t n);
    // Header block of message n, ending with its empty line; empty on a negative reply.
    CPop3Text Top(int32_t n);
    // The unique ids of messages 1..total (see ParseUidList); empty when the
    // server refuses UIDL; none (noted) when the listing ended before its
    // terminating line, since a cut listing would read as mail gone.
    std::optional<std::vector<std::string>> Uidl(int32_t total);
    // kOk on a positive reply; kRefused, noted as a failure, otherwise.
    Pop3Result Dele(int32_t n);
    // Sends QUIT and reads the reply; state becomes 0. kOk on a positive reply;
    // otherwise the failure is noted, as the server then deleted nothing (or
    // not everything marked). A positive reply commits the deletions: their
    // ids leave the record at once, as the server may give one to a new message.
    Pop3Result Quit();

    // Fetches every message not marked read into the box and returns how many
    // were stored complete. Read messages, and stored complete ones, are deleted
    // on the server when deletion is on; a stored one only once its file and
    // the box directory are on disk. When the server has UIDL, messages that an
    // earlier call stored are neither fetched nor counted (deleted when deletion
    // is on), and the ids stored are recorded (see UidRecord). A UIDL listing
    // cut short fetches, deletes and forgets nothing.
    int32_t RetrieveAll();
    // The upper-cased value of message n's "Status:" header (empty without one).
    std::string ReadStatus(int32_t n);
    // Fetches message n with RETR into the box store, which stores it with the
    // next batch. Nothing is kept when the server refuses it or the reply ends
    // before its terminating line. Only during RetrieveAll.
    RetrieveResult RetrieveToFile(int32_t n);

private:
    // A message queued in the store, in the store's order.
    struct Fetched {
        int32_t n;
        bool countable;  // as long as LIST announced
        std::string uid;  // empty without one
    };

    Pop3Result SendAndJudge(const std::string& command);
    // The reply parts of Top, List and Dele, for commands already sent.
    CPop3Text ReadTopReply();
    std::optional<int32_t> ReadListReply(int32_t n);
    Pop3Result ReadDeleReply(int32_t n);
    // DELE for each of `numbers`.
    void Delete(const std::vector<int32_t>& numbers);
    // Sends commands first..end-1 (`command` gives each with its line end) and
    // hands each reply, in order, to `read`: one at a time, or, when the server
    // pipelines, up to kPipelineWindow in flight. Sends nothing more once
    // `maySend` says no. Returns how far replies were read: `end`, or less when
    // `maySend` stopped it or the connection was lost.
    size_t Exchange(size_t first, size_t end, const std::function<std::string(size_t)>& command,
                    const std::function<void(size_t)>& read, const std::function<bool()>& maySend = nullptr);
    // The reply to a RETR already sent, into the box store (see RetrieveToFile).
    RetrieveResult ReceiveMessage(int32_t n);
    // Reads a RETR reply through its terminating line, message bytes to `sink`.
    RetrDecoder ReceiveInto(ByteSink& sink);
    static std::string StatusOf(const CPop3Text& header);
    // Asks CAPA and notes what this library uses of it; none when refused.
    void ReadCapabilities();
    // The STLS switch when the server offers it; false (noted, connection
    // closed) when it was offered and failed.
    bool SecureWhenOffered();
    void Queue(int32_t n, const RetrieveResult& result, std::optional<int32_t> size, std::string uid);
    // Stores the queued batch, on the store's thread when `inBackground` (its
    // messages are counted, recorded and deleted with the next call), after
    // finishing the batch begun before. Returns the messages counted.
    int32_t StoreQueued(bool inBackground);
    // Counts, records and deletes the messages of `batch` that the store's
    // `stored` says are on disk; empties the batch.
    int32_t Stored(const std::vector<bool>& stored, std::vector<Fetched>& batch);

    int32_t state_ = kNotConnected;
    std::string host_;
    std::string user_;
    std::string password_;
    uint16_t port_ = 0;
    bool offersStls_ = false;
    bool pipelining_ = false;
    std::string targetDir_;
    std::string extension_;
    bool deleteAfterRetrieve_;
    int32_t mostMessages_ = kMaxMessagesPerCall;
    CPop3Text reply_;
    bool replyTruncated_ = false;
    bool replyComplete_ = false;
    Pop3Socket socket_;
    std::string pending_;  // bytes received after the end of the last reply
    std::optional<BoxStore> store_;  // the box, during RetrieveAll
    std::vector<Fetched> queued_;      // fetched, not yet stored
    std::vector<Fetched> committing_;  // being stored on the store's thread
    std::optional<UidRecord> record_;  // from RetrieveAll to QUIT, when the server has UIDL
    std::vector<std::string> uids_;    // the UIDL listing, by message number
    std::vector<std::string> deletedUids_;  // ids of messages the server accepted DELE for
    std::unique_ptr<char[]> buffer_;  // kReceiveBufferSize bytes, off the caller's stack
};

// Reads the numbers of a "+OK %d" or "+OK %d %d" reply. False when the reply does
// not carry `count` numbers (or one is negative or too large).
bool ScanOkNumbers(std::string_view reply, int count, int32_t* values);

}  // namespace kovax::pop3
