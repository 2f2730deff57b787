/*
 * Serves a fake systemd manager over a unix socket with sd-bus in server mode. A background thread
 * accepts one connection at a time and dispatches manager methods and unit properties through two
 * vtables. Every handler works on the FakeSystemd maps under mutex_, because tests configure and
 * read them from their own thread while the serving thread runs. A unit counts as loaded only when
 * its file exists in the unit directory, checked on LoadUnit and Reload, or when it was added with
 * AddUnit. Start and stop need a loaded unit and end with a JobRemoved signal shaped by that
 * unit's JobEnd.
 */
#include "installer/tests/fake_systemd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kovax::gantrel::testing {
namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

// How long the peer waits for a client before looking at its stop flag again.
constexpr uint64_t kPollMicros = 50'000;

FakeSystemd& Self(void* userdata) { return *static_cast<FakeSystemd*>(userdata); }

// Records the call; a refused method answers with its error code instead.
int Enter(FakeSystemd& fake, sd_bus_message* m, const std::string& call, sd_bus_error* error) {
    // Refusals are looked up by the bare method name, while the logged text also carries the
    // arguments, as in "StartUnit <name> <mode>".
    std::lock_guard lock(fake.mutex_);
    fake.calls_.push_back(call);
    const auto it = fake.refused_.find(sd_bus_message_get_member(m));
    // sd_bus_error_set_errno returns the negative errno. Each handler passes it back, so sd-bus
    // answers with an error reply instead of a method return.
    return it == fake.refused_.end() ? 0 : sd_bus_error_set_errno(error, it->second);
}

bool UnitFileExists(const FakeSystemd& fake, const std::string& unit) {
    return ::access((fake.unitDirectory_ + "/" + unit).c_str(), F_OK) == 0;
}

int LoadUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    FakeSystemd& fake = Self(userdata);
    const char* name = nullptr;
    if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
    if (int r = Enter(fake, m, std::string("LoadUnit ") + name, error); r < 0) return r;
    char* path = nullptr;
    {
        std::lock_guard lock(fake.mutex_);
        // operator[] creates a not-found, inactive entry for any name asked about, so LoadUnit
        // always answers with a path. A unit added with AddUnit keeps its load state even without
        // a file.
        auto& unit = fake.units_[name];
        if (!unit.fromElsewhere && unit.loadState == "not-found" && UnitFileExists(fake, name))
            unit.loadState = "loaded";
    }
    // The unit name is escaped into one path element under kUnitPrefix. The fallback vtable
    // decodes it again in UnitState.
    if (int r = sd_bus_path_encode(kUnitPrefix, name, &path); r < 0) return r;
    const int r = sd_bus_reply_method_return(m, "o", path);
    free(path);
    return r;
}

int Reload(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    FakeSystemd& fake = Self(userdata);
    if (int r = Enter(fake, m, "Reload", error); r < 0) return r;
    std::lock_guard lock(fake.mutex_);
    for (auto it = fake.units_.begin(); it != fake.units_.end();) {
        auto& unit = it->second;
        // Reload checks each file again. A unit whose file was removed becomes not-found and, if
        // it is also inactive, is dropped, while a unit that is still active stays listed.
        if (!unit.fromElsewhere) unit.loadState = UnitFileExists(fake, it->first) ? "loaded" : "not-found";
        // Unloaded units that do not run are forgotten, as systemd collects them.
        if (unit.loadState == "not-found" && unit.activeState == "inactive") it = fake.units_.erase(it);
        else ++it;
    }
    return sd_bus_reply_method_return(m, nullptr);
}

int Subscribe(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    if (int r = Enter(Self(userdata), m, "Subscribe", error); r < 0) return r;
    return sd_bus_reply_method_return(m, nullptr);
}

