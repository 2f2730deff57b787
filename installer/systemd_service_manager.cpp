/*
 * Carries out the ServiceManager operations against systemd over D-Bus with sd-bus. Each
 * SystemdServiceManager method opens its own Systemd connection, turns the service name into a
 * unit name and calls Manager methods such as LoadUnit, Reload, EnableUnitFiles, StartUnit and
 * StopUnit, with errors coming back as positive errno values. Create and Delete also write or
 * remove the unit file in unitDirectory_ and reload systemd so it sees the change. Start and Stop
 * subscribe to JobRemoved signals before queuing a job, then pump the bus until that job's result
 * is recorded or jobWait_ runs out.
 */
#include "installer/systemd_service_manager.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace kovax::gantrel {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kPrivateSocket = "unix:path=/run/systemd/private";

// sd-bus reports failures as negative errno values.
int Code(int r) { return r < 0 ? -r : 0; }

class BusError {
public:
    BusError() = default;
    // Frees whatever a failed call filled in. Copying is deleted because two copies would free the
    // same fields twice.
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &error_; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// An owned bus message: a call being built or a reply.
class Message {
public:
    Message() = default;
    // Releases the message. A Message that was never filled holds null, which sd_bus_message_unref
    // accepts.
    ~Message() { sd_bus_message_unref(message_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    sd_bus_message** out() { return &message_; }
    sd_bus_message* get() { return message_; }

private:
    sd_bus_message* message_ = nullptr;
};

// One connection to systemd for one operation.
class Systemd {
public:
    Systemd() = default;
    // Flushes any pending output, then closes and drops the connection.
    ~Systemd() { sd_bus_flush_close_unref(bus_); }
    Systemd(const Systemd&) = delete;
    Systemd& operator=(const Systemd&) = delete;

    // Without an address: as root systemd's own socket, which works where no bus
    // daemon runs, else the system bus.
    int Connect(const std::string& address) {
        // An explicit address is tried alone, with no fallback to the system bus.
        if (!address.empty()) return ConnectDirect(address);
        if (::geteuid() == 0 && ConnectDirect(kPrivateSocket) == 0) return 0;
        // This drops the bus left by a failed direct attempt before the system bus is opened in
        // its place.
        bus_ = sd_bus_flush_close_unref(bus_);
        busClient_ = true;
        return Code(sd_bus_open_system(&bus_));
    }

    // The object path of the unit; systemd loads it if it can.
    int UnitPath(const std::string& unit, std::string& path) {
        BusError error;
        Message reply;
        // LoadUnit returns an object path even for a name with no unit file. Known then tells that
        // case apart by its LoadState.
        int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "LoadUnit", error.get(),
                                   reply.out(), "s", unit.c_str());
        if (r < 0) return Code(r);
        const char* p = nullptr;
        r = sd_bus_message_read(reply.get(), "o", &p);
        if (r < 0) return Code(r);
        // p points into the reply, so it is copied before the reply is freed on return.
        path = p;
        return 0;
    }

    int UnitProperty(const std::string& path, const char* name, std::string& value) {
        BusError error;
        char* text = nullptr;
        const int r = sd_bus_get_property_string(bus_, kDestination, path.c_str(), kUnit, name,
                                                 error.get(), &text);
        if (r < 0) return Code(r);
        // sd-bus allocates the text with malloc, so it is copied and then freed here.
        value = text;
        free(text);
        return 0;
    }

    // Whether systemd has a unit file or a running unit of that name.
    int Known(const std::string& unit, bool& known) {
        std::string path, load;
        if (const int code = UnitPath(unit, path)) return code;
        if (const int code = UnitProperty(path, "LoadState", load)) return code;
        // Any other load state, such as "loaded" or "masked", counts as known, which makes Create
        // refuse the name.
        known = load != "not-found";
        return 0;
    }

    int Reload() { return Call("Reload"); }

    int Enable(const std::string& unit) {
        // runtime false: enabled for good; force false: never replaces another unit's link.
        return CallWithUnitList("EnableUnitFiles", unit, "bb", false, false);
    }

    // runtime false: links are removed for good, not only until reboot.
    int Disable(const std::string& unit) { return CallWithUnitList("DisableUnitFiles", unit, "b", false); }

    // Queues a start or stop job and waits until systemd has finished it.
    int RunJob(const char* method, const std::string& unit, std::chrono::milliseconds wait) {
        // Subscribe makes systemd send job signals to this connection. Without it JobRemoved never
        // arrives, and the wait runs to its deadline.
        if (const int code = Call("Subscribe")) return code;
        sd_bus_slot* slot = nullptr;
        // A direct connection carries no sender names to match.
        int r = sd_bus_match_signal(bus_, &slot, busClient_ ? kDestination : nullptr, kManagerPath, kManager,
                                    "JobRemoved", &Systemd::OnJobRemoved, this);
        if (r < 0) return Code(r);
        // The match is installed before the job is queued, so the job's end cannot arrive unseen.
        const int code = QueueAndWait(method, unit, wait);
        // This removes the match once the wait is over, whether it succeeded or not.
        sd_bus_slot_unref(slot);
        return code;
    }

private:
    int ConnectDirect(const std::string& address) {
        // Any earlier connection is dropped first, so bus_ holds at most one bus.
        bus_ = sd_bus_flush_close_unref(bus_);
        busClient_ = false;
        int r = sd_bus_new(&bus_);
        // Each step runs only if the previous one succeeded. A half-built bus stays in bus_ for
        // the next Connect or the destructor to release.
        if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
        if (r >= 0) r = sd_bus_start(bus_);
        return Code(r);
    }

    // A manager method without arguments.
    int Call(const char* method) {
        BusError error;
        // No reply object is asked for, so only the call's success or failure matters.
        return Code(sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, method, error.get(),
                                       nullptr, nullptr));
    }

