// A real service through systemd: created, started, queried, stopped and deleted.
// Needs a machine where systemd runs and the test runs as root; skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "installer/gantrel_calls.h"
#include "installer/systemd_service_manager.h"
#include "installer/tests/variable_table.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::gantrel {
namespace {

using kovax::testing::ScopedTempDir;
using testing::VariableTable;

// Units written here vanish at the next boot whatever happens to the test.
constexpr const char* kRuntimeUnits = "/run/systemd/system";

TEST(Systemd, RealServiceLifeCycle) {
    if (::access(kRuntimeUnits, F_OK) != 0)
        GTEST_SKIP() << "systemd is not running on this machine (no " << kRuntimeUnits
                     << "); the real-service test did not run";
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing a service needs root; the real-service test did not run";

    // The service: a script that sleeps for at most a minute.
    ScopedTempDir dir;
    const std::string program = dir.Write("service", "#!/bin/sh\nexec sleep 60\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string name = "kovax-gantrel-test-" + std::to_string(::getpid());

    SystemdServiceManager manager(kRuntimeUnits);
    VariableTable table;
    table.Define("SERVICENAME", name)
        .Define("SERVICEDESC", "Kovax installer test")
        .Define("SERVICEPATH", program)
        .Define("SERVICESTARTUP", "demand");
    struct Cleanup {
        SystemdServiceManager& manager;
        std::string name;
        ~Cleanup() {
            manager.Stop(name);
            manager.Delete(name);
        }
    } cleanup{manager, name};

    auto query = [&] {
        EXPECT_EQ(QueryService(table.block(), manager), 0) << table.Result();
        return table.Result();
    };
    ASSERT_EQ(CreateService(table.block(), manager), 0) << table.Result();
    EXPECT_EQ(query(), "STOPPED");
    EXPECT_EQ(CreateService(table.block(), manager), 1);
    EXPECT_EQ(table.Result(), "GetLastError reported " + std::to_string(EEXIST));
    ASSERT_EQ(StartService(table.block(), manager), 0) << table.Result();
    EXPECT_EQ(query(), "RUNNING");
    ASSERT_EQ(StopService(table.block(), manager), 0) << table.Result();
    EXPECT_EQ(query(), "STOPPED");
    ASSERT_EQ(DeleteService(table.block(), manager), 0) << table.Result();
    EXPECT_EQ(QueryService(table.block(), manager), 1);
    EXPECT_EQ(table.Result(), "GetLastError reported " + std::to_string(ENOENT));
}

}  // namespace
}  // namespace kovax::gantrel
