/*
 * Drives CStreamSocket and CConnMgr against real loopback sockets by pumping the notification
 * window's message loop. A Recorder logs every stream event so tests can count connects, reads,
 * send completions and closes, and the SocketLayer fixture connects a socket and hands back the
 * accepted Peer. The stream tests cover several cases: queued sends finish in order with one
 * completion each, Close drops queued data without completions, read notifications rearm only
 * after Receive, and messages for closed or unknown handles are ignored. The Connecting fixture
 * adds a fake name server and checks lookup, fallback across addresses and families, timeouts and
 * cancel.
 */
#include "sender/socket_layer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_socket.h"
#include "sender/conn_mgr.h"
#include "sender/tests/loop_testing.h"

namespace kovax::sender {
namespace {

using namespace std::chrono_literals;
using testing::EnsureNotificationWindow;
using testing::Listener;
using testing::Peer;
using testing::PumpUntil;

// One StreamCallback call as received. For send completions, buffer is the data pointer that was
// passed to Send.
struct StreamEventSeen {
    int type;
    int error;
    const void* buffer;
};

// Keeps every event in arrival order and ignores the context argument, although ConnectPair
// registers 7.
class Recorder : public CStreamReceiver {
public:
    void StreamCallback(uintptr_t, int type, int error, const void* buffer) override {
        events.push_back({type, error, buffer});
    }
    // Counts recorded events of one type. It serves as the stop condition for PumpUntil.
    int Count(int type) const {
        int n = 0;
        for (const auto& e : events) n += e.type == type;
        return n;
    }
    std::vector<StreamEventSeen> events;
};

class SocketLayer : public ::testing::Test {
protected:
    // Socket notifications arrive as window messages, so the window must exist before any socket
    // is created.
    void SetUp() override { EnsureNotificationWindow(); }

    // Connects `socket` to the listener and returns the server's end.
    std::unique_ptr<Peer> ConnectPair(CStreamSocket& socket, Recorder& recorder) {
        // The receiver is set before Connect so that the connected event has somewhere to go.
        socket.SetReceiver(&recorder, 7);
        const int rc = socket.Connect(listener.Address());
        // A nonblocking connect may finish at once (0) or return EWOULDBLOCK and complete later.
        // Both are accepted, and the kStreamConnected event is awaited either way.
        EXPECT_TRUE(rc == 0 || rc == EWOULDBLOCK) << rc;
        EXPECT_TRUE(PumpUntil([&] { return recorder.Count(kStreamConnected) == 1; }));
        // The at(0) call relies on the connected event being the first one recorded. An error of 0
        // means the connect succeeded.
        EXPECT_EQ(recorder.events.at(0).error, 0);
        // Accept runs only after the client has seen the connection, so the listener already has
        // it queued.
        return std::make_unique<Peer>(listener.Accept());
    }

