// The systemd service layer against a peer that answers as systemd's manager
// does, over a unix socket in a temporary directory.
#include "installer/systemd_service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "installer/gantrel_calls.h"
#include "installer/tests/fake_systemd.h"
#include "installer/tests/variable_table.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::gantrel {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;
using testing::FakeSystemd;
using testing::VariableTable;
using Calls = std::vector<std::string>;

// Each test gets a fresh temporary directory. It holds both the unit directory the manager writes
// into and the socket on which the fake manager answers.
class SystemdManager : public ::testing::Test {
protected:
    SystemdManager()
        : units_(MakeUnitDirectory(dir_)),
          systemd_(dir_.File("bus"), units_),
          manager_(units_, std::chrono::seconds(2), systemd_.Address()) {}

    // Static so it can run in the initialiser list, before the fixture's members that depend on it
    // exist.
    static std::string MakeUnitDirectory(const ScopedTempDir& dir) {
        const std::string units = dir.File("units");
        ::mkdir(units.c_str(), 0755);
        return units;
    }

    static ServiceDefinition Definition(bool demandStart) {
        ServiceDefinition definition;
        definition.name = "kovaxd";
        definition.displayName = "Kovax web mail";
        definition.programPath = "/opt/kovax/bin/kovaxd";
        definition.demandStart = demandStart;
        return definition;
    }

    // Checks the return code inside and still returns the state. Callers can therefore expect an
    // error such as ENOENT and compare the state in one line; Unknown is the value left when
    // nothing is reported.
    ServiceState Query(int expectedCode = 0) {
        ServiceState state = ServiceState::Unknown;
        EXPECT_EQ(manager_.Query("kovaxd", state), expectedCode);
        return state;
    }

    // Declaration order is construction order: dir_ must exist before units_ is derived from it,
    // and systemd_ before manager_ takes its address.
    ScopedTempDir dir_;
    std::string units_;
    FakeSystemd systemd_;
    SystemdServiceManager manager_;
};

TEST_F(SystemdManager, LifeCycle) {
    // A unit started at boot is loaded first to check that the name is free, then reloaded and
    // enabled. Its file must equal the golden file the unit-file tests use.
    ASSERT_EQ(manager_.Create(Definition(false)), 0);
    EXPECT_EQ(systemd_.Calls(),
              (Calls{"LoadUnit kovaxd.service", "Reload", "EnableUnitFiles kovaxd.service"}));
    EXPECT_EQ(ReadWholeFile(units_ + "/kovaxd.service"),
              ReadWholeFile(std::string(KOVAX_FIXTURES) + "/golden/at_boot.service"));
    EXPECT_EQ(Query(), ServiceState::Stopped);

    systemd_.ClearCalls();
    // Start subscribes to job signals before issuing StartUnit in replace mode, so a job that ends
    // at once still has its end observed.
    ASSERT_EQ(manager_.Start("kovaxd"), 0);
    EXPECT_EQ(systemd_.Calls(), (Calls{"Subscribe", "StartUnit kovaxd.service replace"}));
    EXPECT_EQ(Query(), ServiceState::Running);
    // Stop also accepts the name with its .service suffix.
    ASSERT_EQ(manager_.Stop("kovaxd.service"), 0);
    EXPECT_EQ(Query(), ServiceState::Stopped);

    systemd_.ClearCalls();
    // Delete disables the unit and reloads. The directory ends empty, and a later query gives
    // ENOENT.
    ASSERT_EQ(manager_.Delete("kovaxd"), 0);
    EXPECT_EQ(systemd_.Calls(), (Calls{"DisableUnitFiles kovaxd.service", "Reload"}));
    EXPECT_EQ(SortedNames(units_), Calls{});
    Query(ENOENT);
}

TEST_F(SystemdManager, ServiceStartedOnDemandIsNotEnabled) {
    // A demand-started unit is loaded and reloaded but never enabled.
    ASSERT_EQ(manager_.Create(Definition(true)), 0);
    EXPECT_EQ(systemd_.Calls(), (Calls{"LoadUnit kovaxd.service", "Reload"}));
}

