#pragma once
// The user pages extension: the settings page and its saving (USER, SAVEUSER),
// the folder page (FOLDER), a box's summary (SUMMARY), a message page (MESSAGE)
// and an attachment file (SHOWATTACH). Everything it sends was written by the
// rest of the system; it writes only the account file, on SAVEUSER.
#include <chrono>
#include <cstdint>

#include "bridge/handler.h"
#include "extensions/userpages/shared_config.h"

namespace kovax::userpages {

// How long SAVEUSER waits for another update of the user's data (a receive
// fetching mail) before it gives up with the failure page.
inline constexpr std::chrono::milliseconds kDefaultLockWait = std::chrono::minutes(2);

struct UserPagesOptions {
    std::chrono::milliseconds lockWait = kDefaultLockWait;
};

// The handler (bridge contract), with the process's configuration values.
int HandleUserPages(bridge::HandlerContext& request, int32_t& headerLength, SharedConfig& config,
                    const UserPagesOptions& options);

}  // namespace kovax::userpages
