// The nine exports as the setup program reaches them: by name, with a block.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/personality.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "installer/gantrel.h"
#include "installer/tests/child_report.h"
#include "installer/tests/variable_table.h"

namespace {

using kovax::gantrel::testing::RunInChild;
using kovax::gantrel::testing::VariableTable;
using Export = int32_t (*)(GantrelVariables*);

// Each name is looked up in the already loaded library and called with a null block in
// FoundByNameAndCallable.
const char* const kExports[] = {"GetCPU",           "SCMCreateService",   "SCMDeleteService",
                                "SCMQueryService",  "SCMStartService",    "SCMStopService",
                                "WSGetHostByName",  "WSGetLocalHostName", "WSGetLocalIPAddress"};

// The presence of this directory is the usual sign that systemd is the running init. It decides
// whether the no-systemd service test applies.
bool SystemdRunning() { return ::access("/run/systemd/system", F_OK) == 0; }

TEST(Exports, FoundByNameAndCallable) {
    // RTLD_NOLOAD returns a handle only if the test binary already has the library loaded, so the
    // exports checked are those of the linked copy, not a second load.
    void* library = dlopen("libgantrel.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : kExports) {
        auto fn = reinterpret_cast<Export>(dlsym(library, name));
        ASSERT_NE(fn, nullptr) << name;
        // A null block: nothing to read or write; only GetCPU succeeds.
        EXPECT_EQ(fn(nullptr), std::strcmp(name, "GetCPU") == 0 ? 0 : 1) << name;
    }
    auto getCpu = reinterpret_cast<Export>(dlsym(library, "GetCPU"));
    VariableTable table;
    table.Define("RESULT", "unchanged");
    EXPECT_EQ(getCpu(table.block()), 0);
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    const std::string machine = system.machine;
    // On a 64-bit machine GetCPU still returns 0 but leaves RESULT as it was, because only the
    // 32-bit x86 machine names are mapped.
    if (machine == "x86_64" || machine == "aarch64") {
        EXPECT_EQ(table.Result(), "unchanged");
    }
    dlclose(library);
}

// A 32-bit personality makes this machine report "i686".
TEST(Exports, GetCpuOnA32BitPersonality) {
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    if (std::string(system.machine) != "x86_64")
        GTEST_SKIP() << "only an x86_64 machine can claim to be i686";
    // personality() changes what uname reports for the whole process, so it runs in a forked child
    // and only the text "<rc> <result>" comes back. Under PER_LINUX32 an x86_64 machine reports
    // i686, which maps to PENTIUM.
    const std::string report = RunInChild([] {
        if (::personality(PER_LINUX32) == -1) return std::string("personality refused");
        VariableTable table;
        const int32_t rc = GetCPU(table.block());
        return std::to_string(rc) + " " + table.Result();
    });
    if (report == "personality refused") GTEST_SKIP() << "this kernel refuses the 32-bit personality";
    EXPECT_EQ(report, "0 PENTIUM");
}

TEST(Exports, ServiceFunctionsReportWhyTheyFail) {
    VariableTable noDesc;
    noDesc.Define("SERVICENAME", "kovax-gantrel-test").Define("SERVICEPATH", "/bin/true");
    // A missing variable is reported by its name rather than as an error code.
    EXPECT_EQ(SCMCreateService(noDesc.block()), 1);
    EXPECT_EQ(noDesc.Result(), "SERVICEDESC variable not defined");

    // Refused before systemd is asked, so the answer is the same with or without it.
    VariableTable newline;
    newline.Define("SERVICENAME", "kovax-gantrel-test")
        .Define("SERVICEDESC", "Kovax\n[Service]")
        .Define("SERVICEPATH", "/bin/true");
    // The description would otherwise put a "[Service]" line of its own into the unit, so it is
    // turned away with EINVAL.
    EXPECT_EQ(SCMCreateService(newline.block()), 1);
    EXPECT_EQ(newline.Result(), "GetLastError reported " + std::to_string(EINVAL));

    VariableTable traversal;
    traversal.Define("SERVICENAME", "../../etc/passwd");
    // A name made of path steps is rejected with EINVAL.
    EXPECT_EQ(SCMDeleteService(traversal.block()), 1);
    EXPECT_EQ(traversal.Result(), "GetLastError reported " + std::to_string(EINVAL));

    VariableTable noName;
    // One empty table serves all four functions, and each must leave the same missing-name
    // message.
    for (Export fn : {SCMDeleteService, SCMStartService, SCMStopService, SCMQueryService}) {
        EXPECT_EQ(fn(noName.block()), 1);
        EXPECT_EQ(noName.Result(), "SERVICENAME variable not defined");
    }
}

TEST(Exports, ServiceFunctionsWithoutSystemd) {
    if (SystemdRunning()) GTEST_SKIP() << "systemd runs here; gantrel_systemd_test covers the real service";
    VariableTable table;
    table.Define("SERVICENAME", "kovax-gantrel-test");
    for (Export fn : {SCMStartService, SCMStopService, SCMQueryService}) {
        EXPECT_EQ(fn(table.block()), 1);
        const std::string result = table.Result();
        // Without systemd each call fails with some nonzero error turned into the GetLastError
        // text. rfind at position 0 checks only the prefix, since the exact errno depends on how
        // the bus connection fails.
        ASSERT_EQ(result.rfind("GetLastError reported ", 0), 0u) << result;
        EXPECT_NE(result, "GetLastError reported 0");
    }
}

}  // namespace