    Listener listener;
};

// More than the socket and the peer's buffers hold together while the peer is not reading.
std::string Big() {
    // 16 << 20 is 16 MiB. Every 4096 bytes a marker letter cycles a..z, so a dropped or reordered
    // block changes the received text. For example, offset 8192 holds 'c' and offset 26*4096 wraps
    // back to 'a'.
    std::string text(16 << 20, 'x');
    for (size_t i = 0; i < text.size(); i += 4096) text[i] = char('a' + (i / 4096) % 26);
    return text;
}

TEST_F(SocketLayer, LargeSendIsQueuedAndEndsOnce) {
    CStreamSocket socket;
    Recorder recorder;
    auto peer = ConnectPair(socket, recorder);
    // While the peer is paused, the kernel buffers fill, so the big send cannot finish
    // immediately.
    peer->Pause();
    const std::string big = Big();
    const std::string small = "second\r\n";
    // EWOULDBLOCK here means the data was taken into the socket's queue. Its completion is
    // reported later as a kStreamSendEnded event.
    ASSERT_EQ(socket.Send(big.data(), big.size()), EWOULDBLOCK);
    // The socket could take a few bytes more, but the queue keeps the order.
    ASSERT_EQ(socket.Send(small.data(), small.size()), EWOULDBLOCK);
    // Resuming the peer lets the socket drain its queue as the kernel buffers free up.
    peer->Resume();
    // Exactly two completions are expected, one per Send.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count(kStreamSendEnded) == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == big.size() + small.size(); }));
    // Extra pumping gives any duplicate completion time to appear before the events are inspected.
    testing::PumpFor(100ms);

    std::vector<const void*> ended;
    for (const auto& e : recorder.events) {
        if (e.type != kStreamSendEnded) continue;
        EXPECT_EQ(e.error, 0);
        ended.push_back(e.buffer);
    }
    // Completions must arrive in send order and carry the caller's own buffer pointers. That is
    // how a caller can match each completion to its send.
    EXPECT_EQ(ended, (std::vector<const void*>{big.data(), small.data()}));
    EXPECT_TRUE(peer->Received() == big + small);
    // Once everything went, a further send goes out at once.
    EXPECT_EQ(socket.Send(small.data(), small.size()), 0);
}

TEST_F(SocketLayer, CloseDropsQueuedSendsSilently) {
    CStreamSocket socket;
    Recorder recorder;
    auto peer = ConnectPair(socket, recorder);
    peer->Pause();
    const std::string big = Big();
    ASSERT_EQ(socket.Send(big.data(), big.size()), EWOULDBLOCK);
    // Close returns 0 even with data still queued, and it discards the queue.
    EXPECT_EQ(socket.Close(), 0);
    peer->Resume();
    ASSERT_TRUE(PumpUntil([&] { return peer->Closed(); }));
    // Less than the full message arrives, so the queued remainder was dropped rather than flushed.
    EXPECT_LT(peer->Received().size(), big.size());
    // Dropped sends report no completion, so no caller should wait for one after Close.
    EXPECT_EQ(recorder.Count(kStreamSendEnded), 0);
    EXPECT_EQ(socket.GetState(), CStreamSocket::kClosed);
}

TEST_F(SocketLayer, ReadIsToldAgainOnlyAfterReceiving) {
    CStreamSocket socket;
    Recorder recorder;
    auto peer = ConnectPair(socket, recorder);
    ASSERT_EQ(::send(peer->Fd(), "one\r\n", 5, 0), 5);
    // Data arriving yields the first readable notification.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count(kStreamReadable) == 1; }));
    ASSERT_EQ(::send(peer->Fd(), "two\r\n", 5, 0), 5);
    // More data arrives while nothing has been read yet.
    testing::PumpFor(100ms);
    // No second notification comes until the reader has taken data.
    EXPECT_EQ(recorder.Count(kStreamReadable), 1);

    char buffer[64];
    // size is in-out: on input it is the capacity, on output the number of bytes read. Reading 3
    // of the 5 bytes leaves "\r\n" unread.
    size_t size = 3;
    ASSERT_EQ(socket.Receive(buffer, size), 0);
    EXPECT_EQ(std::string(buffer, size), "one");
    // Unread data remains, so the next read notification comes.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count(kStreamReadable) == 2; }));
    // With the full capacity, the read returns the leftover "\r\n" plus the second line, 7 bytes
    // in all.
    size = sizeof buffer;
    ASSERT_EQ(socket.Receive(buffer, size), 0);
    EXPECT_EQ(std::string(buffer, size), "\r\ntwo\r\n");

    ::shutdown(peer->Fd(), SHUT_WR);
    // A half-close from the peer yields a closed event.
    ASSERT_TRUE(PumpUntil([&] { return recorder.Count(kStreamClosed) == 1; }));
    testing::PumpFor(50ms);
    // The half-close produces no duplicate closed event and no extra readable event.
    EXPECT_EQ(recorder.Count(kStreamClosed), 1);
    EXPECT_EQ(recorder.Count(kStreamReadable), 2);
}

TEST_F(SocketLayer, NotificationsForUnregisteredHandlesAreDropped) {
    CStreamSocket socket;
    Recorder recorder;
    auto peer = ConnectPair(socket, recorder);
    ASSERT_EQ(::send(peer->Fd(), "data\r\n", 6, 0), 6);
    // A read notification is queued for the socket; closing it must drop that too.
    Message pending;
    // The pending socket message is taken off the queue and reposted, so it is delivered only
    // after Close has unregistered the handle.
    ASSERT_TRUE(WaitMessage(pending, 5s));
    ASSERT_EQ(pending.message, kSocketMessage);
    PostMessage(pending.window, pending.message, pending.wParam, pending.lParam);
    socket.Close();
    // Messages for a handle value that was never registered, both a read and a lookup reply, must
    // be ignored as well.
    PostMessage(NotificationWindow(), kSocketMessage, 999999, SelectReply(kFdRead, 0));
    PostMessage(NotificationWindow(), kLookupMessage, 999999, SelectReply(0, 0));
    testing::PumpFor(100ms);
    // Neither the reposted real notification nor the invented ones reach the recorder.
    EXPECT_EQ(recorder.Count(kStreamReadable), 0);
}

// ---------------------------------------------------------------------------

class Owner : public CConnOwner {
public:
    // Stores each result with its context, so tests can check the value given to CConnMgr's
    // constructor.
    void ConnectionDone(uintptr_t context, int result) override { results.push_back({context, result}); }
    std::vector<std::pair<uintptr_t, int>> results;
};

class Connecting : public SocketLayer {
protected:
    void SetUp() override {
        SocketLayer::SetUp();
        // Name lookups in every Connecting test go to the fake server.
        ASSERT_EQ(SetLookupServers(names.Server()), 0);
    }

