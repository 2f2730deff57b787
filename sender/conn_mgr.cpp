/*
 * Runs one connection of CConnMgr as a state machine: state_ points at the current step method,
 * and Run calls it with an event, repeating with kStep while the step moves on through Go. Connect
 * prepares the fields and starts StartConnect, which either goes straight to the connect for a
 * numeric host or starts a look-up and waits for LookupDone under the timer. Each connect attempt
 * waits for the socket's connected event or the timer, and certain failures retry with the next
 * looked-up address. Finish gives the socket back to the caller's receiver, returns to Idle and
 * tells the owner the result.
 */
#include "sender/conn_mgr.h"

#include <cerrno>

namespace kovax::sender {

CConnMgr::CConnMgr(CConnOwner* owner, uintptr_t context, std::chrono::milliseconds wait)
    : owner_(owner), ownerContext_(context), wait_(wait) {}

CConnMgr::~CConnMgr() {
    // Cancel with notify false ends a connection under way without the owner hearing of it during
    // destruction.
    if (state_ != &CConnMgr::Idle) Cancel(false);
}

int CConnMgr::Connect(const char* host, uint16_t port, CStreamSocket* socket, CStreamReceiver* receiver,
                      uintptr_t receiverContext) {
    if (state_ != &CConnMgr::Idle) return 0;
    result_ = kNone;
    host_ = host;
    port_ = port;
    socket_ = socket;
    receiver_ = receiver;
    receiverContext_ = receiverContext;
    notify_ = true;
    // This object takes the socket's events until Finish restores `receiver`; an already open
    // socket is closed so the connect starts fresh.
    socket_->SetReceiver(this, 0);
    if (socket_->IsOpen()) socket_->Close();
    state_ = &CConnMgr::StartConnect;
    Run(kStep);
    return 1;
}

void CConnMgr::Cancel(bool notify) {
    notify_ = notify;
    Run(kCancel);
}

void CConnMgr::Run(int event) {
    while ((this->*state_)(event)) event = kStep;
}

bool CConnMgr::Idle(int) { return false; }

bool CConnMgr::StartConnect(int) {
    if (SocketAddress::FromNumeric(host_, target_)) {
        numeric_ = true;
        return Go(&CConnMgr::ConnectToAddress);
    }
    numeric_ = false;
    // A nonzero return means the look-up never started and no timer runs, so Finish follows at
    // once.
    if (const int error = lookup_.Start(host_.c_str(), this, 0)) {
        lastError_ = error;
        result_ = kFailed;
        return Go(&CConnMgr::Finish);
    }
    timer_.Start(wait_, [this] { Run(kTimedOut); });
    return Go(&CConnMgr::AwaitLookup);
}

bool CConnMgr::AwaitLookup(int event) {
    if (event == kCancel || event == kTimedOut) {
        lookup_.Cancel();
        if (event == kTimedOut) lastError_ = ETIMEDOUT;
        result_ = event == kCancel ? kCancelled : kFailed;
        return Go(&CConnMgr::Finish);
    }
    // Any other event, such as kStep right after Go, leaves this state waiting.
    if (event != kLookupDone) return false;
    if (lastError_ != 0) {
        result_ = kFailed;
        return Go(&CConnMgr::Finish);
    }
    if (!lookup_.FirstAddress(target_)) FatalError("Can't access address following lookup in CConnMgr::AwaitLookup");
    return Go(&CConnMgr::ConnectToAddress);
}

bool CConnMgr::ConnectToAddress(int) {
    target_.SetPort(port_);
    const int error = socket_->Connect(target_);
    // EWOULDBLOCK means the connect is under way; its outcome arrives through StreamCallback as
    // kConnectDone.
    if (error != 0 && error != EWOULDBLOCK) {
        lastError_ = error;
        socket_->Close();
        // A host of both families may name one this machine cannot use.
        if (TakeNextAddress(error)) return Go(&CConnMgr::ConnectToAddress);
        result_ = kFailed;
        return Go(&CConnMgr::Finish);
    }
    timer_.Start(wait_, [this] { Run(kTimedOut); });
    return Go(&CConnMgr::AwaitConnect);
}

bool CConnMgr::AwaitConnect(int event) {
    if (event == kCancel) {
        socket_->Close();
        result_ = kCancelled;
        return Go(&CConnMgr::Finish);
    }
    if (event == kTimedOut) {
        lastError_ = ETIMEDOUT;
    } else if (event != kConnectDone) {
        return false;
    }
    // A timeout leaves ETIMEDOUT in lastError_, so it is treated like a failed attempt and may
    // move to the next address.
    timer_.Stop();
    if (lastError_ == 0) {
        result_ = kConnected;
        return Go(&CConnMgr::Finish);
    }
    socket_->Close();
    if (TakeNextAddress(lastError_)) return Go(&CConnMgr::ConnectToAddress);
    result_ = kFailed;
    return Go(&CConnMgr::Finish);
}

bool CConnMgr::TakeNextAddress(int error) {
    // A numeric host has no looked-up addresses to try next.
    if (numeric_) return false;
    switch (error) {
    case ENETUNREACH:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ECONNREFUSED:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT: return lookup_.NextAddress(target_);
    default: return false;
    }
}

bool CConnMgr::Finish(int) {
    timer_.Stop();
    host_.clear();
    socket_->SetReceiver(receiver_, receiverContext_);
    state_ = &CConnMgr::Idle;
    // The owner may start the next step (or another connection) from here.
    if (notify_) owner_->ConnectionDone(ownerContext_, result_);
    return false;
}

void CConnMgr::LookupDone(uintptr_t, int error) {
    // Set before Run so AwaitLookup sees the look-up's error.
    lastError_ = error;
    Run(kLookupDone);
}

void CConnMgr::StreamCallback(uintptr_t, int type, int error, const void*) {
    lastError_ = error;
    if (type == kStreamConnected) {
        Run(kConnectDone);
        return;
    }
    socket_->Close();
    FatalError("Unexpected socket event in CConnMgr::StreamCallback");
}

}  // namespace kovax::sender
