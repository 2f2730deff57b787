/*
 * Covers how a ServiceDefinition becomes a systemd unit. CheckDefinition validates it,
 * UnitFileText renders it and WriteUnitFile creates the file under the unit name derived from the
 * service name. The rendered text is compared with golden fixtures, or rewrites them when
 * KOVAX_UPDATE_GOLDEN is set. Refused definitions must give EINVAL, and systemd's active and
 * freezer states must map to one ServiceState. The last test drives SystemdServiceManager with bad
 * names against a directory holding an unrelated file, which every rejection must leave intact.
 */
#include "installer/unit_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "installer/systemd_service_manager.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::gantrel {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;

// Leaves demandStart, sharedProcess and dependencies at their defaults, which the at-boot case
// relies on.
ServiceDefinition Definition(std::string name, std::string display, std::string path) {
    ServiceDefinition definition;
    definition.name = std::move(name);
    definition.displayName = std::move(display);
    definition.programPath = std::move(path);
    return definition;
}

std::string GoldenPath(const std::string& name) { return std::string(KOVAX_FIXTURES) + "/golden/" + name; }

// Compares with the golden file; KOVAX_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& golden, const std::string& text) {
    // Only the variable's presence is tested, so any value switches to rewriting. A rewrite skips
    // the comparison, so the case passes.
    if (std::getenv("KOVAX_UPDATE_GOLDEN")) {
        // Binary mode writes line feeds unchanged, so the fixture matches the text byte for byte.
        std::ofstream(GoldenPath(golden), std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text, ReadWholeFile(GoldenPath(golden))) << golden;
}

struct GoldenCase {
    const char* golden;
    ServiceDefinition definition;
};

std::vector<GoldenCase> GoldenCases() {
    ServiceDefinition atBoot = Definition("kovaxd", "Kovax web mail", "/opt/kovax/bin/kovaxd");

    // Demand start, a shared process and two dependencies in one definition exercise the optional
    // parts of the file together.
    ServiceDefinition onDemand = Definition("kovax-fetch", "Kovax fetcher", "/opt/kovax/bin/fetch");
    onDemand.demandStart = true;
    onDemand.sharedProcess = true;
    onDemand.dependencies = {"Tcpip", "EventLog"};

    // Placeholders, variables, quotes, backslashes and spaces reach systemd as text.
    ServiceDefinition awkward = Definition("Kovax_Mail.service", "100% \"mail\" $HOME",
                               "/opt/Kovax Mail/bin/kovax\\d\"$1%n");
    // The dependencies mix a target, a name already ending in .service and a bare name, so each
    // mapping rule of DependencyUnitName appears in the fixture.
    awkward.dependencies = {"network-online.target", "kovax-db.service", "dbus"};

    return {{"at_boot.service", atBoot}, {"on_demand.service", onDemand}, {"escaped.service", awkward}};
}

TEST(UnitFile, MatchesGoldenFiles) {
    for (const GoldenCase& c : GoldenCases()) {
        // Every golden definition must pass validation first, so the fixtures only show files that
        // CheckDefinition allows.
        ASSERT_EQ(CheckDefinition(c.definition), 0) << c.golden;
        ExpectGolden(c.golden, UnitFileText(c.definition));
    }
}

TEST(UnitFile, UnitNames) {
    struct Case {
        const char* name;
        const char* service;
        const char* dependency;
    } cases[] = {
        {"kovaxd", "kovaxd.service", "kovaxd.service"},
        {"kovaxd.service", "kovaxd.service", "kovaxd.service"},
        {"network.target", "network.target.service", "network.target"},
        {"a:b-c_d.e", "a:b-c_d.e.service", "a:b-c_d.e.service"},
        {"", "", ""},
        {".service", "", ""},
        {".hidden", "", ""},
        {"../etc/passwd", "", ""},
        {"a/b", "", ""},
        {"two words", "", ""},
        {"+NetworkGroup", "", ""},
        {"tmpl@x", "", ""},
        {"\x83\x65\x83\x58\x83\x67", "", ""},
    };
    for (const Case& c : cases) {
        // Service names get .service appended unless they already end in it, while dependency
        // names also keep another suffix such as .target. Names with a slash, whitespace, a
        // leading dot or plus, an @, or high bytes map to an empty string in both.
        EXPECT_EQ(ServiceUnitName(c.name), c.service) << c.name;
        EXPECT_EQ(DependencyUnitName(c.name), c.dependency) << c.name;
    }
    // 247 characters plus the 8 of ".service" make 255, the longest name accepted; one more
    // character gives an empty string.
    EXPECT_EQ(ServiceUnitName(std::string(247, 'a')), std::string(247, 'a') + ".service");
    EXPECT_EQ(ServiceUnitName(std::string(248, 'a')), "");
}

