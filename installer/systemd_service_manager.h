#pragma once
// The service layer on systemd, through its D-Bus interface: systemd's own socket
// when running as root (as systemctl does), else the system bus.
// Units are written into one directory and only units found there are removed.
#include <chrono>
#include <string>
#include <string_view>

#include "installer/service_manager.h"
#include "installer/unit_file.h"

namespace kovax::gantrel {

// How long a start or stop may take before the call gives up with ETIMEDOUT;
// longer than systemd's own default start time-out, so systemd decides first.
inline constexpr std::chrono::seconds kJobWait{120};

// The setup program's state for systemd's ActiveState and FreezerState words.
ServiceState StateFromSystemd(std::string_view activeState, std::string_view freezerState);

class SystemdServiceManager : public ServiceManager {
public:
    // `busAddress`: a D-Bus address of a peer that answers in systemd's place
    // (tests); empty for systemd on the system bus.
    explicit SystemdServiceManager(std::string unitDirectory = std::string(kUnitDirectory),
                                   std::chrono::milliseconds jobWait = kJobWait,
                                   std::string busAddress = {})
        : unitDirectory_(std::move(unitDirectory)), jobWait_(jobWait), busAddress_(std::move(busAddress)) {}

    // Writes the unit (refused when systemd already knows a unit of that name),
    // reloads systemd and, for a service started at boot, enables it. A failure
    // after the unit was written removes it again.
    int Create(const ServiceDefinition& definition) override;
    int Start(const std::string& name) override;
    int Stop(const std::string& name) override;
    // Disables the unit, removes its file from the unit directory and reloads.
    int Delete(const std::string& name) override;
    int Query(const std::string& name, ServiceState& state) override;

private:
    std::string unitDirectory_;
    std::chrono::milliseconds jobWait_;
    std::string busAddress_;
};

}  // namespace kovax::gantrel
