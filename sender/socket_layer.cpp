#include "sender/socket_layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/async_socket.h"
#include "platform/message_box.h"

namespace kovax::sender {
namespace {

constexpr char kRegisterFailed[] = "Can't register CWinsockEventCallback object.";
constexpr char kDeregisterFailed[] = "Can't deregister CWinsockEventCallback object.";

void MustRegister(uintptr_t handle, CEventRegistry::Kind kind, CWinsockEventCallback* object) {
    if (!CEventRegistry::Get().Register(handle, kind, object)) FatalError(kRegisterFailed);
}

void MustDeregister(uintptr_t handle, CEventRegistry::Kind kind) {
    if (!CEventRegistry::Get().Deregister(handle, kind)) FatalError(kDeregisterFailed);
}

class CNotificationWindow : public Window {
public:
    intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override {
        CWinsockEventCallback* object = nullptr;
        if (message >= kWmUser && message <= kWmUser + 5) {
            object = CEventRegistry::Get().Find(wParam, CEventRegistry::kRequest);
        } else if (message == kSocketMessage) {
            object = CEventRegistry::Get().Find(wParam, CEventRegistry::kSocket);
        } else {
            return 0;
        }
        if (object) object->OnNotification(this, message, wParam, lParam);
        return 0;
    }
};

Window*& TheNotificationWindow() {
    static Window* window = nullptr;
    return window;
}

}  // namespace

void FatalError(const char* text) {
    MessageBox("Winsock Classes Fatal Error", text);
    std::exit(1);
}

CWinsockStartup::CWinsockStartup() : error_(LookupStartupError()) {}

const CWinsockStartup& CWinsockStartup::Get() {
    static const CWinsockStartup startup;
    return startup;
}

std::string CWinsockStartup::FailureText() const {
    char text[164];
    std::snprintf(text, sizeof text, "Error: Can't startup Winsock.\r\n[%d] Unknown Error.",
                  error_ == 0 ? 10000 : error_);
    return text;
}

CEventRegistry& CEventRegistry::Get() {
    static CEventRegistry* registry = new CEventRegistry;
    return *registry;
}

bool CEventRegistry::Register(uintptr_t handle, Kind kind, CWinsockEventCallback* object) {
    return entries_.emplace(std::make_pair(handle, int(kind)), object).second;
}

bool CEventRegistry::Deregister(uintptr_t handle, Kind kind) { return entries_.erase({handle, int(kind)}) != 0; }

CWinsockEventCallback* CEventRegistry::Find(uintptr_t handle, Kind kind) const {
    const auto found = entries_.find({handle, int(kind)});
    return found == entries_.end() ? nullptr : found->second;
}

bool CreateNotificationWindow() {
    if (TheNotificationWindow()) return false;
    TheNotificationWindow() = new CNotificationWindow;
    return true;
}

Window* NotificationWindow() { return TheNotificationWindow(); }

// ---------------------------------------------------------------------------

CHostLookup::~CHostLookup() {
    if (state_ == kPending) Cancel();
}

uintptr_t CHostLookup::Issue() {
    return AsyncGetHostByName(NotificationWindow(), kLookupMessage, name_, &addresses_, lastError_);
}

int CHostLookup::Start(const char* name, CLookupOwner* owner, uintptr_t context) {
    if (state_ == kPending) return lastError_ = 1;
    state_ = kPending;
    name_ = name;
    handle_ = Issue();
    if (handle_ == 0) {
        state_ = kIdle;
        return lastError_;
    }
    owner_ = owner;
    context_ = context;
    MustRegister(handle_, CEventRegistry::kRequest, this);
    return 0;
}

int CHostLookup::Cancel() {
    if (state_ != kPending) return lastError_ = 2;
    state_ = kIdle;
    MustDeregister(handle_, CEventRegistry::kRequest);
    owner_ = nullptr;
    const int error = CancelAsyncRequest(handle_);
    return error == EINVAL || error == EALREADY ? 0 : error;
}

void CHostLookup::OnNotification(Window*, unsigned, uintptr_t, intptr_t lParam) {
    MustDeregister(handle_, CEventRegistry::kRequest);
    const int error = SelectReplyError(lParam);
    state_ = error != 0 ? kIdle : kDone;
    lastError_ = error;
    CLookupOwner* owner = std::exchange(owner_, nullptr);
    if (owner) owner->LookupDone(context_, error);
}

bool CHostLookup::FirstAddress(SocketAddress& address) {
    if (state_ != kDone || addresses_.empty()) return false;
    address = addresses_[0];
    next_ = 1;
    return true;
}

bool CHostLookup::NextAddress(SocketAddress& address) {
    if (state_ != kDone || next_ >= addresses_.size()) return false;
    address = addresses_[next_++];
    return true;
}

// ---------------------------------------------------------------------------

CStreamSocket::~CStreamSocket() { Close(); }

int CStreamSocket::Create(int family) {
    fd_.Reset(OpenStreamSocket(family));
    if (!fd_.Valid()) return errno;
    MustRegister(uintptr_t(fd_.Get()), CEventRegistry::kSocket, this);
    return 0;
}

int CStreamSocket::Connect(const SocketAddress& address) {
    if (!fd_.Valid()) {
        if (const int error = Create(address.Family())) return lastError_ = error;
    }
    AsyncSelect(fd_.Get(), NotificationWindow(), kSocketMessage, kFdConnect);
    const int error = AsyncConnect(fd_.Get(), address.Get(), address.length);
    if (error == 0) state_ = kConnected;
    if (error == EWOULDBLOCK) state_ = kConnecting;
    return lastError_ = error;
}

int CStreamSocket::Send(const void* buffer, size_t length) {
    const char* start = static_cast<const char*>(buffer);
    if (!queue_.empty()) {
        queue_.push_back({start, start, length});
        return lastError_ = EWOULDBLOCK;
    }
    size_t done = 0;
    while (done < length) {
        size_t sent = 0;
        const int error = AsyncSend(fd_.Get(), start + done, length - done, sent);
        if (error == EWOULDBLOCK) {
            queue_.push_back({start, start + done, length - done});
            return lastError_ = error;
        }
        if (error != 0) return lastError_ = error;
        done += sent;
    }
    return lastError_ = 0;
}

int CStreamSocket::Receive(void* buffer, size_t& size) {
    const int error = AsyncReceive(fd_.Get(), buffer, size, size);
    return lastError_ = error;
}

int CStreamSocket::Close() {
    if (!fd_.Valid()) return 0;
    MustDeregister(uintptr_t(fd_.Get()), CEventRegistry::kSocket);
    queue_.clear();
    EndAsyncSelect(fd_.Get());
    fd_.Reset();
    state_ = kClosed;
    return lastError_ = 0;
}

void CStreamSocket::Deliver(int type, int error, const void* buffer) {
    if (receiver_) receiver_->StreamCallback(context_, type, error, buffer);
}

void CStreamSocket::WorkQueue() {
    while (!queue_.empty() && fd_.Valid()) {
        PendingSend& head = queue_.front();
        int error = 0;
        while (head.left > 0) {
            size_t sent = 0;
            error = AsyncSend(fd_.Get(), head.at, head.left, sent);
            if (error != 0) break;
            head.at += sent;
            head.left -= sent;
        }
        if (error == EWOULDBLOCK) return;  // the next write notification resumes here
        const char* start = head.start;
        queue_.pop_front();
        lastError_ = error;
        // The receiver may send more, or close the socket, from here.
        Deliver(kStreamSendEnded, error, start);
    }
}

void CStreamSocket::OnNotification(Window*, unsigned, uintptr_t, intptr_t lParam) {
    if (!receiver_) return;
    const int error = SelectReplyError(lParam);
    switch (SelectReplyEvent(lParam)) {
    case kFdRead: Deliver(kStreamReadable, error, nullptr); break;
    case kFdWrite: WorkQueue(); break;
    case kFdAccept: Deliver(kStreamAcceptable, error, nullptr); break;
    case kFdConnect:
        if (error == 0) {
            AsyncSelect(fd_.Get(), NotificationWindow(), kSocketMessage, kFdRead | kFdWrite | kFdClose);
            state_ = kConnected;
        }
        Deliver(kStreamConnected, error, nullptr);
        break;
    case kFdClose: Deliver(kStreamClosed, error, nullptr); break;
    default: break;
    }
}

}  // namespace kovax::sender