// EnableUnitFiles(as, b, b) and DisableUnitFiles(as, b).
int UnitFiles(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    FakeSystemd& fake = Self(userdata);
    const std::string member = sd_bus_message_get_member(m);
    char** names = nullptr;
    if (int r = sd_bus_message_read_strv(m, &names); r < 0) return r;
    std::string call = member;
    bool missing = false;
    // names is freed element by element as it is joined into the logged text. missing notes any
    // name without a file, but only EnableUnitFiles acts on it.
    for (char** n = names; n && *n; ++n) {
        call += std::string(" ") + *n;
        missing = missing || !UnitFileExists(fake, *n);
        free(*n);
    }
    free(names);
    if (int r = Enter(fake, m, call, error); r < 0) return r;
    if (member == "EnableUnitFiles") {
        // Enabling a unit that has no file fails with ENOENT. Disabling succeeds either way.
        if (missing) return sd_bus_error_set_errno(error, ENOENT);
        // Replies with false for the boolean and an empty change list.
        return sd_bus_reply_method_return(m, "ba(sss)", 0, 0);
    }
    return sd_bus_reply_method_return(m, "a(sss)", 0);
}

// StartUnit(s, s) and StopUnit(s, s): a job that ends as the unit is set to.
int Job(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    FakeSystemd& fake = Self(userdata);
    const bool start = std::strcmp(sd_bus_message_get_member(m), "StartUnit") == 0;
    const char *name = nullptr, *mode = nullptr;
    if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
    if (int r = Enter(fake, m, std::string(start ? "StartUnit " : "StopUnit ") + name + " " + mode, error);
        r < 0)
        return r;
    FakeSystemd::JobEnd end;
    uint32_t id;
    {
        std::lock_guard lock(fake.mutex_);
        const auto unit = fake.units_.find(name);
        // A job needs a loaded unit. Otherwise the call fails with ENOENT before a job id is
        // taken.
        if (unit == fake.units_.end() || unit->second.loadState != "loaded")
            return sd_bus_error_set_errno(error, ENOENT);
        const auto it = fake.jobEnds_.find(name);
        // Units without a SetJobEnd entry end Done.
        end = it == fake.jobEnds_.end() ? FakeSystemd::JobEnd::Done : it->second;
        if (end == FakeSystemd::JobEnd::Done || end == FakeSystemd::JobEnd::DoneEarly)
            unit->second.activeState = start ? "active" : "inactive";
        else if (end == FakeSystemd::JobEnd::Failed)
            unit->second.activeState = "failed";
        else
            unit->second.activeState = start ? "activating" : "deactivating";
        // Job ids start at 1 and keep rising across all connections for the life of the fake.
        id = ++fake.lastJob_;
    }
    const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
    sd_bus* bus = sd_bus_message_get_bus(m);
    auto signal = [&](const char* result) {
        return sd_bus_emit_signal(bus, kManagerPath, kManager, "JobRemoved", "uoss", id, job.c_str(), name,
                                  result);
    };
    // DoneEarly emits JobRemoved before the reply carrying the job path, so a client must already
    // be listening and must match the signal before it knows the path. Done emits it after the
    // reply. Never leaves the unit activating or deactivating with no signal, so the caller waits
    // until its own limit.
    if (end == FakeSystemd::JobEnd::DoneEarly) signal("done");
    const int r = sd_bus_reply_method_return(m, "o", job.c_str());
    if (end == FakeSystemd::JobEnd::Done) signal("done");
    if (end == FakeSystemd::JobEnd::Failed) signal("failed");
    return r;
}

int UnitState(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
              void* userdata, sd_bus_error* error) {
    FakeSystemd& fake = Self(userdata);
    char* name = nullptr;
    // A path that does not decode under kUnitPrefix answers ENOENT.
    if (sd_bus_path_decode(path, kUnitPrefix, &name) <= 0) return sd_bus_error_set_errno(error, ENOENT);
    std::string value;
    {
        std::lock_guard lock(fake.mutex_);
        const auto it = fake.units_.find(name);
        // Unknown units read as the defaults, not-found and inactive. Any property other than the
        // two named ones, so FreezerState here, reads "running".
        const FakeSystemd::Unit unit = it == fake.units_.end() ? FakeSystemd::Unit{} : it->second;
        if (std::strcmp(property, "LoadState") == 0) value = unit.loadState;
        else if (std::strcmp(property, "ActiveState") == 0) value = unit.activeState;
        else value = "running";
    }
    free(name);
    return sd_bus_message_append(reply, "s", value.c_str());
}

