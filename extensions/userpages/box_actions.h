#pragma once
// The commands that keep a user's boxes in order, as the pages use them:
//  - BULK (POST): the checked rows of a list (FILE, repeated) deleted, moved to
//    TO, restored from the trash, deleted for good, or marked read, unread,
//    flagged or unflagged (ACTION); then back to the list page they came from;
//  - MOVETO (GET): the page that asks where one message goes, whose buttons
//    post a BULK move;
//  - EMPTYTRASH: GET shows the confirmation, POST empties the trash.
// Every change comes as a POST and runs under the user's lock; its answer is a
// redirect to the page that shows the result (a count of the rows that could
// not be changed rides along as FAILED).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/handler.h"
#include "extensions/userpages/list_page.h"

namespace kovax::userpages {

// Most rows one BULK request may name; more refuse the request whole.
inline constexpr size_t kMaxBulkFiles = 1000;

// What a command answers; the handler turns it into the response.
struct BoxReply {
    enum class Kind { kPage, kRedirect, kFailure, kPostOnly };
    Kind kind = Kind::kFailure;
    std::string text;  // kPage: the body (Shift-JIS HTML); kRedirect: a URL relative to the extension
};

// One request of a box command, with what the handler knows of it.
struct BoxRequest {
    bridge::HandlerContext& request;
    std::string user;     // as the request names it (checked by the bridge)
    std::string userDir;  // the user's data directory
    std::chrono::milliseconds lockWait;
};

BoxReply BulkCommand(const BoxRequest& in);
BoxReply MoveToPage(const BoxRequest& in);
BoxReply EmptyTrashCommand(const BoxRequest& in);

// What the LIST page of `view.boxName` shows besides its rows: the box's
// display name, the boxes its rows may be moved to, the trash setting and the
// outcome of the change that led back to it (FAILED, NOTICE).
void AddBoxChoices(const BoxRequest& in, ListView& view);

// Shared by the box and folder pages.

// The directory name of the box `box` names (found as the other commands find
// it, in any ASCII case); nothing for a name that is no box of the index (the
// address book, a reserved or dotted name, none there).
std::optional<std::string> BoxDirName(const std::string& userDir, std::string_view box);

// The user's template `name` split at its row part; false when it cannot be
// read or has none.
bool ReadUserRowTemplate(const std::string& userDir, const char* name, RowTemplate& page);

// A redirect to "user?TYPE=<type>&USER=<user>" and `rest` (already a query part,
// beginning with "&" when not empty).
BoxReply RedirectTo(std::string_view type, std::string_view user, std::string_view rest);

}  // namespace kovax::userpages
