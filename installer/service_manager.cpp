/*
 * Maps each ServiceState to the word the setup program shows. Unknown, and any number cast in from
 * outside the enumeration, falls through the switch to "UNKNOWN".
 */
#include "installer/service_manager.h"

namespace kovax::gantrel {

std::string_view StateWord(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped: return "STOPPED";
        case ServiceState::StartPending: return "START PENDING";
        case ServiceState::StopPending: return "STOP PENDING";
        case ServiceState::Running: return "RUNNING";
        case ServiceState::ContinuePending: return "CONTINUE PENDING";
        case ServiceState::PausePending: return "PAUSE PENDING";
        case ServiceState::Paused: return "PAUSED";
        case ServiceState::Unknown: break;
    }
    return "UNKNOWN";
}

}  // namespace kovax::gantrel