    template <typename... Flags>
    int CallWithUnitList(const char* method, const std::string& unit, const char* flagTypes,
                         Flags... flags) {
        Message call;
        int r = sd_bus_message_new_method_call(bus_, call.out(), kDestination, kManagerPath, kManager,
                                               method);
        if (r < 0) return Code(r);
        // sd_bus_message_append_strv needs a null-terminated array, here holding the single unit.
        const char* units[] = {unit.c_str(), nullptr};
        r = sd_bus_message_append_strv(call.get(), const_cast<char**>(units));
        if (r < 0) return Code(r);
        // Each flag is passed as int because sd-bus reads D-Bus booleans from the variable
        // arguments as int, for example "bb" with false, false for Enable.
        r = sd_bus_message_append(call.get(), flagTypes, int(flags)...);
        if (r < 0) return Code(r);
        BusError error;
        Message reply;
        // A timeout of 0 lets sd-bus use its default. The reply is read for its error only and
        // then discarded.
        return Code(sd_bus_call(bus_, call.get(), 0, error.get(), reply.out()));
    }

    int QueueAndWait(const char* method, const std::string& unit, std::chrono::milliseconds wait) {
        BusError error;
        Message reply;
        int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, method, error.get(),
                                   reply.out(), "ss", unit.c_str(), "replace");
        if (r < 0) return Code(r);
        const char* job = nullptr;
        r = sd_bus_message_read(reply.get(), "o", &job);
        if (r < 0) return Code(r);
        // The path is copied because it keys finished_, which OnJobRemoved fills with the same
        // text.
        const std::string jobPath = job;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // The job's end may already have arrived with the reply; it is then queued.
        while (!finished_.count(jobPath)) {
            // Each sd_bus_process call handles at most one message and dispatches JobRemoved
            // signals to OnJobRemoved.
            r = sd_bus_process(bus_, nullptr);
            if (r < 0) return Code(r);
            // Something was handled, so the loop checks for the job again before any waiting.
            if (r > 0) continue;
            const auto left = deadline - std::chrono::steady_clock::now();
            // Once the deadline passes the call returns ETIMEDOUT, and systemd may still be
            // running the job.
            if (left <= std::chrono::steady_clock::duration::zero()) return ETIMEDOUT;
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            // The wait lasts at most the time left. With 1.5 ms remaining, micros is 1500.
            r = sd_bus_wait(bus_, uint64_t(micros));
            if (r < 0) return Code(r);
        }
        const std::string& result = finished_[jobPath];
        // "skipped" counts as success along with "done".
        if (result == "done" || result == "skipped") return 0;
        if (result == "timeout") return ETIMEDOUT;
        if (result == "canceled") return ECANCELED;
        return EIO;  // "failed", "dependency", "unsupported" ...
    }

    static int OnJobRemoved(sd_bus_message* message, void* self, sd_bus_error*) {
        uint32_t id = 0;
        const char *job = nullptr, *unit = nullptr, *result = nullptr;
        // Every JobRemoved signal is recorded, not only this call's job. A signal that cannot be
        // read is ignored.
        if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0)
            static_cast<Systemd*>(self)->finished_[job] = result;
        return 0;
    }

    sd_bus* bus_ = nullptr;
    bool busClient_ = false;  // on the system bus, where senders have names
    std::map<std::string, std::string> finished_;  // job path -> result
};

