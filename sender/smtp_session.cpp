/*
 * Runs one SMTP delivery as a state machine. state_ points at the member function for the current
 * step, and each outside event (connection result, readable socket, sent line, TLS result, timeout
 * or abort) reaches it through Run. A state returns true to be called again at once with kStep,
 * and false to wait. Start resets the per-delivery fields; the dialogue then goes through the
 * greeting, HELO or EHLO, an optional STARTTLS followed by a second EHLO, optional AUTH, MAIL
 * FROM, each RCPT TO, DATA, the lines, the final dot and QUIT, and Finish reports the result to
 * the owner.
 */
#include "sender/smtp_session.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

namespace kovax::sender {
namespace {

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

std::string Base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a NUL: 5 bytes
    // take 9, and the result is resized to its 8 characters.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    encoded.resize(size_t(length));
    return encoded;
}

void Wipe(std::string& secret) {
    // OPENSSL_cleanse overwrites the bytes with a call that is not optimized away; only then does
    // clear() drop them.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

CSMTP::CSMTP(std::chrono::milliseconds wait) : connection_(this, 0, wait), wait_(wait) {}

CSMTP::~CSMTP() {
    // With notify false, a session that is being destroyed sends its owner no notification.
    Abort(false);
    ForgetSecrets();
}

void CSMTP::SetSecurity(SmtpSecurity security) {
    // The old credentials are wiped before the new ones replace them.
    ForgetSecrets();
    security_ = std::move(security);
}

void CSMTP::ForgetSecrets() {
    Wipe(security_.user);
    Wipe(security_.password);
    OPENSSL_cleanse(line_, sizeof line_);
}

std::string CSMTP::Shown(const std::string& reply) const {
    // A server may repeat what it was sent; the user's own page and the logs must still not show it.
    const std::string& password = security_.password;
    if (!password.empty()) {
        // Besides the password in clear and in Base64, the first half of the Base64 AUTH PLAIN
        // response is searched for; on a match only the three-character code is kept.
        const std::string plain = Base64(std::string(1, '\0') + security_.user + '\0' + password);
        for (const std::string& secret : {password, Base64(password), plain.substr(0, plain.size() / 2)})
            if (reply.find(secret) != std::string::npos) return reply.substr(0, 3) + " (a reply that repeats the password, not shown)";
    }
    return reply;
}

int CSMTP::Start(const char* server, uint16_t port, LineReader* input, const char* sender,
                 CAddressList* recipients) {
    server_ = server;
    port_ = port;
    result_ = kFailed;
    failedStep_ = "";
    failedReplyClass_ = 0;
    failedReply_.clear();
    failedReason_.clear();
    authFailed_ = false;
    authenticated_ = false;
    capabilities_ = {};
    input_ = input;
    sender_ = sender;
    recipients_ = recipients;
    replies_.Clear();
    dataBlocked_ = false;
    notify_ = true;
    state_ = &CSMTP::StartSession;
    // The result always comes later, through NotifyOwner; the return value is always 1.
    Run(kStep);
    return 1;
}

void CSMTP::Abort(bool notify) {
    notify_ = notify;
    Run(kAbort);
}

void CSMTP::Run(int event) {
    while ((this->*state_)(event)) event = kStep;
}

void CSMTP::ConnectionDone(uintptr_t, int result) {
    if (result == CConnMgr::kConnected) {
        // From the connection on, a silence of wait_ arrives as a close with ETIMEDOUT.
        timer_.Start(wait_, [this] { StreamCallback(0, kStreamClosed, ETIMEDOUT, nullptr); });
        Run(kConnected);
    } else if (result == CConnMgr::kFailed) {
        lastError_ = connection_.LastError();
        Run(kConnectFailed);
    }
}

void CSMTP::StreamCallback(uintptr_t, int type, int error, const void* buffer) {
    lastError_ = error;
    // Every sign of life from the server restarts the wait for the next one.
    if (state_ != &CSMTP::Idle) timer_.Start(wait_, [this] { StreamCallback(0, kStreamClosed, ETIMEDOUT, nullptr); });
    switch (type) {
    case kStreamReadable: ReadReply(); break;
    case kStreamSendEnded:
        // Only sends of line_ count; clearing dataBlocked_ lets SendData go on.
        if (buffer == line_) {
            dataBlocked_ = false;
            Run(kLineSent);
        }
        break;
    case kStreamClosed: Run(kClosed); break;
    case kStreamTlsDone: Run(error == 0 ? kTlsDone : kTlsFailed); break;
    default: FatalError("Unexpected socket event in CSMTP::StreamCallback");
    }
}

void CSMTP::ReadReply() {
    size_t size = replies_.Room();
    const int error = socket_.Receive(replies_.Space(), size);
    // size goes in as the room and is then used as the count received. On a plain socket a read
    // error calls FatalError; on TLS it closes the delivery and keeps the TLS reason, unless a
    // failure was already recorded.
    if (error != 0 && error != EWOULDBLOCK) {
        // A broken TLS stream is the connection's failure, not the program's.
        if (!socket_.Secure()) FatalError("Couldn't read from socket in CSMTP.");
        if (!*failedStep_) failedReason_ = socket_.TlsFailure();
        lastError_ = error;
        Run(kClosed);
        return;
    }
    replies_.Received(size);
    // At most one reply per read; what follows it waits for the next.
    const int code = replies_.TakeReply();
    if (code >= 0) {
        if (code < '1' || code > '5') FatalError("Invalid SMTP reply received in CSMTP.");
        // The characters '1' to '5' map onto kReply1 to kReply5, which must be consecutive: '3'
        // gives kReply1 + 2.
        Run(kReply1 + (code - '1'));
    } else if (replies_.Overflowed()) {
        lastError_ = EMSGSIZE;
        Run(kClosed);
    }
}

bool CSMTP::Command(const char* format, const char* argument, State next) {
    const int length = std::snprintf(line_, sizeof line_, format, argument);
    int error = EMSGSIZE;
    // A negative or truncated snprintf result is never sent: a line that reaches sizeof line_
    // characters fails with EMSGSIZE.
    if (length > 0 && size_t(length) < sizeof line_) error = socket_.Send(line_, size_t(length));
    // A queued command goes out on later write events.
    if (error == 0 || error == EWOULDBLOCK) return next ? Go(next) : false;
    lastError_ = error;
    // The server took the mail at the final dot; a QUIT that goes nowhere changes nothing.
    if (result_ == kDelivered) return Go(&CSMTP::Finish);
    return Fail(&CSMTP::Finish);
}

// Shared handling for events a state does not expect: any reply fails the step and sends QUIT, a
// close fails at once, an abort cancels, and other events such as kStep or kLineSent are ignored.
bool CSMTP::Unexpected(int event) {
    switch (event) {
    case kReply1:
    case kReply2:
    case kReply3:
    case kReply4:
    case kReply5: return FailOnReply(event, &CSMTP::SendQuit);
    case kClosed: return Fail(&CSMTP::Finish);
    case kAbort: return Cancel();
    default: return false;
    }
}

// Names the step in which a failure happened, for messages; every other state is "the dialogue".
const char* CSMTP::StepName(State state) {
    if (state == &CSMTP::StartSession) return "checking the addresses";
    if (state == &CSMTP::AwaitConnection) return "connecting";
    if (state == &CSMTP::AwaitGreeting) return "the greeting";
    if (state == &CSMTP::AwaitHeloReply) return "HELO";
    if (state == &CSMTP::AwaitImplicitTls || state == &CSMTP::AwaitTlsHandshake) return "the TLS handshake";
    if (state == &CSMTP::AwaitEhloReply) return "EHLO";
    if (state == &CSMTP::AwaitStartTlsReply) return "STARTTLS";
    if (state == &CSMTP::AwaitAuthReply || state == &CSMTP::AwaitLoginUserPrompt ||
        state == &CSMTP::AwaitLoginPasswordPrompt)
        return "AUTH";
    if (state == &CSMTP::AwaitMailReply) return "MAIL FROM";
    if (state == &CSMTP::AwaitRcptReply) return "RCPT TO";
    if (state == &CSMTP::AwaitDataReply) return "DATA";
    if (state == &CSMTP::SendData) return "sending the message";
    if (state == &CSMTP::AwaitDataEndReply) return "the end of the message";
    return "the dialogue";
}

bool CSMTP::Idle(int) { return false; }

bool CSMTP::StartSession(int) {
    // An address with a line break would smuggle commands of its own into the dialogue.
    bool broken = HasLineBreak(sender_);
    for (const char* r = recipients_->First(); r && !broken; r = recipients_->Next()) broken = HasLineBreak(r);
    // An empty recipient list fails the same way, with EINVAL, before any connection is made.
    if (broken || recipients_->Size() == 0) {
        lastError_ = EINVAL;
        return Fail(&CSMTP::Finish);
    }
    state_ = &CSMTP::AwaitConnection;
    // A failure found at once is told to AwaitConnection before this returns.
    connection_.Connect(server_.c_str(), port_, &socket_, this, 0);
    // False: the connection result arrives later as its own event through ConnectionDone.
    return false;
}

bool CSMTP::AwaitConnection(int event) {
    switch (event) {
    case kConnected:
        // With implicit TLS the handshake comes before the greeting is read.
        if (security_.transport == SmtpSecurity::kImplicitTls) return BeginTls(&CSMTP::AwaitImplicitTls);
        return Go(&CSMTP::AwaitGreeting);
    case kConnectFailed: return Fail(&CSMTP::Finish);
    case kAbort:
        connection_.Cancel(false);
        return Cancel();
    default: return false;
    }
}

// A refused greeting is answered by closing, without QUIT.
bool CSMTP::AwaitGreeting(int event) {
    if (event == kReply2) {
        char host[80];
        if (::gethostname(host, sizeof host) != 0) {
            lastError_ = errno;
            return Fail(&CSMTP::Finish);
        }
        // gethostname may leave a truncated name without a NUL, so the last byte is forced to end
        // it.
        host[sizeof host - 1] = '\0';
        host_ = host;
        // Without TLS or a password to give, the plain dialogue of old.
        if (security_.transport == SmtpSecurity::kPlain && security_.auth == SmtpSecurity::kNoAuth)
            return Command("HELO %s\r\n", host, &CSMTP::AwaitHeloReply);
        return Command("EHLO %s\r\n", host, &CSMTP::AwaitEhloReply);
    }
    if (event >= kReply1 && event <= kReply5) return FailOnReply(event, &CSMTP::Finish);
    return Unexpected(event);
}

bool CSMTP::AwaitHeloReply(int event) {
    if (event != kReply2) return Unexpected(event);
    return SendMailFrom();
}

bool CSMTP::SendMailFrom() { return Command("MAIL FROM:<%s>\r\n", sender_.c_str(), &CSMTP::AwaitMailReply); }

bool CSMTP::BeginTls(State next) {
    // StartTls only starts the handshake; its end comes to the next state as kTlsDone or
    // kTlsFailed.
    if (const int error = socket_.StartTls(server_, security_.caFile); error != 0) {
        lastError_ = error;
        return FailFor(socket_.TlsFailure(), &CSMTP::Finish);
    }
    return Go(next);
}

bool CSMTP::AwaitImplicitTls(int event) {
    if (event == kTlsDone) return Go(&CSMTP::AwaitGreeting);
    if (event == kTlsFailed) return FailFor(socket_.TlsFailure(), &CSMTP::Finish);
    return Unexpected(event);
}

bool CSMTP::AwaitEhloReply(int event) {
    if (event != kReply2) {
        // HELO would do only for a dialogue that asks for neither TLS nor a password, and that one never sends EHLO.
        if (event >= kReply1 && event <= kReply5 && !*failedStep_)
            failedReason_ = "the server refused EHLO, which TLS and authentication need";
        return Unexpected(event);
    }
    // Takes the lines of the whole reply, continuation lines included, as ReplyReader keeps them.
    capabilities_ = ParseEhloCapabilities(replies_.Lines());
    return AfterEhlo();
}

// Called after each EHLO and again after a successful AUTH; authenticated_ and socket_.Secure()
// keep each step from repeating. The order is STARTTLS, the size check, AUTH, then MAIL FROM.
bool CSMTP::AfterEhlo() {
    if (security_.transport == SmtpSecurity::kStartTls && !socket_.Secure()) {
        if (!capabilities_.startTls) return FailFor("the server does not offer STARTTLS", &CSMTP::SendQuit);
        return Command("STARTTLS\r\n", "", &CSMTP::AwaitStartTlsReply);
    }
    // Before the password: a message the server will not take needs no login.
    if (capabilities_.sizeLimit != 0 && security_.messageSize > capabilities_.sizeLimit) {
        // For example, a limit of 10000000 and a message of 12000000 bytes ends here with
        // EMSGSIZE; a limit of 0 skips the check.
        lastError_ = EMSGSIZE;
        return FailFor("the message (" + std::to_string(security_.messageSize) + " bytes) is larger than the server takes (" +
                           std::to_string(capabilities_.sizeLimit) + " bytes)",
                       &CSMTP::SendQuit);
    }
    if (security_.auth != SmtpSecurity::kNoAuth && !authenticated_) {
        // authWithoutTls allows the password over a plain connection.
        if (!socket_.Secure() && !security_.authWithoutTls)
            return FailFor("the password is not sent without TLS", &CSMTP::SendQuit);
        if (security_.user.empty() || security_.password.empty())
            return FailFor("no user name and password are set for the outgoing server", &CSMTP::SendQuit);
        if (security_.auth == SmtpSecurity::kAuthPlain) {
            if (!capabilities_.authPlain) return FailFor("the server does not offer AUTH PLAIN", &CSMTP::SendQuit);
            // RFC 4616: no authorization identity, the user name, the password.
            std::string response = std::string(1, '\0') + security_.user + '\0' + security_.password;
            std::string encoded = Base64(response);
            // The unencoded response is wiped as soon as it has been encoded.
            Wipe(response);
            const bool next = Command("AUTH PLAIN %s\r\n", encoded.c_str(), &CSMTP::AwaitAuthReply);
            // Command has copied the encoded text into line_, which Finish and ForgetSecrets
            // cleanse.
            Wipe(encoded);
            return next;
        }
        if (!capabilities_.authLogin) return FailFor("the server does not offer AUTH LOGIN", &CSMTP::SendQuit);
        return Command("AUTH LOGIN\r\n", "", &CSMTP::AwaitLoginUserPrompt);
    }
    return SendMailFrom();
}

bool CSMTP::AwaitStartTlsReply(int event) {
    if (event != kReply2) return Unexpected(event);
    // Whatever came with the reply was sent before the handshake, in clear text,
    // and would be read as if the TLS server had said it (response injection).
    if (replies_.Buffered() != 0) return FailFor("the server sent data after its STARTTLS reply", &CSMTP::Finish);
    return BeginTls(&CSMTP::AwaitTlsHandshake);
}

bool CSMTP::AwaitTlsHandshake(int event) {
    if (event == kTlsDone) {
        // RFC 3207 4.2: nothing learnt before TLS counts after it.
        capabilities_ = {};
        // Also drops the kept EHLO lines and the partial-reply flag.
        replies_.Clear();
        return Command("EHLO %s\r\n", host_.c_str(), &CSMTP::AwaitEhloReply);
    }
    if (event == kTlsFailed) return FailFor(socket_.TlsFailure(), &CSMTP::Finish);
    return Unexpected(event);
}

bool CSMTP::AwaitLoginUserPrompt(int event) {
    // LOGIN prompts are 334 replies, so only a 3xx reply continues.
    if (event != kReply3) {
        if (event >= kReply1 && event <= kReply5 && !*failedStep_) failedReason_ = "the server refused AUTH LOGIN";
        return Unexpected(event);
    }
    std::string encoded = Base64(security_.user);
    const bool next = Command("%s\r\n", encoded.c_str(), &CSMTP::AwaitLoginPasswordPrompt);
    Wipe(encoded);
    return next;
}

bool CSMTP::AwaitLoginPasswordPrompt(int event) {
    if (event != kReply3) {
        if ((event == kReply4 || event == kReply5) && !*failedStep_) {
            authFailed_ = true;
            // A refusal here follows the user name, so it is marked as an authentication failure.
            failedReason_ = "the server refused the user name";
        }
        return Unexpected(event);
    }
    std::string encoded = Base64(security_.password);
    const bool next = Command("%s\r\n", encoded.c_str(), &CSMTP::AwaitAuthReply);
    Wipe(encoded);
    return next;
}

bool CSMTP::AwaitAuthReply(int event) {
    if (event == kReply2) {
        authenticated_ = true;
        // With authenticated_ now set, AfterEhlo goes on to MAIL FROM.
        return AfterEhlo();
    }
    if ((event == kReply4 || event == kReply5) && !*failedStep_) {
        authFailed_ = true;
        failedReason_ = event == kReply5 ? "the server refused the user name or password"
                                         : "the server could not check the user name and password now";
    }
    return Unexpected(event);
}

bool CSMTP::AwaitMailReply(int event) {
    if (event != kReply2) return Unexpected(event);
    // First() restarts the recipient list, and AwaitRcptReply walks it with Next().
    return Command("RCPT TO:<%s>\r\n", recipients_->First(), &CSMTP::AwaitRcptReply);
}

bool CSMTP::AwaitRcptReply(int event) {
    if (event != kReply2) return Unexpected(event);
    // A null next state keeps this one, so each further RCPT reply returns here; after the last
    // recipient, DATA is sent.
    if (const char* next = recipients_->Next()) return Command("RCPT TO:<%s>\r\n", next, nullptr);
    return Command("DATA\r\n", "", &CSMTP::AwaitDataReply);
}

bool CSMTP::AwaitDataReply(int event) {
    if (event != kReply3) return Unexpected(event);
    return Go(&CSMTP::SendData);
}

bool CSMTP::SendData(int event) {
    // While a line waits in the socket queue, kStep stops Run; kLineSent resumes the transfer.
    if (event == kStep && dataBlocked_) return false;
    if (event == kStep || event == kLineSent) return SendNextLine();
    return Unexpected(event);
}

// Lines go out back to back until the socket takes no more; then this one line
// waits in the socket's queue and its end (kLineSent) resumes the transfer.
bool CSMTP::SendNextLine() {
    std::string line;
    // At the end of the input, a read failure ends with EIO and QUIT; otherwise the final dot is
    // sent.
    if (!input_->ReadLine(line)) {
        if (input_->Failed()) {
            // A message cut short must not be taken for a whole one.
            lastError_ = EIO;
            return Fail(&CSMTP::SendQuit);
        }
        return Command(".\r\n", "", &CSMTP::AwaitDataEndReply);
    }
    if (line.size() > kMaxDataLine) {
        lastError_ = EMSGSIZE;
        // An over-long line fails and closes without QUIT, in the middle of DATA.
        return Fail(&CSMTP::Finish);
    }
    // RFC 5321 4.5.2: a line that starts with a dot gets one more.
    size_t length = 0;
    // Dot stuffing: ".x" goes out as "..x\r\n"; the longest line takes 1 + 998 + 2 = 1001 bytes.
    if (!line.empty() && line[0] == '.') line_[length++] = '.';
    std::memcpy(line_ + length, line.data(), line.size());
    length += line.size();
    line_[length++] = '\r';
    line_[length++] = '\n';
    const int error = socket_.Send(line_, length);
    // Sent at once: true makes Run call SendData again with kStep for the next line.
    if (error == 0) return true;
    if (error == EWOULDBLOCK) {
        dataBlocked_ = true;
        return false;
    }
    lastError_ = error;
    return Fail(&CSMTP::Finish);
}

bool CSMTP::AwaitDataEndReply(int event) {
    if (event != kReply2) return Unexpected(event);
    result_ = kDelivered;
    // accepted is called once the server has taken the message, before QUIT.
    if (accepted) accepted();
    return Go(&CSMTP::SendQuit);
}

bool CSMTP::SendQuit(int) { return Command("QUIT\r\n", "", &CSMTP::AwaitQuitReply); }

bool CSMTP::AwaitQuitReply(int event) {
    if (event == kAbort) return Cancel();
    // The result is already decided, so any reply or a close just finishes.
    if (event == kClosed || (event >= kReply1 && event <= kReply5)) return Go(&CSMTP::Finish);
    return false;
}

bool CSMTP::Finish(int) {
    // The timer is stopped first, so no timeout fires into a finished session; line_ is cleansed
    // because it may have held AUTH lines.
    timer_.Stop();
    socket_.Close();
    OPENSSL_cleanse(line_, sizeof line_);
    server_.clear();
    sender_.clear();
    state_ = &CSMTP::Idle;
    // The owner may destroy this session from here; nothing may follow.
    if (notify_) NotifyOwner(result_);
    return false;
}

}  // namespace kovax::sender
