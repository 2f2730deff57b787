#pragma once
// The receive extension's one command, RECIEVEMAIL: fetch the user's mail from
// every account (POP3 or IMAP) into the in box, bring the in box pages up to date, and
// answer with the in box summary (or the over-quota page when the user's data
// exceeds the quota).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/handler.h"
#include "common/account_file.h"

namespace kovax::receive {

// How long a request waits for another request of the same user to finish its
// fetch before it shows the in box as it stands. A fetch of several accounts
// can take minutes when servers are slow.
inline constexpr std::chrono::milliseconds kDefaultLockWait = std::chrono::minutes(2);

// Fetches one account's mail into `inbox` (no trailing separator); whatever it
// stored is what the pages show. Returns why the fetch failed or fell short
// (shown to the user above the in box), empty when it went well.
using RetrieveFunction = std::function<std::string(const Pop3Account& account, const std::string& inbox)>;

// Through the POP3 library; its failure text never holds the password nor
// anything the server sent.
std::string RetrieveWithFennick(const Pop3Account& account, const std::string& inbox);

// Through the IMAP fetch, for a server text `imap://...` or `imaps://...`; its
// failure text may quote the server's answer but never the password.
std::string RetrieveWithImap(const Pop3Account& account, const std::string& inbox);

// The IMAP fetch for the IMAP server forms, the POP3 library for every other.
std::string RetrieveAccount(const Pop3Account& account, const std::string& inbox);

// The notice shown above the in box for the accounts whose fetch failed:
// `failures` holds, for each, the account's server and the failure text.
std::string FailureNotice(const std::vector<std::pair<std::string, std::string>>& failures);

// Appends `text` to the response in pieces WriteText takes whole (it drops a
// text of kMaxWriteText bytes or more).
void WriteLongText(bridge::HandlerContext& request, std::string_view text);

// How long one receive may go on starting account fetches: the accounts not
// begun by then are named as not fetched. Each fetch is itself bounded by the
// POP3 library's deadline for one call, so a receive takes at most this plus
// one such deadline, however many accounts are slow.
inline constexpr std::chrono::milliseconds kDefaultReceiveDeadline = std::chrono::minutes(10);

struct ReceiveOptions {
    RetrieveFunction retrieve = RetrieveAccount;
    std::chrono::milliseconds lockWait = kDefaultLockWait;
    std::chrono::milliseconds deadline = kDefaultReceiveDeadline;
};

// The handler (bridge contract). Configuration comes from ReadConfig("PATH") on
// every request. Fetching changes the box: only a POST does it, any other
// method is answered 405 (kResultPostOnly).
int HandleReceive(bridge::HandlerContext& request, int32_t& headerLength, const ReceiveOptions& options);

}  // namespace kovax::receive