// The unit of a service name; EINVAL when the name cannot be one.
int UnitOf(const std::string& name, std::string& unit) {
    unit = ServiceUnitName(name);
    // An empty unit name from ServiceUnitName means the name cannot become a unit.
    return unit.empty() ? EINVAL : 0;
}

}  // namespace

ServiceState StateFromSystemd(std::string_view activeState, std::string_view freezerState) {
    // Freezer states are checked first, so an active unit that is frozen reports Paused.
    if (freezerState == "frozen") return ServiceState::Paused;
    if (freezerState == "freezing") return ServiceState::PausePending;
    if (freezerState == "thawing") return ServiceState::ContinuePending;
    if (activeState == "active" || activeState == "reloading" || activeState == "refreshing")
        return ServiceState::Running;
    // A failed unit is reported as Stopped. Any state not listed gives Unknown.
    if (activeState == "inactive" || activeState == "failed") return ServiceState::Stopped;
    if (activeState == "activating") return ServiceState::StartPending;
    if (activeState == "deactivating") return ServiceState::StopPending;
    return ServiceState::Unknown;
}

int SystemdServiceManager::Create(const ServiceDefinition& definition) {
    // The definition is checked before any connection is made.
    if (const int code = CheckDefinition(definition)) return code;
    const std::string unit = ServiceUnitName(definition.name);
    Systemd systemd;
    if (const int code = systemd.Connect(busAddress_)) return code;
    bool known = false;
    if (const int code = systemd.Known(unit, known)) return code;
    // An existing unit gives EEXIST before anything is written.
    if (known) return EEXIST;
    if (const int code = WriteUnitFile(unitDirectory_, definition)) return code;
    int code = systemd.Reload();
    // A demand-start service is not enabled, so it runs only when started explicitly.
    if (code == 0 && !definition.demandStart) code = systemd.Enable(unit);
    if (code != 0) {
        ::unlink((unitDirectory_ + "/" + unit).c_str());
        systemd.Reload();
    }
    return code;
}

int SystemdServiceManager::Start(const std::string& name) {
    std::string unit;
    if (const int code = UnitOf(name, unit)) return code;
    Systemd systemd;
    if (const int code = systemd.Connect(busAddress_)) return code;
    return systemd.RunJob("StartUnit", unit, jobWait_);
}

int SystemdServiceManager::Stop(const std::string& name) {
    std::string unit;
    if (const int code = UnitOf(name, unit)) return code;
    Systemd systemd;
    if (const int code = systemd.Connect(busAddress_)) return code;
    return systemd.RunJob("StopUnit", unit, jobWait_);
}

int SystemdServiceManager::Delete(const std::string& name) {
    std::string unit;
    if (const int code = UnitOf(name, unit)) return code;
    const std::string file = unitDirectory_ + "/" + unit;
    // Only a unit file in unitDirectory_ can be removed. Without one, access's errno (such as
    // ENOENT) is returned before connecting.
    if (::access(file.c_str(), F_OK) != 0) return errno;
    Systemd systemd;
    if (const int code = systemd.Connect(busAddress_)) return code;
    // The unit is disabled before its file is unlinked, so its enable links are removed while the
    // unit is still known.
    if (const int code = systemd.Disable(unit)) return code;
    if (::unlink(file.c_str()) != 0) return errno;
    // The final reload makes systemd forget the removed file, and its code is the call's result.
    return systemd.Reload();
}

int SystemdServiceManager::Query(const std::string& name, ServiceState& state) {
    std::string unit;
    if (const int code = UnitOf(name, unit)) return code;
    Systemd systemd;
    if (const int code = systemd.Connect(busAddress_)) return code;
    std::string path, load, active, freezer;
    if (const int code = systemd.UnitPath(unit, path)) return code;
    if (const int code = systemd.UnitProperty(path, "LoadState", load)) return code;
    // A unit systemd cannot find gives ENOENT, which the caller reports as message 3.
    if (load == "not-found") return ENOENT;
    if (const int code = systemd.UnitProperty(path, "ActiveState", active)) return code;
    // Older systemd has no freezer; its units are never frozen.
    if (systemd.UnitProperty(path, "FreezerState", freezer) != 0) freezer = "running";
    // An ActiveState of "active" with FreezerState "running" gives Running, and "failed" with
    // "running" gives Stopped.
    state = StateFromSystemd(active, freezer);
    return 0;
}

}  // namespace kovax::gantrel
