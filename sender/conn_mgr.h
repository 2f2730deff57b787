#pragma once
// Connects a stream socket to a host and port: a look-up (unless the host is a
// numeric address), then a connect to each address in turn while the failure
// is one that another address may not have. Every wait is bounded.
#include <chrono>
#include <cstdint>
#include <string>

#include "sender/socket_layer.h"

namespace kovax::sender {

class CConnOwner {
public:
    virtual ~CConnOwner() = default;
    // result: CConnMgr::kCancelled, kConnected or kFailed.
    virtual void ConnectionDone(uintptr_t context, int result) = 0;
};

class CConnMgr : public CLookupOwner, public CStreamReceiver {
public:
    enum Result { kNone = 0, kCancelled = 1, kConnected = 2, kFailed = 3 };

    // `wait` bounds the look-up and each connect attempt.
    CConnMgr(CConnOwner* owner, uintptr_t context, std::chrono::milliseconds wait);
    ~CConnMgr() override;
    CConnMgr(const CConnMgr&) = delete;
    CConnMgr& operator=(const CConnMgr&) = delete;

    // 1 accepted, 0 refused because a connection is under way. While connecting,
    // this object takes the socket's events; at the end they go back to
    // `receiver`, and the owner hears ConnectionDone (possibly before this returns).
    int Connect(const char* host, uint16_t port, CStreamSocket* socket, CStreamReceiver* receiver,
                uintptr_t receiverContext);
    // Ends a connection under way as cancelled; the owner hears of it only with `notify`.
    void Cancel(bool notify);

    int GetResult() const { return result_; }
    int LastError() const { return lastError_; }

    void LookupDone(uintptr_t context, int error) override;
    void StreamCallback(uintptr_t context, int type, int error, const void* buffer) override;

private:
    enum Event { kStep = 0, kLookupDone = 1, kConnectDone = 2, kCancel = 3, kTimedOut = 4 };
    using State = bool (CConnMgr::*)(int event);

    void Run(int event);
    bool Go(State next) {
        state_ = next;
        return true;
    }
    bool Idle(int event);
    bool StartConnect(int event);
    bool AwaitLookup(int event);
    bool ConnectToAddress(int event);
    bool AwaitConnect(int event);
    bool Finish(int event);
    // After a failed attempt: moves to the next looked-up address when the
    // failure may be particular to this one; false when there is none.
    bool TakeNextAddress(int error);

    State state_ = &CConnMgr::Idle;
    std::string host_;
    uint16_t port_ = 0;
    CStreamSocket* socket_ = nullptr;
    CStreamReceiver* receiver_ = nullptr;
    uintptr_t receiverContext_ = 0;
    bool notify_ = false;
    CConnOwner* owner_;
    uintptr_t ownerContext_;
    int result_ = kNone;
    int lastError_ = 0;
    bool numeric_ = false;
    CHostLookup lookup_;
    SocketAddress target_;
    std::chrono::milliseconds wait_;
    Timer timer_;
};

}  // namespace kovax::sender
