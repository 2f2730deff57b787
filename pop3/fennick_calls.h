#pragma once
// The work of the exports, with the port and the waits as arguments so tests can
// point them at a server of their own. The exports pass port 110 and the waits of
// the environment. None of these throws; failures are in LastFailure().
#include <chrono>
#include <cstdint>

#include "pop3/pop3_limits.h"

namespace kovax::pop3 {

struct Account {
    const char* host;
    const char* user;
    const char* password;
    uint16_t port;
    std::chrono::milliseconds wait;
    int32_t mostMessages = kMaxMessagesPerCall;  // per call; tests lower it
    std::chrono::milliseconds callLimit = kDefaultDeadline;  // the whole call, connect to close
};

int32_t RetrieveAllMessages(const Account& account, const char* targetDir, const char* extension,
                            int32_t deleteAfterRetrieve);
int32_t CheckForMail(const Account& account);
int32_t GetMessageSize(const Account& account, int32_t n);

}  // namespace kovax::pop3
