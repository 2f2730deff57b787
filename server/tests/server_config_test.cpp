/*
 * Tests for LoadServerConfig, which reads the server section of KOVAX.INI from a configuration
 * directory into a ServerConfig and takes the executable's directory to derive defaults. The tests
 * cover three cases: the defaults when the file has no such section, a file that sets every key,
 * and a table of bad lines, each of which must be refused with an error naming the key. Each test
 * writes its own file into a ScopedTempDir, so no state is shared between cases.
 */
#include "server/server_config.h"

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax::server {
namespace {

using ::kovax::testing::ScopedTempDir;

TEST(LoadServerConfig, DefaultsWithoutASection) {
    ScopedTempDir dir;
    dir.Write("KOVAX.INI", "[PROGRAM]\nPATH=/srv\n");
    ServerConfig config;
    std::string error;
    // The second argument is the program directory. The default extension directory below is that
    // path with "/../lib" appended as it stands, with no normalising.
    ASSERT_TRUE(LoadServerConfig(dir.Path(), "/opt/kovax/bin", config, error)) << error;
    EXPECT_EQ(config.listenAddress, "127.0.0.1");
    EXPECT_EQ(config.listenPort, 8080);
    EXPECT_EQ(config.bodyLimit, 25u * 1024 * 1024);
    EXPECT_EQ(config.extensionDirectory, "/opt/kovax/bin/../lib");
    EXPECT_FALSE(config.Tls());
    // Half the workers for one user, never none.
    EXPECT_EQ(config.UserCalls(), 4);
    // One worker would halve to nothing, yet UserCalls still gives one call.
    config.workerThreads = 1;
    EXPECT_EQ(config.UserCalls(), 1);
    EXPECT_EQ(config.userQueue, 64);
}

TEST(LoadServerConfig, ReadsEveryKey) {
    ScopedTempDir dir;
    // The section header is lower case here and "listen" has blanks around "=", so section and key
    // names match in any case and those blanks are dropped.
    dir.Write("KOVAX.INI",
              "[server]\nlisten = [::1]:8443\nIO_THREADS=3\nWORKER_THREADS=5\nWORKER_QUEUE=9\nBODY_LIMIT=2M\n"
              "HEADER_LIMIT=8K\nIDLE_TIMEOUT=7\nHEADER_TIMEOUT=4\nMAX_CONNECTIONS=99\nSESSION_HOURS=2\n"
              "SHUTDOWN_TIMEOUT=0\nEXTENSION_DIR=/ext\nTLS_CERTIFICATE=/c.pem\nTLS_KEY=/k.pem\n"
              "ACCESS_LOG=/log\nSECURE_COOKIE=yes\nTRUSTED_PROXIES=127.0.0.1, ::1\n"
              "ORIGIN=https://Mail.Example.jp/, http://[::1]:8443\nBODY_BUFFER=32K\nBODY_MIN_RATE=2K\n"
              "BODY_GRACE=5\nBODY_TIMEOUT=60\nUPLOAD_WORKERS=3\nUSER_CALLS=5\nUSER_QUEUE=9\nLOGIN_THREADS=4\nLOGIN_ADDRESS_FAILURES=50\n"
              "USER=kovax\n");
    ServerConfig c;
    std::string error;
    ASSERT_TRUE(LoadServerConfig(dir.Path(), "/bin", c, error)) << error;
    // The bracketed IPv6 form "[::1]:8443" yields the address without its brackets.
    EXPECT_EQ(c.listenAddress, "::1");
    EXPECT_EQ(c.listenPort, 8443);
    EXPECT_EQ(c.ioThreads, 3);
    EXPECT_EQ(c.workerThreads, 5);
    EXPECT_EQ(c.workerQueue, 9);
    // Size suffixes count in binary units: "2M" is 2 × 2^20 bytes and "8K" is 8 × 2^10.
    EXPECT_EQ(c.bodyLimit, 2u << 20);
    EXPECT_EQ(c.headerLimit, 8u << 10);
    EXPECT_EQ(c.idleSeconds, 7);
    EXPECT_EQ(c.headerSeconds, 4);
    EXPECT_EQ(c.maxConnections, 99);
    EXPECT_EQ(c.sessionHours, 2);
    // Zero is accepted for SHUTDOWN_TIMEOUT, while IO_THREADS=0 is refused in the table below.
    EXPECT_EQ(c.shutdownSeconds, 0);
    EXPECT_EQ(c.extensionDirectory, "/ext");
    EXPECT_TRUE(c.Tls());
    EXPECT_EQ(c.accessLog, "/log");
    EXPECT_TRUE(c.CookieSecure());
    EXPECT_TRUE(c.IsTrustedProxy("::1"));
    EXPECT_TRUE(c.IsTrustedProxy("127.0.0.1"));
    EXPECT_FALSE(c.IsTrustedProxy("127.0.0.2"));
    // Origins are normalised: the host is lower-cased, the trailing slash dropped and the scheme's
    // default port 443 written out, while an explicit port is kept.
    EXPECT_EQ(c.origins, (std::vector<std::string>{"https://mail.example.jp:443", "http://[::1]:8443"}));
    EXPECT_EQ(c.bodyBuffer, 32u << 10);
    EXPECT_EQ(c.bodyMinRate, 2u << 10);
    EXPECT_EQ(c.bodyGraceSeconds, 5);
    EXPECT_EQ(c.bodySeconds, 60);
    EXPECT_EQ(c.UploadWorkers(), 3);
    EXPECT_EQ(c.UserCalls(), 5);
    EXPECT_EQ(c.userQueue, 9);
    EXPECT_EQ(c.loginThreads, 4);
    EXPECT_EQ(c.loginAddressFailures, 50);
    EXPECT_EQ(c.runAsUser, "kovax");
}

// Each bad line is refused with a message naming its key.
TEST(LoadServerConfig, BadValuesAreRefusedNamingTheKey) {
    // Each case pairs one line with text that the error must contain; most name their own key, but
    // a certificate without a key names TLS_KEY, the key that is missing.
    struct Case {
        const char* line;
        const char* named;
    } cases[] = {
        {"LISTEN=127.0.0.1:99999", "LISTEN"},
        {"LISTEN=::1:80", "LISTEN"},
        {"LISTEN=host:", "LISTEN"},
        {"IO_THREADS=0", "IO_THREADS"},
        {"IO_THREADS=two", "IO_THREADS"},
        {"WORKER_THREADS=4x", "WORKER_THREADS"},
        {"BODY_LIMIT=5T", "BODY_LIMIT"},
        {"BODY_LIMIT=-1", "BODY_LIMIT"},
        {"BODY_LIMIT=4G", "BODY_LIMIT"},  // the extension block counts in 32 bits
        {"HEADER_LIMIT=10", "HEADER_LIMIT"},
        {"IDLE_TIMEOUT=", "IDLE_TIMEOUT"},
        {"EXTENSION_DIR=", "EXTENSION_DIR"},
        {"SECURE_COOKIE=maybe", "SECURE_COOKIE"},
        {"IDLE_TIMEOUT", "IDLE_TIMEOUT"},
        {"PORT=80", "unknown key \"PORT\""},
        {"TRUSTED_PROXIES=nginx", "TRUSTED_PROXIES"},
        {"TLS_CERTIFICATE=/c.pem", "TLS_KEY"},
        {"ORIGIN=mail.example.jp", "ORIGIN"},
        {"ORIGIN=https://mail.example.jp/webmail", "ORIGIN"},
        {"ORIGIN=ftp://mail.example.jp", "ORIGIN"},
        {"ORIGIN=", "ORIGIN"},
        {"BODY_MIN_RATE=0", "BODY_MIN_RATE"},
        {"BODY_BUFFER=2M", "BODY_BUFFER"},
        {"USER=", "USER"},
        {"USER_CALLS=-1", "USER_CALLS"},
        {"USER_QUEUE=0", "USER_QUEUE"},
    };
    // Each case gets a fresh directory, so one case's file never leaks into the next.
    for (const Case& c : cases) {
        ScopedTempDir dir;
        // PORT in [PROGRAM] passes while PORT in [SERVER] is an unknown key, so only the server
        // section's keys are checked, and the upper-case "[SERVER]" header selects it too.
        dir.Write("KOVAX.INI", std::string("[PROGRAM]\nPORT=ignored here\n[SERVER]\n") + c.line + "\n");
        ServerConfig config;
        std::string error;
        EXPECT_FALSE(LoadServerConfig(dir.Path(), "/bin", config, error)) << c.line;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.line << ": " << error;
    }
}

}  // namespace
}  // namespace kovax::server