TEST_F(SystemdManager, NeverTakesTheNameOfAUnitSystemdKnows) {
    // The fake already knows an active unit of this name. Create therefore stops after LoadUnit
    // with EEXIST and writes no file.
    systemd_.AddUnit("kovaxd.service", "active");
    EXPECT_EQ(manager_.Create(Definition(false)), EEXIST);
    EXPECT_EQ(systemd_.Calls(), Calls{"LoadUnit kovaxd.service"});
    EXPECT_EQ(SortedNames(units_), Calls{});
    // Nor removes one that is not in its directory.
    EXPECT_EQ(manager_.Delete("kovaxd"), ENOENT);
    EXPECT_EQ(Query(), ServiceState::Running);
}

TEST_F(SystemdManager, FailedInstallLeavesNoUnitBehind) {
    for (const char* member : {"Reload", "EnableUnitFiles"}) {
        SCOPED_TRACE(member);
        // Each iteration makes one manager call fail with EACCES. Create must return that error
        // and leave no unit file behind, and passing 0 restores normal answers for the next
        // iteration.
        systemd_.Refuse(member, EACCES);
        EXPECT_EQ(manager_.Create(Definition(false)), EACCES);
        EXPECT_EQ(SortedNames(units_), Calls{});
        systemd_.Refuse(member, 0);
    }
}

// DoneEarly sends the job's end signal before the StartUnit reply, and Start must still see it.
// Never leaves the job pending past the fixture's 2-second limit, giving ETIMEDOUT with the unit
// still StartPending.
TEST_F(SystemdManager, JobOutcomes) {
    struct Case {
        const char* what;
        FakeSystemd::JobEnd end;
        int expected;
        ServiceState after;
    } cases[] = {
        {"end signalled after the reply", FakeSystemd::JobEnd::Done, 0, ServiceState::Running},
        {"end signalled before the reply", FakeSystemd::JobEnd::DoneEarly, 0, ServiceState::Running},
        {"start failed", FakeSystemd::JobEnd::Failed, EIO, ServiceState::Stopped},
        {"job never ends", FakeSystemd::JobEnd::Never, ETIMEDOUT, ServiceState::StartPending},
    };
    ASSERT_EQ(manager_.Create(Definition(true)), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        systemd_.SetJobEnd("kovaxd.service", c.end);
        EXPECT_EQ(manager_.Start("kovaxd"), c.expected);
        EXPECT_EQ(Query(), c.after);
        // Reset so that Stop completes normally and each case begins from a stopped unit.
        systemd_.SetJobEnd("kovaxd.service", FakeSystemd::JobEnd::Done);
        ASSERT_EQ(manager_.Stop("kovaxd"), 0);
    }
    // A name with no unit behind it gives ENOENT.
    EXPECT_EQ(manager_.Start("absent"), ENOENT);
}

// The exports' own steps over the real layer: the state word and message 3.
TEST_F(SystemdManager, ThroughTheServiceFunctions) {
    VariableTable table;
    // SERVICEDEP is comma-separated, and each entry becomes a .service unit on the Requires= line.
    table.Define("SERVICENAME", "kovaxd")
        .Define("SERVICEDESC", "Kovax web mail")
        .Define("SERVICEPATH", "/opt/kovax/bin/kovaxd")
        .Define("SERVICEDEP", "Tcpip,EventLog");
    ASSERT_EQ(CreateService(table.block(), manager_), 0) << table.Result();
    EXPECT_NE(ReadWholeFile(units_ + "/kovaxd.service").find("Requires=Tcpip.service EventLog.service\n"),
              std::string::npos);
    ASSERT_EQ(StartService(table.block(), manager_), 0) << table.Result();
    ASSERT_EQ(QueryService(table.block(), manager_), 0);
    EXPECT_EQ(table.Result(), "RUNNING");
    // A second create fails in the layer with EEXIST. The export returns 1 and reports that errno
    // through the "GetLastError reported" message.
    EXPECT_EQ(CreateService(table.block(), manager_), 1);
    EXPECT_EQ(table.Result(), "GetLastError reported " + std::to_string(EEXIST));
}

}  // namespace
}  // namespace kovax::gantrel
