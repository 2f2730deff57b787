#pragma once
// What the compose page posts to "SEND", read and checked: the typed mail, the
// message it answers or forwards, the draft it came from and the attachments
// it keeps. Every name a request gives is looked up inside the user's tree as
// the user pages look up a stored message; none is ever taken as a path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/handler.h"

namespace kovax::send {

// Attachments per mail when KOVAX.INI's [SENDER] MAXATTACHMENTS does not say.
inline constexpr long kDefaultMaxAttachments = 20;
inline constexpr long kMaxMaxAttachments = 1000;
// The box drafts are kept in, and the word its pages are built with.
inline constexpr const char* kDraftBox = "draft";
inline constexpr const char* kDraftBoxWord = "DRAFT";
// A KEEP value longer than this is no attachment number.
inline constexpr size_t kMaxKeepDigits = 6;

enum class Mode { kNew, kReply, kForwardInline, kForwardAttach };

// "new" (or empty), "reply", "forward-inline", "forward-attach"; nothing for any other text.
std::optional<Mode> ParseMode(std::string_view text);
std::string_view ModeName(Mode mode);

// The fields of the compose form, as typed (Shift-JIS).
struct ComposeRequest {
    std::string user;
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body;
    std::string fromName;
    std::string identity;
    std::string inReplyTo;
    std::string references;
    std::string origBox;
    std::string origFile;
    std::string mode;
    std::string draft;
    std::vector<std::string> keep;
    std::vector<std::string> uploads;  // stored paths of the request's own ATTACH files
    bool saveDraft = false;
};

ComposeRequest ReadComposeRequest(bridge::HandlerContext& request);

// A stored message of the user: its box directory's name as on disk, its
// ".eml" name and its path.
struct StoredMessage {
    std::string box;
    std::string file;
    std::string path;
};

// The message `file` (its ".eml" or its page's ".htm" name) of the box `box`
// in `userDir`, found as the user pages find one: single names only, the box
// an indexed box of the user, the message one the box build made a page for.
std::optional<StoredMessage> FindStoredMessage(const std::string& userDir, std::string_view box,
                                               std::string_view file);

// The request with its names resolved, or why it cannot be served.
struct ResolvedRequest {
    Mode mode = Mode::kNew;
    std::optional<StoredMessage> original;
    std::optional<StoredMessage> draft;
    std::vector<size_t> keep;  // 1-based attachment numbers of KeepSource()
    std::string refusal;

    // Whose attachments KEEP numbers: the draft, else the original of an inline forward.
    const StoredMessage* KeepSource() const;
};

// Checks MODE, In-Reply-To and References, ORIGBOX/ORIGFILE, DRAFT, KEEP and
// the number of attachments (uploads and kept ones) against `maxAttachments`.
ResolvedRequest ResolveRequest(const ComposeRequest& typed, const std::string& userDir, size_t maxAttachments);

// The first address of a To, Cc or Bcc text that the send would refuse, as
// typed; empty when the text is a valid list.
std::string RefusedAddress(std::string_view text);

}  // namespace kovax::send
