#include "pop3/pop3_limits.h"

#include "platform/wait_setting.h"

namespace kovax::pop3 {

std::chrono::milliseconds WaitFromEnvironment() { return WaitSetting(kWaitVariable, kDefaultWait); }

}  // namespace kovax::pop3
