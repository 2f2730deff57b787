#pragma once
// The systemd unit file of a service the setup program installs. Names and texts
// that would not survive the unit file syntax are refused, never written.
#include <string>
#include <string_view>

#include "installer/service_manager.h"

namespace kovax::gantrel {

// Where units are installed unless told otherwise.
inline constexpr std::string_view kUnitDirectory = "/etc/systemd/system";

// The unit a service name stands for: the name with ".service" added, unless it
// already ends in ".service". Empty when the name is not a valid unit name (only
// ASCII letters, digits and ":-_." fit; at most 255 bytes with the suffix).
std::string ServiceUnitName(std::string_view name);

// As ServiceUnitName, but a name that already ends in another unit type
// (".target", ".socket", ...) keeps it.
std::string DependencyUnitName(std::string_view name);

// 0, or EINVAL when the definition cannot be written as a unit: an invalid service or
// dependency name, a display name or path holding a control character (newline
// included) or ending in a backslash (a continued line), a path that is not
// absolute.
int CheckDefinition(const ServiceDefinition& definition);

// The unit file for a definition that passed CheckDefinition.
std::string UnitFileText(const ServiceDefinition& definition);

// Writes the definition's unit into `directory`, mode 0644, complete or not at all.
// 0, EINVAL (CheckDefinition), EEXIST when the unit file exists, or the errno of the
// write that failed.
int WriteUnitFile(const std::string& directory, const ServiceDefinition& definition);

}  // namespace kovax::gantrel