TEST(UnitFile, RefusesWhatWouldBreakTheFile) {
    struct Case {
        const char* what;
        ServiceDefinition definition;
    } cases[] = {
        {"newline in the description", Definition("kovaxd", "Kovax\nExecStartPre=/bin/evil", "/bin/true")},
        {"carriage return in the path", Definition("kovaxd", "Kovax", "/bin/true\r")},
        {"tab in the description", Definition("kovaxd", "a\tb", "/bin/true")},
        {"description continued on the next line", Definition("kovaxd", "Kovax\\", "/bin/true")},
        {"path continued on the next line", Definition("kovaxd", "Kovax", "/opt/kovax\\")},
        {"relative path", Definition("kovaxd", "Kovax", "bin/kovaxd")},
        {"drive path", Definition("kovaxd", "Kovax", "C:\\Kovax\\kovaxd.exe")},
        {"name leaving the directory", Definition("../kovaxd", "Kovax", "/bin/true")},
        {"name with a newline", Definition("kovaxd\n", "Kovax", "/bin/true")},
    };
    // Each case would let text escape its line or leave a plain absolute path: control characters,
    // a trailing backslash that continues the line, relative or drive paths, and names with a
    // parent reference or newline.
    for (const Case& c : cases) EXPECT_EQ(CheckDefinition(c.definition), EINVAL) << c.what;

    ServiceDefinition badDependency = Definition("kovaxd", "Kovax", "/bin/true");
    badDependency.dependencies = {"Tcpip", "+Group"};
    // One bad dependency among good ones makes the whole definition invalid.
    EXPECT_EQ(CheckDefinition(badDependency), EINVAL);
}

TEST(UnitFile, WritesANewUnitCompleteAndNeverReplacesOne) {
    ScopedTempDir dir;
    const ServiceDefinition definition = GoldenCases().front().definition;
    // The file is named from the definition's name and must match the at-boot fixture.
    ASSERT_EQ(WriteUnitFile(dir.Path(), definition), 0);
    const std::string unit = dir.File("kovaxd.service");
    EXPECT_EQ(ReadWholeFile(unit), ReadWholeFile(GoldenPath("at_boot.service")));
    struct stat st {};
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so exactly 0644 is required.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ServiceDefinition other = definition;
    other.displayName = "Replacement";
    // An existing unit is never overwritten, even by a valid, different definition; the file keeps
    // its original text.
    EXPECT_EQ(WriteUnitFile(dir.Path(), other), EEXIST);
    EXPECT_EQ(ReadWholeFile(unit), ReadWholeFile(GoldenPath("at_boot.service")));

    // A definition refused by validation leaves no file behind, so the directory still holds only
    // the earlier unit.
    EXPECT_EQ(WriteUnitFile(dir.Path(), Definition("bad", "x\ny", "/bin/true")), EINVAL);
    EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{"kovaxd.service"});

    // A directory that does not exist gives ENOENT rather than being created.
    EXPECT_EQ(WriteUnitFile(dir.File("missing"), Definition("kovaxd", "Kovax", "/bin/true")), ENOENT);
}

TEST(UnitFile, SystemdStates) {
    struct Case {
        const char* active;
        const char* freezer;
        ServiceState expected;
    } cases[] = {
        {"active", "running", ServiceState::Running},
        {"reloading", "running", ServiceState::Running},
        {"inactive", "running", ServiceState::Stopped},
        {"failed", "running", ServiceState::Stopped},
        {"activating", "running", ServiceState::StartPending},
        {"deactivating", "running", ServiceState::StopPending},
        {"active", "frozen", ServiceState::Paused},
        {"active", "freezing", ServiceState::PausePending},
        {"active", "thawing", ServiceState::ContinuePending},
        {"maintenance", "running", ServiceState::Unknown},
        {"", "", ServiceState::Unknown},
    };
    // Active and reloading units are refined by the freezer state into the paused and
    // pending-pause states. An unknown active state, or empty strings, give Unknown.
    for (const Case& c : cases)
        EXPECT_EQ(StateFromSystemd(c.active, c.freezer), c.expected) << c.active << "/" << c.freezer;
}

TEST(UnitFile, SystemdManagerRefusesBadNamesBeforeTouchingAnything) {
    ScopedTempDir dir;
    dir.Write("victim", "keep");
    // The manager gets only this directory, and every call below is expected to fail on its
    // argument alone.
    SystemdServiceManager manager(dir.Path());
    ServiceState state{};
    // A parent reference or a trailing slash could reach the victim file, so both are refused with
    // EINVAL.
    EXPECT_EQ(manager.Delete("../victim"), EINVAL);
    EXPECT_EQ(manager.Delete("victim/"), EINVAL);
    EXPECT_EQ(manager.Start("a b"), EINVAL);
    EXPECT_EQ(manager.Stop(""), EINVAL);
    EXPECT_EQ(manager.Query("x/y", state), EINVAL);
    EXPECT_EQ(manager.Create(Definition("kovaxd", "two\nlines", "/bin/true")), EINVAL);
    // Only units in its own directory are removed.
    EXPECT_EQ(manager.Delete("absent"), ENOENT);
    EXPECT_EQ(ReadWholeFile(dir.File("victim")), "keep");
    EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{"victim"});
}

}  // namespace
}  // namespace kovax::gantrel
