/*
 * Reads a wait from an environment variable: only a plain decimal 1 to 3600 counts as seconds, and
 * anything else gives the fallback.
 */
#include "platform/wait_setting.h"

#include <cstdlib>

namespace kovax {

std::chrono::milliseconds WaitSetting(const char* variable, std::chrono::seconds fallback) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    // Traces: "30" gives 30 s; "30s", "0" or "7200" give the fallback.
    if (*end != '\0' || seconds < 1 || seconds > 3600) return fallback;
    return std::chrono::seconds(seconds);
}

}  // namespace kovax