// The signatures match systemd's so the client's typed calls are accepted. EnableUnitFiles and
// DisableUnitFiles share one handler, as do StartUnit and StopUnit.
const sd_bus_vtable kManagerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, 0),
    SD_BUS_METHOD("Reload", "", "", Reload, 0),
    SD_BUS_METHOD("Subscribe", "", "", Subscribe, 0),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", UnitFiles, 0),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", UnitFiles, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", Job, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", Job, 0),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

// Registered as a fallback, so it answers for every object path below kUnitPrefix.
const sd_bus_vtable kUnitTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", UnitState, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", UnitState, 0, 0),
    SD_BUS_PROPERTY("FreezerState", "s", UnitState, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeSystemd::FakeSystemd(std::string socketPath, std::string unitDirectory)
    : unitDirectory_(std::move(unitDirectory)), socketPath_(std::move(socketPath)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address{} zeroed the buffer and strncpy copies one byte short, so a too-long path is cut
    // rather than left unterminated.
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    // On failure listener_ is -1 and no thread starts, so clients cannot connect and the
    // destructor has nothing to join.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    // Started only after the socket listens, so Serve never polls an unready descriptor.
    thread_ = std::thread([this] { Serve(); });
}

FakeSystemd::~FakeSystemd() {
    // Serve and ServeConnection check stop_ at least once per poll interval, so the join returns
    // soon after the client goes idle.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(socketPath_.c_str());
}

void FakeSystemd::SetJobEnd(const std::string& unit, JobEnd end) {
    std::lock_guard lock(mutex_);
    jobEnds_[unit] = end;
}

void FakeSystemd::Refuse(const std::string& member, int code) {
    std::lock_guard lock(mutex_);
    refused_[member] = code;
}

void FakeSystemd::AddUnit(const std::string& unit, const std::string& activeState) {
    std::lock_guard lock(mutex_);
    units_[unit] = Unit{"loaded", activeState, true};
}

std::vector<std::string> FakeSystemd::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeSystemd::ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakeSystemd::Serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // A timeout or an error such as EINTR loops back to check stop_.
        if (::poll(&p, 1, int(kPollMicros / 1000)) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Connections are served one after another, so a second client waits in the backlog until
        // the first closes.
        if (fd >= 0) ServeConnection(fd);
    }
}

// One client connection, served until the client closes it.
void FakeSystemd::ServeConnection(int fd) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0) {
        sd_bus_unref(bus);
        ::close(fd);
        return;
    }
    // From here on the bus owns the descriptor.
    sd_id128_t id;
    // Server mode needs an id; a random one per connection is enough for the handshake.
    sd_id128_randomize(&id);
    sd_bus_slot *manager = nullptr, *units = nullptr;
    // Both vtables get this as userdata, which the handlers turn back into the FakeSystemd through
    // Self.
    if (sd_bus_set_server(bus, 1, id) >= 0 &&
        sd_bus_add_object_vtable(bus, &manager, kManagerPath, kManager, kManagerTable, this) >= 0 &&
        sd_bus_add_fallback_vtable(bus, &units, kUnitPrefix, "org.freedesktop.systemd1.Unit", kUnitTable,
                                   nullptr, this) >= 0 &&
        sd_bus_start(bus) >= 0) {
        while (!stop_) {
            // Processes until no work is left, then waits up to one poll interval. A negative
            // result from either call, such as the client hanging up, ends the connection.
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) break;
            if (r == 0 && sd_bus_wait(bus, kPollMicros) < 0) break;
        }
    }
    sd_bus_slot_unref(manager);
    sd_bus_slot_unref(units);
    // Flushes queued replies and signals before closing the descriptor the bus owns.
    sd_bus_flush_close_unref(bus);
}

}  // namespace kovax::gantrel::testing
