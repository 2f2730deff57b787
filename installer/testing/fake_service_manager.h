/*
 * Keeps services in a map keyed by name and appends each operation's name to calls_ before doing
 * anything else. A test can arm a one-shot failure for any operation name, and that code is
 * returned before the map is looked at, so a failed call leaves the services unchanged. Create
 * adds a service as Stopped. Start and Stop only change the state of a service that exists.
 * Delete, Query, Start and Stop answer ENOENT for an unknown name.
 */
#pragma once
// Test stand-in for the service manager: services kept in memory, every call
// recorded, and any operation made to fail with a chosen error code.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "installer/service_manager.h"

namespace kovax::gantrel::testing {

class FakeServiceManager : public ServiceManager {
public:
    struct Service {
        ServiceDefinition definition;
        ServiceState state = ServiceState::Stopped;
    };

    // The next call of `operation` ("Create", "Start", ...) fails with `code`.
    void FailNext(const std::string& operation, int code) { failures_[operation] = code; }

    // A name already present is refused with EEXIST, and the first definition is kept.
    int Create(const ServiceDefinition& definition) override {
        if (int code = Enter("Create")) return code;
        if (services_.count(definition.name)) return EEXIST;
        services_[definition.name] = Service{definition, ServiceState::Stopped};
        return 0;
    }
    int Start(const std::string& name) override { return Move("Start", name, ServiceState::Running); }
    int Stop(const std::string& name) override { return Move("Stop", name, ServiceState::Stopped); }
    int Delete(const std::string& name) override {
        if (int code = Enter("Delete")) return code;
        return services_.erase(name) ? 0 : ENOENT;
    }
    int Query(const std::string& name, ServiceState& state) override {
        if (int code = Enter("Query")) return code;
        const auto it = services_.find(name);
        if (it == services_.end()) return ENOENT;
        state = it->second.state;
        return 0;
    }

    // Public so tests can seed services directly and compare the whole call log against an
    // expected list.
    std::map<std::string, Service> services_;
    std::vector<std::string> calls_;

private:
    // The call is logged even when it then fails. The armed code is erased as it is returned, so
    // only the next call of that operation fails and later ones succeed. Returns 0 when nothing is
    // armed.
    int Enter(const std::string& operation) {
        calls_.push_back(operation);
        const auto it = failures_.find(operation);
        if (it == failures_.end()) return 0;
        const int code = it->second;
        failures_.erase(it);
        return code;
    }
    int Move(const std::string& operation, const std::string& name, ServiceState to) {
        if (int code = Enter(operation)) return code;
        const auto it = services_.find(name);
        if (it == services_.end()) return ENOENT;
        it->second.state = to;
        return 0;
    }

    std::map<std::string, int> failures_;
};

}  // namespace kovax::gantrel::testing
