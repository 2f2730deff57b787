#pragma once
// The service layer: what the setup program's service functions need of the
// system's service manager. The systemd implementation does it for real; tests
// use the stand-in in installer/testing/.
#include <string>
#include <string_view>
#include <vector>

namespace kovax::gantrel {

struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string programPath;
    bool sharedProcess = false;  // asked for; systemd runs every service as its own process
    bool demandStart = false;    // false: started at boot
    std::vector<std::string> dependencies;
};

// Numbered as the setup program knows them.
enum class ServiceState : int {
    Unknown = 0,
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

// "RUNNING", "STOPPED", ...; "UNKNOWN" for any other state.
std::string_view StateWord(ServiceState state);

// Each operation returns 0 on success or the error code (an errno value) of the
// call that failed.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Installs a new service; fails when one of that name exists.
    virtual int Create(const ServiceDefinition& definition) = 0;
    // Starts the service and waits until it runs or has failed to start.
    virtual int Start(const std::string& name) = 0;
    virtual int Stop(const std::string& name) = 0;
    // Removes the service; a running one keeps running until it stops.
    virtual int Delete(const std::string& name) = 0;
    virtual int Query(const std::string& name, ServiceState& state) = 0;
};

}  // namespace kovax::gantrel
