#pragma once
// One SMTP delivery (RFC 821 dialogue): greeting, HELO, MAIL FROM, one RCPT TO
// per recipient, DATA, the message with dot-stuffing, the final dot, QUIT.
// Event-driven: server replies, socket events and finished sends are fed into a
// state machine; the owner hears the result once, when the dialogue ends.
// Any refused command fails the whole delivery; there are no retries.
//
// With TLS or authentication asked for (SmtpSecurity), the dialogue is ESMTP:
// EHLO, then STARTTLS (RFC 3207) and EHLO again, or TLS from the connect on
// (the submission port 465 form), then AUTH PLAIN or LOGIN (RFC 4954), and the
// server's SIZE (RFC 1870) is respected before MAIL FROM. What was asked for is
// required: a server that does not offer it fails the delivery, never a fall-back
// to less; the password goes out only inside TLS unless the administrator
// allows otherwise, and no text the session keeps or shows holds it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "sender/ehlo_capabilities.h"
#include "platform/line_reader.h"
#include "sender/address_list.h"
#include "sender/conn_mgr.h"
#include "sender/reply_reader.h"
#include "sender/send_limits.h"
#include "sender/socket_layer.h"

namespace kovax::sender {

struct SmtpSecurity {
    enum Transport { kPlain = 0, kStartTls = 1, kImplicitTls = 2 };
    enum Auth { kNoAuth = 0, kAuthPlain = 1, kAuthLogin = 2 };
    Transport transport = kPlain;
    Auth auth = kNoAuth;
    std::string caFile;           // certificates to trust; empty: the system's store
    bool authWithoutTls = false;  // the administrator lets the password go out in clear text
    std::string user;
    std::string password;
    uint64_t messageSize = 0;     // the message's bytes, checked against SIZE; 0: not checked
};

class CSMTP : public CConnOwner, public CStreamReceiver {
public:
    enum Result { kCancelled = 0, kDelivered = 1, kFailed = 2 };

    explicit CSMTP(std::chrono::milliseconds wait = kDefaultWait);
    ~CSMTP() override;
    CSMTP(const CSMTP&) = delete;
    CSMTP& operator=(const CSMTP&) = delete;

    // Starts the delivery of the lines of `input` (line ends already stripped)
    // from `sender` to every address of `recipients`. `input` and `recipients`
    // are not owned and must stay until the result has been told. Returns 1.
    int Start(const char* server, uint16_t port, LineReader* input, const char* sender,
              CAddressList* recipients);
    // For the deliveries started after it; by default none: HELO in clear text.
    void SetSecurity(SmtpSecurity security);
    // Ends the dialogue as cancelled; the owner hears of it only with `notify`.
    void Abort(bool notify);

    int GetResult() const { return result_; }
    int LastError() const { return lastError_; }
    // Where a failed delivery stopped ("RCPT TO", "sending the message", ...);
    // empty unless the result is kFailed.
    const char* FailedStep() const { return failedStep_; }
    // The first digit of the server's reply that failed the delivery (0: no
    // reply did, e.g. the connection ended), and that reply's line.
    int FailedReplyClass() const { return failedReplyClass_; }
    const std::string& FailedReply() const { return failedReply_; }
    // Why the delivery failed when the session itself decided it (no STARTTLS
    // offered, the certificate refused, the message too large ...); empty otherwise.
    const std::string& FailedReason() const { return failedReason_; }
    // The server refused the user name and password.
    bool AuthenticationFailed() const { return authFailed_; }

    // Called once, as soon as the server has taken the message (its reply to
    // the final dot), before QUIT: from then on the mail is delivered, whatever
    // happens to the rest of the dialogue.
    std::function<void()> accepted;

    void ConnectionDone(uintptr_t context, int result) override;
    void StreamCallback(uintptr_t context, int type, int error, const void* buffer) override;

protected:
    // Tells the owner the result; called once, at the end, when notification is on.
    virtual void NotifyOwner(int result) = 0;

private:
    enum Event {
        kStep = 0,
        kConnected = 1,
        kClosed = 2,
        kReply1 = 3,  // kReply1 + n - 1: a complete reply whose code starts with digit n
        kReply2 = 4,
        kReply3 = 5,
        kReply4 = 6,
        kReply5 = 7,
        kLineSent = 8,
        kConnectFailed = 9,
        kAbort = 10,
        kTlsDone = 11,
        kTlsFailed = 12,
    };
    using State = bool (CSMTP::*)(int event);

