// Host look-ups against names this test makes resolvable: each case runs in a
// child process with private mount and host-name namespaces, where /etc/hosts is
// the test's own file and the resolver consults nothing else.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "installer/gantrel.h"
#include "installer/tests/child_report.h"
#include "installer/tests/variable_table.h"
#include "platform/testing/scoped_temp_dir.h"

namespace {

using kovax::gantrel::testing::RunInChild;
using kovax::gantrel::testing::VariableTable;
using kovax::testing::ScopedTempDir;

using Export = int32_t (*)(GantrelVariables*);

// Describes one isolated run: the hosts-file text bound over /etc/hosts, the name passed to
// sethostname in the child, and the HOSTNAME value; an empty hostVar leaves HOSTNAME undefined in
// the table.
struct Isolated {
    std::string hosts;     // the hosts file
    std::string hostName;  // the local host name
    std::string hostVar;   // HOSTNAME, when not empty
};

// Parsed form of the child's report. ran stays false when isolation failed; then only skipReason
// is meaningful and rc keeps -1.
struct Outcome {
    bool ran = false;
    std::string skipReason;
    int32_t rc = -1;
    std::string result;
};

// In the child: the namespaces, then the call. The report starts with "S" and
// the step that failed, or with "R" and the call's return, a line feed and the
// result variable.
std::string CallIsolated(const ScopedTempDir& dir, const Isolated& setup, Export call) {
    // Reads errno right after the failing call, so each step must return through this lambda
    // before any other call can overwrite it.
    auto failed = [](const char* step) { return std::string("S") + step + ": " + std::strerror(errno); };
    // The new mount and host-name namespaces keep the bind mounts and sethostname inside this
    // child. Without the needed privilege this step fails, and the case is skipped rather than
    // failed.
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return failed("unshare");
    // Marking every mount private, recursively, stops the bind mounts below from propagating back
    // into the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    if (::mount(dir.File("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return failed("bind /etc/hosts");
    // The nsswitch.conf written by RunIsolated says "hosts: files", so host lookups read only the
    // bound hosts file.
    if (::mount(dir.File("nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        return failed("bind /etc/nsswitch.conf");
    // sethostname takes an explicit length, so the string's terminator is not used.
    if (::sethostname(setup.hostName.data(), setup.hostName.size()) != 0) return failed("sethostname");

    VariableTable table;
    if (!setup.hostVar.empty()) table.Define("HOSTNAME", setup.hostVar);
    // The export writes its result variable into the table. The return code and that result are
    // then serialised for the parent.
    const int32_t rc = call(table.block());
    return "R" + std::to_string(rc) + "\n" + table.Result();
}

Outcome Skipped(std::string reason) {
    Outcome out;
    out.skipReason = std::move(reason);
    return out;
}

// The files live in a directory the parent owns for the whole RunInChild call, so the paths the
// child binds stay valid while it runs.
Outcome RunIsolated(const Isolated& setup, Export call) {
    ScopedTempDir dir;
    dir.Write("hosts", setup.hosts);
    dir.Write("nsswitch.conf", "hosts: files\n");
    const std::string report = RunInChild([&] { return CallIsolated(dir, setup, call); });
    if (report.empty()) return Skipped("the isolated child reported nothing");
    // substr(1) drops the marker, so the reason reads "step: error text".
    if (report[0] == 'S') return Skipped("cannot isolate host look-ups (" + report.substr(1) + ")");
    const std::size_t newline = report.find('\n');
    Outcome out;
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
        // GTEST_SKIP returns from the test body, so a failure to isolate any case skips all the
        // cases after it.
        if (!out.ran) GTEST_SKIP() << out.skipReason;
        EXPECT_EQ(out.rc, c.expectedReturn);
        EXPECT_EQ(out.result, c.expectedResult);
    }
}

// An empty HOSTNAME is rejected before any lookup, so this runs in the test process itself,
// without namespaces.
TEST(HostLookup, MissingHostNameNeedsNoResolver) {
    VariableTable table;
    table.Define("HOSTNAME", "");
    EXPECT_EQ(WSGetHostByName(table.block()), 1);
    EXPECT_EQ(table.Result(), "HOSTNAME variable not defined");
}

TEST(HostLookup, ResultDroppedWhenTheTableIsFull) {
    // With room for one variable, HOSTNAME fills the table and the result cannot be added. The
    // export still returns 0, and the table keeps its single entry.
    VariableTable table(1, 32, 64);
    table.Define("HOSTNAME", "127.0.0.1");
    EXPECT_EQ(WSGetHostByName(table.block()), 0);
    EXPECT_EQ(table.block()->count, 1);
    EXPECT_EQ(table.Result(), "<none>");
}

}  // namespace
