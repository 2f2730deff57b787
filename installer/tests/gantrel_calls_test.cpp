#include "installer/gantrel_calls.h"

#include <gtest/gtest.h>

#include <functional>

#include "installer/testing/fake_service_manager.h"
#include "installer/tests/variable_table.h"

namespace kovax::gantrel {
namespace {

using testing::FakeServiceManager;
using testing::VariableTable;
using Vars = std::vector<std::pair<std::string, std::string>>;
using Call = std::function<int32_t(GantrelVariables*, ServiceManager&)>;

// Seeds services for the cases. Only the name matters, since no case compares these paths.
ServiceDefinition Installed(const std::string& name) {
    ServiceDefinition definition;
    definition.name = name;
    definition.displayName = name;
    definition.programPath = "/usr/sbin/" + name;
    return definition;
}

const Vars kComplete = {{"SERVICENAME", "kovaxd"}, {"SERVICEDESC", "Kovax web mail"},
                        {"SERVICEPATH", "/opt/kovax/bin/kovaxd"}};

// Drops one variable from the complete set and keeps the order of the rest.
Vars Without(const std::string& name) {
    Vars vars;
    for (const auto& v : kComplete)
        if (v.first != name) vars.push_back(v);
    return vars;
}

Vars With(Vars vars, const std::string& name, const std::string& value) {
    vars.emplace_back(name, value);
    return vars;
}

// One service function run against the stand-in: what it returns, what it leaves
// in the result variable ("<none>" when the variable is not there) and which
// service-manager calls it made.
TEST(ServiceFunctions, Table) {
    struct Case {
        const char* what;
        Vars vars;
        Call call;
        std::vector<std::string> running;  // services installed and running beforehand
        std::string failOperation;         // made to fail with EACCES
        int32_t expectedReturn;
        std::string expectedResult;
        std::vector<std::string> expectedCalls;
    } cases[] = {
        {"create", kComplete, CreateService, {}, "", 0, "<none>", {"Create"}},
        {"create without SERVICEDESC never reaches the manager", Without("SERVICEDESC"), CreateService,
         {}, "", 1, "SERVICEDESC variable not defined", {}},
        {"create without SERVICENAME", Without("SERVICENAME"), CreateService, {}, "", 1,
         "SERVICENAME variable not defined", {}},
        {"create without SERVICEPATH", Without("SERVICEPATH"), CreateService, {}, "", 1,
         "SERVICEPATH variable not define", {}},
        {"create refused by the manager", kComplete, CreateService, {}, "Create", 1,
         "GetLastError reported 13", {"Create"}},
        {"create over an existing service", kComplete, CreateService, {"kovaxd"}, "", 1,
         "GetLastError reported 17", {"Create"}},
        {"query of a running service", {{"SERVICENAME", "kovaxd"}}, QueryService, {"kovaxd"}, "", 0,
         "RUNNING", {"Query"}},
        {"query of a missing service", {{"SERVICENAME", "kovaxd"}}, QueryService, {}, "", 1,
         "GetLastError reported 2", {"Query"}},
        {"query without SERVICENAME", {{"HOSTNAME", "kovaxd"}}, QueryService, {"kovaxd"}, "", 1,
         "SERVICENAME variable not defined", {}},
        {"start refused", {{"SERVICENAME", "kovaxd"}}, StartService, {"kovaxd"}, "Start", 1,
         "GetLastError reported 13", {"Start"}},
        {"stop", {{"SERVICENAME", "kovaxd"}}, StopService, {"kovaxd"}, "", 0, "<none>", {"Stop"}},
        {"delete of a missing service", {{"SERVICENAME", "kovaxd"}}, DeleteService, {}, "", 1,
         "GetLastError reported 2", {"Delete"}},
        {"delete", {{"SERVICENAME", "kovaxd"}}, DeleteService, {"kovaxd"}, "", 0, "<none>", {"Delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VariableTable table;
        for (const auto& [name, value] : c.vars) table.Define(name, value);
        FakeServiceManager manager;
        // Seeded services start Running, so querying one reads RUNNING without any Start in
        // calls_.
        for (const auto& name : c.running) manager.services_[name] = {Installed(name), ServiceState::Running};
        // Armed for one operation only and consumed by its first call.
        if (!c.failOperation.empty()) manager.FailNext(c.failOperation, EACCES);

        EXPECT_EQ(c.call(table.block(), manager), c.expectedReturn);
        EXPECT_EQ(table.Result(), c.expectedResult);
        // Comparing the whole call list also proves that validation failures never reach the
        // manager.
        EXPECT_EQ(manager.calls_, c.expectedCalls);
    }
}

// SERVICEDESC becomes the display name. SERVICETYPE "1" sets sharedProcess, SERVICESTARTUP
// "manual" sets demandStart, and SERVICEDEP is split on commas.
TEST(CreateService, PassesEveryVariableOn) {
    struct Case {
        const char* what;
        Vars vars;
        bool shared;
        bool demand;
        std::vector<std::string> dependencies;
    } cases[] = {
        {"defaults", kComplete, false, false, {}},
        {"two dependencies", With(kComplete, "SERVICEDEP", "Tcpip,EventLog"), false, false,
         {"Tcpip", "EventLog"}},
        {"shared, on demand", With(With(kComplete, "SERVICETYPE", "1"), "SERVICESTARTUP", "manual"), true,
         true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VariableTable table;
        for (const auto& [name, value] : c.vars) table.Define(name, value);
        FakeServiceManager manager;
        ASSERT_EQ(CreateService(table.block(), manager), 0);
        ASSERT_EQ(manager.services_.count("kovaxd"), 1u);
        // operator[] cannot add an entry here, because the count was just asserted to be 1.
        const ServiceDefinition& definition = manager.services_["kovaxd"].definition;
        EXPECT_EQ(definition.displayName, "Kovax web mail");
        EXPECT_EQ(definition.programPath, "/opt/kovax/bin/kovaxd");
        EXPECT_EQ(definition.sharedProcess, c.shared);
        EXPECT_EQ(definition.demandStart, c.demand);
        EXPECT_EQ(definition.dependencies, c.dependencies);
    }
}

// Splitting stops at the first empty piece: "a,,b" gives only a, ",a" gives nothing, and a
// trailing comma adds nothing.
TEST(DependencyList, EndsAtTheFirstEmptyName) {
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"Tcpip", {"Tcpip"}},
        {"Tcpip,EventLog", {"Tcpip", "EventLog"}},
        {"Tcpip,EventLog,", {"Tcpip", "EventLog"}},
        {"a,,b", {"a"}},
        {",a", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(DependencyList(c.value), c.expected) << c.value;
}

TEST(ServiceFunctions, LifeCycleThroughTheStandIn) {
    VariableTable table;
    for (const auto& [name, value] : kComplete) table.Define(name, value);
    FakeServiceManager manager;
    // Create leaves the service Stopped, so the first query reads STOPPED. After Delete the name
    // is gone, and Query fails with ENOENT (2).
    ASSERT_EQ(CreateService(table.block(), manager), 0);
    ASSERT_EQ(QueryService(table.block(), manager), 0);
    EXPECT_EQ(table.Result(), "STOPPED");
    ASSERT_EQ(StartService(table.block(), manager), 0);
    ASSERT_EQ(QueryService(table.block(), manager), 0);
    EXPECT_EQ(table.Result(), "RUNNING");
    ASSERT_EQ(StopService(table.block(), manager), 0);
    ASSERT_EQ(DeleteService(table.block(), manager), 0);
    EXPECT_EQ(QueryService(table.block(), manager), 1);
    EXPECT_EQ(table.Result(), "GetLastError reported 2");
}

TEST(ServiceFunctions, StateWords) {
    const std::pair<int, const char*> cases[] = {
        {0, "UNKNOWN"},       {1, "STOPPED"},          {2, "START PENDING"},
        {3, "STOP PENDING"},  {4, "RUNNING"},          {5, "CONTINUE PENDING"},
        {6, "PAUSE PENDING"}, {7, "PAUSED"},           {8, "UNKNOWN"},
    };
    // The states are built from plain integers, and 0 and 8, on either side of the named ones,
    // both show as UNKNOWN.
    for (const auto& [state, word] : cases) EXPECT_EQ(StateWord(ServiceState(state)), word) << state;
}

// Only 32-bit x86 names are mapped, and the match is case-sensitive. i586 and i686 both give
// PENTIUM, while any other machine, even an empty one, leaves RESULT as it was and still returns
// 0.
TEST(GetCpu, MapsTheMachinesItKnows) {
    const std::pair<const char*, const char*> cases[] = {
        {"i386", "I386"}, {"i486", "I486"}, {"i586", "PENTIUM"}, {"i686", "PENTIUM"},
        {"x86_64", "before"}, {"aarch64", "before"}, {"", "before"}, {"I686", "before"},
    };
    for (const auto& [machine, expected] : cases) {
        VariableTable table;
        table.Define("RESULT", "before");
        EXPECT_EQ(GetCpu(table.block(), machine), 0) << machine;
        EXPECT_EQ(table.Result(), expected) << machine;
    }
}

// With no RESULT variable the first table gains one, so count becomes 1. The table built from
// noResult's arguments gets nothing, and its count stays 0. A null block still returns 0.
TEST(GetCpu, AddsTheResultVariableOrWritesNothingWithoutOne) {
    VariableTable table;
    EXPECT_EQ(GetCpu(table.block(), "i686"), 0);
    EXPECT_EQ(table.Result(), "PENTIUM");
    EXPECT_EQ(table.block()->count, 1);

    VariableTable noResult(4, 16, 16, "");
    EXPECT_EQ(GetCpu(noResult.block(), "i686"), 0);
    EXPECT_EQ(noResult.block()->count, 0);
    EXPECT_EQ(GetCpu(nullptr, "i686"), 0);
}

}  // namespace
}  // namespace kovax::gantrel
