// The administrator's policy decides where the library may connect: a server a
// user names on loopback (or any address the policy refuses) is never
// connected to, and the password never leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/testing/scoped_temp_dir.h"
#include "pop3/fennick_calls.h"
#include "pop3/last_failure.h"
#include "pop3/pop3_connection.h"
#include "pop3/tests/fake_pop3_server.h"

namespace kovax::pop3 {
namespace {

using kovax::testing::ScopedTempDir;
using testing::FakePop3Server;
using std::chrono::milliseconds;

// Points KOVAX_CONFIG_DIR at a KOVAX.INI with `ini` while it lives, then back.
class ScopedConfig {
public:
    // The previous value is kept only when the variable is set. Under the global test environment
    // it already points at the directory that allows loopback.
    explicit ScopedConfig(const std::string& ini) {
        if (const char* old = std::getenv("KOVAX_CONFIG_DIR")) old_ = old;
        dir_.Write("KOVAX.INI", ini);
        ::setenv("KOVAX_CONFIG_DIR", dir_.Path().c_str(), 1);
    }
    // The variable is always set back to the saved text rather than removed.
    ~ScopedConfig() { ::setenv("KOVAX_CONFIG_DIR", old_.c_str(), 1); }

private:
    std::string old_;
    ScopedTempDir dir_;
};

TEST(FetchPolicy, ARefusedServerIsNeverConnectedToAndTheReasonSaysWhy) {
    const struct {
        const char* ini;
        const char* host;
        const char* reason;  // empty: allowed
    } cases[] = {
        {"", "127.0.0.1", "loopback, private or reserved"},
        {"[PROGRAM]\nPATH=/x\n", "localhost", "loopback, private or reserved"},
        {"[FETCH]\nALLOW=10.0.0.0/8\n", "127.0.0.1", "loopback, private or reserved"},
        {"[FETCH]\nALLOW=127.0.0.1\nDENY=127.0.0.0/8\n", "127.0.0.1", "DENY 127.0.0.0/8"},
        {"[FETCH]\nALLOW=127.0.0.1 nonsense!\n", "127.0.0.1", "policy is unusable"},
        {"[FETCH]\nALLOW=127.0.0.1\n", "127.0.0.1", ""},
        {"[FETCH]\nALLOW=localhost\n", "localhost", ""},
    };
    // Each row gets a fresh server, mailbox directory and configuration, so no row sees another's
    // traffic.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + " " + c.host);
        FakePop3Server server;
        server.messages = {"Subject: x\r\n\r\nbody\r\n"};
        server.Start();
        ScopedTempDir dir;
        const std::string box = dir.Path() + "/in";
        std::filesystem::create_directory(box);
        // The configuration is swapped after the server is listening, so only RetrieveAllMessages
        // reads it.
        const ScopedConfig config(c.ini);
        const Account account{c.host, server.user.c_str(), server.password.c_str(), server.Port(), milliseconds(5000)};
        const int32_t result = RetrieveAllMessages(account, box.c_str(), ".eml", 0);
        // An empty reason string marks a row that must be allowed.
        if (*c.reason) {
            EXPECT_EQ(result, -1);
            EXPECT_NE(LastFailure().find(c.reason), std::string::npos) << LastFailure();
            // The failure text must never carry the password.
            EXPECT_EQ(LastFailure().find(server.password), std::string::npos);
            // Not even a connection: no greeting read, no name or password sent.
            EXPECT_EQ(server.Received(), "");
        } else {
            // An allowed run fetches the single message and must have sent PASS.
            EXPECT_EQ(result, 1) << LastFailure();
            EXPECT_NE(server.Received().find("PASS "), std::string::npos);
        }
    }
}

// The policy given to the constructor decides, not KOVAX.INI. The global environment allows
// loopback, yet a policy without an allow entry still refuses.
TEST(FetchPolicy, TheConnectionTakesThePolicyItIsGiven) {
    FakePop3Server server;
    server.Start();
    CallFailure().Clear();
    CPop3Connection refused("127.0.0.1", server.user, server.password, server.Port(), false, milliseconds(2000),
                            OutboundPolicy({110}));
    EXPECT_EQ(refused.State(), kNotConnected);
    EXPECT_EQ(refused.Login(), Pop3Result::kNotConnected);
    // The refusal names both the host and the exact port it refused.
    EXPECT_NE(LastFailure().find("127.0.0.1 port " + std::to_string(server.Port())), std::string::npos)
        << LastFailure();

    OutboundPolicy loopback({110});
    // The allow entry names the server's ephemeral port exactly, in host:port form.
    ASSERT_TRUE(loopback.AddAllow("127.0.0.1:" + std::to_string(server.Port())));
    CPop3Connection allowed("127.0.0.1", server.user, server.password, server.Port(), false, milliseconds(2000),
                            loopback);
    EXPECT_EQ(allowed.State(), kGreeted);
}

}  // namespace
}  // namespace kovax::pop3
