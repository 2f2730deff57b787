#pragma once
// The user pages extension: the settings page and its saving (USER, SAVEUSER),
// the folder page (FOLDER), a box's summary (SUMMARY), a message page (MESSAGE),
// a stored message as a download (SOURCE) and an attachment file (SHOWATTACH);
// through the message index a box in pages (LIST), the boxes with their counts
// (BOXES), the marks of a message (MARKUNREAD, FLAG, UNFLAG) and the user's
// list settings (LISTSETTINGS); the boxes kept in order (BULK, MOVETO,
// EMPTYTRASH: box_actions.h) and folders of one's own (FOLDERS, FOLDERCREATE,
// FOLDERRENAME, FOLDERREMOVE: folder_page.h).
// Everything it sends was written by the rest of the system; it writes the
// account file and the sending identities, on SAVEUSER, the list settings, the
// marks of messages in the index (opening a message marks it seen), and files
// the sent copies that wait for the out box when its summary is asked for (as
// the sending program would have).
#include <chrono>
#include <cstdint>

#include "bridge/handler.h"
#include "extensions/userpages/shared_config.h"

namespace kovax::userpages {

// How long SAVEUSER waits for another update of the user's data (a receive
// fetching mail) before it gives up with the failure page.
inline constexpr std::chrono::milliseconds kDefaultLockWait = std::chrono::minutes(2);

// How long the out box summary waits for the user's lock to file the sent
// copies that wait; when it does not come, the box is shown without them.
inline constexpr std::chrono::milliseconds kDefaultPendingFilingWait = std::chrono::seconds(2);

// How long opening a message waits for the user's lock to mark it seen; when
// the lock stays busy the message is shown and stays unread.
inline constexpr std::chrono::milliseconds kDefaultMarkSeenWait = std::chrono::seconds(2);

struct UserPagesOptions {
    std::chrono::milliseconds lockWait = kDefaultLockWait;
    std::chrono::milliseconds pendingFilingWait = kDefaultPendingFilingWait;
    std::chrono::milliseconds markSeenWait = kDefaultMarkSeenWait;
    // The time "today" in lists is reckoned from, in UTC seconds; the clock
    // when null.
    int64_t (*now)() = nullptr;
};

// The handler (bridge contract), with the process's configuration values.
int HandleUserPages(bridge::HandlerContext& request, int32_t& headerLength, SharedConfig& config,
                    const UserPagesOptions& options);

}  // namespace kovax::userpages
