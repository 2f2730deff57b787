/*
 * Does the work of the exports. Each call builds a CPop3Connection, logs in, does one operation,
 * sends QUIT and returns a count or a negative code. Guarded runs the work through RunRecorded
 * with "internal failure: ", so any exception ends as the call's failure code.
 */
#include "pop3/fennick_calls.h"

#include <optional>
#include <string>

#include "pop3/last_failure.h"
#include "pop3/pop3_connection.h"

namespace kovax::pop3 {

namespace {

// A null pointer counts as an empty text.
std::string Text(const char* s) { return s ? s : ""; }

// The documented codes of the exports.
constexpr int32_t kNoConnectionCode = -1;
constexpr int32_t kRefusedCode = -3;

// kOk maps to 0. The return after the switch covers values outside the listed cases.
int32_t ExportCode(Pop3Result result) {
    switch (result) {
        case Pop3Result::kOk: return 0;
        case Pop3Result::kNotConnected: return kNoConnectionCode;
        case Pop3Result::kRefused: return kRefusedCode;
    }
    return kRefusedCode;
}

// No exception may leave a call: an export returns its failure code instead.
template <typename Work>
int32_t Guarded(int32_t failure, Work work) {
    int32_t result = failure;
    // result is overwritten only when work returns, so a thrown exception leaves `failure` as the
    // answer.
    RunRecorded(CallFailure(), "internal failure: ", [&] { result = work(); });
    return result;
}

}  // namespace

int32_t RetrieveAllMessages(const Account& account, const char* targetDir, const char* extension,
                            int32_t deleteAfterRetrieve) {
    return Guarded(kNoConnectionCode, [&] {
        CPop3Connection connection(Text(account.host), Text(account.user), Text(account.password),
                                   account.port, false, account.wait, LoadFetchPolicy(), account.callLimit);
        // A connection that never reached the greeted state returns -1 before any login.
        if (connection.State() != kGreeted) return kNoConnectionCode;
        connection.SetRetrieval(Text(targetDir), Text(extension), deleteAfterRetrieve != 0);
        connection.LimitMessages(account.mostMessages);
        const Pop3Result login = connection.Login();
        // kNotConnected becomes -1 and kRefused becomes -3.
        if (login != Pop3Result::kOk) return ExportCode(login);
        const int32_t count = connection.RetrieveAll();
        // The count is returned whatever QUIT's outcome; a refused QUIT only notes a failure.
        connection.Quit();
        return count;
    });
}

int32_t CheckForMail(const Account& account) {
    return Guarded(kRefusedCode, [&] {
        CPop3Connection connection(Text(account.host), Text(account.user), Text(account.password),
                                   account.port, false, account.wait, LoadFetchPolicy(), account.callLimit);
        // Login's result is not checked here; a Stat that gives no count makes the call return -3.
        connection.Login();
        const std::optional<int32_t> count = connection.Stat();
        connection.Quit();
        return count.value_or(kRefusedCode);
    });
}

int32_t GetMessageSize(const Account& account, int32_t n) {
    return Guarded(kRefusedCode, [&] {
        CPop3Connection connection(Text(account.host), Text(account.user), Text(account.password),
                                   account.port, false, account.wait, LoadFetchPolicy(), account.callLimit);
        connection.Login();
        const std::optional<int32_t> size = connection.List(n);
        connection.Quit();
        // The size LIST announced, or -3 when no size could be read.
        return size.value_or(kRefusedCode);
    });
}

}  // namespace kovax::pop3