    void Run(int event);
    static const char* StepName(State state);
    bool Go(State next) {
        state_ = next;
        return true;
    }
    bool Fail(State next) {
        if (!*failedStep_) failedStep_ = StepName(state_);
        result_ = kFailed;
        return Go(next);
    }
    // Fail, because of the reply `event` just read.
    bool FailOnReply(int event, State next) {
        if (!*failedStep_) {
            failedReplyClass_ = event - kReply1 + 1;
            failedReply_ = Shown(replies_.LastReply());
        }
        return Fail(next);
    }
    // Fail for a reason of the session's own.
    bool FailFor(const std::string& reason, State next) {
        if (!*failedStep_) failedReason_ = reason;
        return Fail(next);
    }
    bool Cancel() {
        result_ = kCancelled;
        return Go(&CSMTP::Finish);
    }
    // Formats a command (at most one %s, for `argument`) into the line buffer
    // and sends it, then moves to `next` (none: stays). A command that cannot be
    // sent fails the session at once, without QUIT. The driver's answer.
    bool Command(const char* format, const char* argument, State next);
    // The answer of a waiting state to anything but its expected event: a
    // refusal fails with QUIT, a closed connection without, abort cancels.
    bool Unexpected(int event);
    bool SendNextLine();
    void ReadReply();

    bool Idle(int event);
    bool StartSession(int event);
    bool AwaitConnection(int event);
    bool AwaitGreeting(int event);
    bool AwaitHeloReply(int event);
    bool AwaitImplicitTls(int event);
    bool AwaitEhloReply(int event);
    bool AwaitStartTlsReply(int event);
    bool AwaitTlsHandshake(int event);
    bool AwaitAuthReply(int event);
    bool AwaitLoginUserPrompt(int event);
    bool AwaitLoginPasswordPrompt(int event);
    // Begins TLS on the connection, then waits in `next` for its end.
    bool BeginTls(State next);
    // What follows a successful EHLO: STARTTLS, AUTH or, when all that was asked
    // for is done, the SIZE check and MAIL FROM.
    bool AfterEhlo();
    bool SendMailFrom();
    // The reply line with anything that would show the password replaced.
    std::string Shown(const std::string& reply) const;
    void ForgetSecrets();
    bool AwaitMailReply(int event);
    bool AwaitRcptReply(int event);
    bool AwaitDataReply(int event);
    bool SendData(int event);
    bool AwaitDataEndReply(int event);
    bool SendQuit(int event);
    bool AwaitQuitReply(int event);
    bool Finish(int event);

    int result_ = kFailed;
    CConnMgr connection_;
    CStreamSocket socket_;
    ReplyReader replies_;
    char line_[kLineBufferSize];
    bool dataBlocked_ = false;
    State state_ = &CSMTP::Idle;
    int lastError_ = 0;
    const char* failedStep_ = "";
    int failedReplyClass_ = 0;
    std::string failedReply_;
    std::string failedReason_;
    bool authFailed_ = false;
    bool authenticated_ = false;
    SmtpSecurity security_;
    EhloCapabilities capabilities_;
    std::string server_;
    std::string host_;
    std::string sender_;
    uint16_t port_ = 0;
    LineReader* input_ = nullptr;
    CAddressList* recipients_ = nullptr;
    bool notify_ = false;
    std::chrono::milliseconds wait_;
    Timer timer_;
};

// The session of the sending program: posts `message` (wParam as given,
// lParam = the result) to a window when the dialogue ends.
class CSMTPWindow : public CSMTP {
public:
    CSMTPWindow(Window* window, unsigned message, uintptr_t wParam, std::chrono::milliseconds wait = kDefaultWait)
        : CSMTP(wait), window_(window), message_(message), wParam_(wParam) {}

protected:
    void NotifyOwner(int result) override { PostMessage(window_, message_, wParam_, result); }

private:
    Window* window_;
    unsigned message_;
    uintptr_t wParam_;
};

}  // namespace kovax::sender
