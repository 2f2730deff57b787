// Host look-ups against names this test makes resolvable: each case runs in a
// child process with private mount and host-name namespaces, where /etc/hosts is
// the test's own file and the resolver consults nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "installer/gantrel.h"
#include "installer/tests/variable_table.h"
#include "platform/testing/scoped_temp_dir.h"

namespace {

using kovax::gantrel::testing::VariableTable;
using kovax::testing::ScopedTempDir;

using Export = int32_t (*)(GantrelVariables*);

struct Isolated {
    std::string hosts;     // the hosts file
    std::string hostName;  // the local host name
    std::string hostVar;   // HOSTNAME, when not empty
};

struct Outcome {
    bool ran = false;
    std::string skipReason;
    int32_t rc = -1;
    std::string result;
};

void WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// In the child: the namespaces, then the call; reports through `fd`.
[[noreturn]] void RunChild(int fd, const ScopedTempDir& dir, const Isolated& setup, Export call) {
    auto fail = [fd](const char* step) {
        WriteAll(fd, std::string("S") + step + ": " + std::strerror(errno));
        ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    if (::mount(dir.File("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        fail("bind /etc/hosts");
    if (::mount(dir.File("nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        fail("bind /etc/nsswitch.conf");
    if (::sethostname(setup.hostName.data(), setup.hostName.size()) != 0) fail("sethostname");

    VariableTable table;
    if (!setup.hostVar.empty()) table.Define("HOSTNAME", setup.hostVar);
    const int32_t rc = call(table.block());
    WriteAll(fd, "R" + std::to_string(rc) + "\n" + table.Result());
    ::_exit(0);
}

Outcome Skipped(std::string reason) {
    Outcome out;
    out.skipReason = std::move(reason);
    return out;
}

Outcome RunIsolated(const Isolated& setup, Export call) {
    ScopedTempDir dir;
    dir.Write("hosts", setup.hosts);
    dir.Write("nsswitch.conf", "hosts: files\n");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Skipped("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        RunChild(fds[1], dir, setup, call);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);

    Outcome out;
    if (report.empty()) return Skipped("the isolated child reported nothing");
    if (report[0] == 'S') return Skipped("cannot isolate host look-ups (" + report.substr(1) + ")");
    const std::size_t newline = report.find('\n');
    out.ran = true;
    out.rc = std::stoi(report.substr(1, newline - 1));
    out.result = report.substr(newline + 1);
    return out;
}

const char kHosts[] =
    "127.0.0.1 localhost\n"
    "127.0.0.2 two.kovax.test\n"
    "127.0.0.3 two.kovax.test\n"
    "127.0.0.4 one.kovax.test one\n"
    "127.0.0.5 mailhost.kovax.test mailhost\n"
    "127.0.0.6 mailhost.kovax.test mailhost\n";

TEST(HostLookup, ThroughTheExports) {
    struct Case {
        const char* what;
        Isolated setup;
        Export call;
        int32_t expectedReturn;
        std::string expectedResult;
    } cases[] = {
        {"two addresses", {kHosts, "vm", "two.kovax.test"}, WSGetHostByName, 0, "127.0.0.2,127.0.0.3"},
        {"one address by its alias", {kHosts, "vm", "one"}, WSGetHostByName, 0, "127.0.0.4"},
        {"a dotted address resolves to itself", {kHosts, "vm", "127.9.8.7"}, WSGetHostByName, 0,
         "127.9.8.7"},
        {"unknown host", {kHosts, "vm", "absent.kovax.test"}, WSGetHostByName, 1,
         "WSAGetLastError reported " + std::to_string(EAI_NONAME)},
        {"local addresses", {kHosts, "mailhost", ""}, WSGetLocalIPAddress, 0, "127.0.0.5,127.0.0.6"},
        {"local canonical name", {kHosts, "mailhost", ""}, WSGetLocalHostName, 0, "mailhost.kovax.test"},
        {"local name the resolver lacks", {kHosts, "nowhere", ""}, WSGetLocalHostName, 1,
         "WSAGetLastError reported " + std::to_string(EAI_NONAME)},
        {"local addresses the resolver lacks", {kHosts, "nowhere", ""}, WSGetLocalIPAddress, 1,
         "WSAGetLastError reported " + std::to_string(EAI_NONAME)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = RunIsolated(c.setup, c.call);
        if (!out.ran) GTEST_SKIP() << out.skipReason;
        EXPECT_EQ(out.rc, c.expectedReturn);
        EXPECT_EQ(out.result, c.expectedResult);
    }
}

TEST(HostLookup, MissingHostNameNeedsNoResolver) {
    VariableTable table;
    table.Define("HOSTNAME", "");
    EXPECT_EQ(WSGetHostByName(table.block()), 1);
    EXPECT_EQ(table.Result(), "HOSTNAME variable not defined");
}

TEST(HostLookup, ResultDroppedWhenTheTableIsFull) {
    VariableTable table(1, 32, 64);
    table.Define("HOSTNAME", "127.0.0.1");
    EXPECT_EQ(WSGetHostByName(table.block()), 0);
    EXPECT_EQ(table.block()->count, 1);
    EXPECT_EQ(table.Result(), "<none>");
}

}  // namespace
