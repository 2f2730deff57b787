/*
 * C exports of the POP3 library. Each builds an Account from its arguments and the environment's
 * port, wait and deadline settings. It then passes the Account to the matching function in
 * kovax::pop3. POP3_LastError hands back the calling thread's failure text.
 */
#include "pop3/fennick.h"

#include "pop3/fennick_calls.h"
#include "pop3/last_failure.h"
#include "pop3/pop3_limits.h"

using kovax::pop3::Account;

namespace {

Account Of(const char* host, const char* user, const char* password) {
    Account account{host, user, password, kovax::pop3::PortFromEnvironment(), kovax::pop3::WaitFromEnvironment()};
    // callLimit is not part of the brace initialiser, so it is set afterwards to replace
    // kDefaultDeadline with the environment's deadline.
    account.callLimit = kovax::pop3::DeadlineFromEnvironment();
    return account;
}

}  // namespace

extern "C" {

int32_t POP3_RetrieveAllMessages(const char* host, const char* user, const char* password,
                                 const char* targetDir, const char* extension,
                                 int32_t deleteAfterRetrieve) {
    return kovax::pop3::RetrieveAllMessages(Of(host, user, password), targetDir, extension,
                                            deleteAfterRetrieve);
}

int32_t POP3_CheckForMail(const char* host, const char* user, const char* password) {
    return kovax::pop3::CheckForMail(Of(host, user, password));
}

int32_t POP3_GetMessageSize(const char* host, const char* user, const char* password, int32_t n) {
    return kovax::pop3::GetMessageSize(Of(host, user, password), n);
}
// Points into this thread's failure record, so the text changes with the thread's next call.
const char* POP3_LastError(void) { return kovax::pop3::LastFailure().c_str(); }
}
