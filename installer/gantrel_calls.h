#pragma once
// What each export of Gantrel does, with the platform pieces passed in so tests
// can substitute them. Each returns the export's result: 0 success, 1 failure
// (with a message in the result variable).
#include <cstdint>
#include <optional>
#include <string_view>

#include "installer/gantrel.h"
#include "installer/service_manager.h"

namespace kovax::gantrel {

// The processor word for a machine name as `uname` reports it, or none for a
// machine the setup program has no word for.
std::optional<std::string_view> ProcessorWord(std::string_view machine);

// Stores ProcessorWord(machine) in the result variable when there is one.
int32_t GetCpu(GantrelVariables* block, std::string_view machine);

// The comma-separated SERVICEDEP value as a list of names. Like the zero-separated
// list the value stands for, the list ends at the first empty name.
std::vector<std::string> DependencyList(std::string_view value);

int32_t CreateService(GantrelVariables* block, ServiceManager& manager);
int32_t DeleteService(GantrelVariables* block, ServiceManager& manager);
int32_t StartService(GantrelVariables* block, ServiceManager& manager);
int32_t StopService(GantrelVariables* block, ServiceManager& manager);
int32_t QueryService(GantrelVariables* block, ServiceManager& manager);

// Host look-ups through the system's resolver (getaddrinfo, IPv4 only).
int32_t GetHostByName(GantrelVariables* block);
int32_t GetLocalHostName(GantrelVariables* block);
int32_t GetLocalIpAddress(GantrelVariables* block);

}  // namespace kovax::gantrel
