#pragma once
// The receive extension's one command, RECIEVEMAIL: fetch the user's mail from
// every POP3 account into the in box, bring the in box pages up to date, and
// answer with the in box summary (or the over-quota page when the user's data
// exceeds the quota).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "bridge/handler.h"
#include "common/account_file.h"

namespace kovax::receive {

// How long a request waits for another request of the same user to finish its
// fetch before it shows the in box as it stands. A fetch of several accounts
// can take minutes when servers are slow.
inline constexpr std::chrono::milliseconds kDefaultLockWait = std::chrono::minutes(2);

// Fetches one account's mail into `inbox` (no trailing separator); whatever it
// stored is what the pages show.
using RetrieveFunction = std::function<void(const Pop3Account& account, const std::string& inbox)>;

// Through the POP3 library.
void RetrieveWithFennick(const Pop3Account& account, const std::string& inbox);

struct ReceiveOptions {
    RetrieveFunction retrieve = RetrieveWithFennick;
    std::chrono::milliseconds lockWait = kDefaultLockWait;
};

// The handler (bridge contract). Configuration comes from ReadConfig("PATH") on
// every request.
int HandleReceive(bridge::HandlerContext& request, int32_t& headerLength, const ReceiveOptions& options);

}  // namespace kovax::receive
