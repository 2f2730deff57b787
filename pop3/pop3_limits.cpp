/*
 * Reads the per-wait limit, the whole-call deadline and the clear-text port from the environment,
 * using the defaults whenever a value is unset, empty or invalid, and builds the outbound policy
 * that permits the standard ports and that environment port.
 */
#include "pop3/pop3_limits.h"

#include <cstdlib>

#include "platform/wait_setting.h"
#include "pop3/server_address.h"

namespace kovax::pop3 {

std::chrono::milliseconds WaitFromEnvironment() { return WaitSetting(kWaitVariable, kDefaultWait); }

std::chrono::milliseconds DeadlineFromEnvironment() {
    const char* value = std::getenv(kDeadlineVariable);
    if (value == nullptr || *value == '\0') return kDefaultDeadline;
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    // Trailing text, values below 1 s or above a day all give the default: "30s", "0" or "99999"
    // yield kDefaultDeadline.
    if (*end != '\0' || seconds < 1 || seconds > kMaxDeadlineSeconds) return kDefaultDeadline;
    return std::chrono::seconds(seconds);
}

uint16_t PortFromEnvironment() {
    const char* value = std::getenv(kPortVariable);
    if (value == nullptr || *value == '\0') return kPop3Port;
    char* end = nullptr;
    const long port = std::strtol(value, &end, 10);
    // The range check makes the uint16_t cast exact; "70000" or "110x" fall back to 110.
    if (*end != '\0' || port < 1 || port > 65535) return kPop3Port;
    return uint16_t(port);
}

}  // namespace kovax::pop3

namespace kovax::pop3 {

OutboundPolicy LoadFetchPolicy() {
    // With the variable unset this repeats 110, so only the standard ports are allowed.
    return LoadOutboundPolicy(kPolicySection, {kPop3Port, kPop3sPort, PortFromEnvironment()});
}

}  // namespace kovax::pop3
