#include "pop3/pop3_limits.h"

#include <cstdlib>

namespace kovax::pop3 {

std::chrono::milliseconds WaitFromEnvironment() {
    const char* value = std::getenv(kWaitVariable);
    if (value == nullptr || *value == '\0') return kDefaultWait;
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 3600) return kDefaultWait;
    return std::chrono::seconds(seconds);
}

}  // namespace kovax::pop3
