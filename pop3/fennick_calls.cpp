#include "pop3/fennick_calls.h"

#include <exception>
#include <string>

#include "pop3/last_failure.h"
#include "platform/wait_setting.h"
#include "pop3/pop3_connection.h"

namespace kovax::pop3 {

namespace {

std::string Text(const char* s) { return s ? s : ""; }

// No exception may leave a call: an export returns its failure code instead.
template <typename Work>
int32_t Guarded(int32_t failure, Work work) {
    ClearLastFailure();
    try {
        return work();
    } catch (const std::exception& e) {
        SetLastFailure(std::string("internal failure: ") + e.what());
    } catch (...) {
        SetLastFailure("internal failure");
    }
    return failure;
}

}  // namespace

std::chrono::milliseconds WaitFromEnvironment() { return WaitSetting(kWaitVariable, kDefaultWait); }

int32_t RetrieveAllMessages(const Account& account, const char* targetDir, const char* extension,
                            int32_t deleteAfterRetrieve) {
    return Guarded(-1, [&] {
        CPop3Connection connection(Text(account.host), Text(account.user), Text(account.password),
                                   account.port, false, account.wait);
        if (connection.State() != kGreeted) return -1;
        connection.SetRetrieval(Text(targetDir), Text(extension), deleteAfterRetrieve != 0);
        const int32_t login = connection.Login();
        if (login != 0) return login;
        const int32_t count = connection.RetrieveAll();
        connection.Quit();
        return count;
    });
}

int32_t CheckForMail(const Account& account) {
    return Guarded(-3, [&] {
        CPop3Connection connection(Text(account.host), Text(account.user), Text(account.password),
                                   account.port, false, account.wait);
        connection.Login();
        const int32_t count = connection.Stat();
        connection.Quit();
        return count;
    });
}

int32_t GetMessageSize(const Account& account, int32_t n) {
    return Guarded(-3, [&] {
        CPop3Connection connection(Text(account.host), Text(account.user), Text(account.password),
                                   account.port, false, account.wait);
        connection.Login();
        const int32_t size = connection.List(n);
        connection.Quit();
        return size;
    });
}

}  // namespace kovax::pop3