    // Connects through a CConnMgr and waits for its result.
    int Connect(const std::string& host, uint16_t port) {
        // A return of 1 means an attempt has started. The result arrives later through the owner.
        // The value 5 is the receiver context checked below.
        EXPECT_EQ(manager.Connect(host.c_str(), port, &socket, &recorder, 5), 1);
        EXPECT_TRUE(PumpUntil([&] { return !owner.results.empty(); }));
        EXPECT_EQ(owner.results.size(), 1u);
        // The socket's events go back to the receiver given to Connect.
        EXPECT_EQ(socket.Receiver(), &recorder);
        EXPECT_EQ(socket.ReceiverContext(), 5u);
        // Returns -1 when no result arrived, so the caller's comparison fails instead of indexing
        // an empty vector.
        return owner.results.empty() ? -1 : owner.results[0].second;
    }

    testing::FakeNameServer names;
    Owner owner;
    // The tests show that 3 is the context handed back in ConnectionDone and that 400 ms is how
    // long an unanswered attempt waits.
    CConnMgr manager{&owner, 3, 400ms};
    CStreamSocket socket;
    Recorder recorder;
};

TEST_F(Connecting, NumericAddressNeedsNoLookup) {
    EXPECT_EQ(Connect("127.0.0.1", listener.Port()), CConnMgr::kConnected);
    // A numeric host never queries the name server.
    EXPECT_EQ(names.queries, 0);
    EXPECT_EQ(owner.results[0].first, 3u);
    EXPECT_EQ(socket.GetState(), CStreamSocket::kConnected);
}

TEST_F(Connecting, NumericAddressFailureIsFinal) {
    // Opens a listener and closes it immediately, leaving a port that refuses connections.
    const uint16_t closedPort = [] {
        Listener gone;
        return gone.Port();
    }();
    EXPECT_EQ(Connect("127.0.0.1", closedPort), CConnMgr::kFailed);
    // A refused numeric address is not retried, and the connect error is kept as LastError.
    EXPECT_EQ(manager.LastError(), ECONNREFUSED);
    EXPECT_FALSE(socket.IsOpen());
}

TEST_F(Connecting, SecondAddressIsTriedWhenTheFirstDoesNotAnswer) {
    testing::Unanswered first("127.0.0.2");
    // The second listener uses the same port, so only the address differs between the two
    // attempts.
    Listener second("127.0.0.1", first.Port());
    names.names["two.test"] = {"127.0.0.2", "127.0.0.1"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect("two.test", first.Port()), CConnMgr::kConnected);
    EXPECT_GT(names.queries, 0);
    // The first attempt waited for the whole wait setting.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // Accepting here shows that the connection went to the second address.
    EXPECT_GE(second.Accept(), 0);
}

TEST_F(Connecting, UnansweredNumericAddressTimesOut) {
    testing::Unanswered silent("127.0.0.2");
    EXPECT_EQ(Connect("127.0.0.2", silent.Port()), CConnMgr::kFailed);
    // A silent numeric address ends with ETIMEDOUT once the wait has passed.
    EXPECT_EQ(manager.LastError(), ETIMEDOUT);
}

TEST_F(Connecting, IPv6AddressesAreReachable) {
    Listener six("::1");
    names.names["six.test"] = {"::1"};
    EXPECT_EQ(Connect("six.test", six.Port()), CConnMgr::kConnected);
}

// The fake server resolves ::1 first, but no listener waits there on this port, so the IPv4
// address must be tried next.
TEST_F(Connecting, FallbackCrossesAddressFamilies) {
    Listener four("127.0.0.1");
    names.names["both.test"] = {"::1", "127.0.0.1"};
    EXPECT_EQ(Connect("both.test", four.Port()), CConnMgr::kConnected);
}

TEST_F(Connecting, LookupFailureEndsWithItsError) {
    EXPECT_EQ(Connect("nowhere.test", listener.Port()), CConnMgr::kFailed);
    // A name the fake server does not know ends with kHostNotFound rather than a socket error.
    EXPECT_EQ(manager.LastError(), kHostNotFound);
}

TEST_F(Connecting, SilentNameServerEndsAfterTheWait) {
    // The fake server never answers for this name, so only the wait can end the attempt.
    names.silent = {"quiet.test"};
    EXPECT_EQ(Connect("quiet.test", listener.Port()), CConnMgr::kFailed);
    EXPECT_EQ(manager.LastError(), ETIMEDOUT);
}

TEST_F(Connecting, CancelDuringLookup) {
    names.silent = {"quiet.test"};
    ASSERT_EQ(manager.Connect("quiet.test", listener.Port(), &socket, &recorder, 5), 1);
    // A second connection is refused while one is under way.
    EXPECT_EQ(manager.Connect("quiet.test", listener.Port(), &socket, &recorder, 5), 0);
    // Cancel reports kCancelled at once: the result is present without any pumping.
    manager.Cancel(true);
    ASSERT_EQ(owner.results.size(), 1u);
    EXPECT_EQ(owner.results[0].second, CConnMgr::kCancelled);
    testing::PumpFor(100ms);
    // Nothing more reaches the owner after the cancel, including any late lookup answer.
    EXPECT_EQ(owner.results.size(), 1u);
}

}  // namespace
}  // namespace kovax::sender
