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
#include "extensions/send/source_message.h"

namespace kovax::send {

// Attachments per mail when KOVAX.INI's [SENDER] MAXATTACHMENTS does not say.
inline constexpr long kDefaultMaxAttachments = 20;
inline constexpr long kMaxMaxAttachments = 1000;
// The word the draft box's pages are built with (the box is kDraftBox).
inline constexpr const char* kDraftBoxWord = "DRAFT";
// A KEEP value longer than this is no attachment number.
inline constexpr size_t kMaxKeepDigits = 6;

enum class Mode { kNew, kReply, kForwardInline, kForwardAttach };

// "new" (or empty), "reply", "forward-inline", "forward-attach"; nothing for any other text.
std::optional<Mode> ParseMode(std::string_view text);
std::string_view ModeName(Mode mode);

// The fields of the compose form, as typed (Shift-JIS).
struct SendRequest {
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

SendRequest ReadSendRequest(bridge::HandlerContext& request);

// A stored message of the user: its box directory's name as on disk, its
// ".eml" name and its path.
struct StoredMessage {
    std::string box;
    std::string file;
    std::string path;
};

// The message `file` (its ".eml" or its page's ".htm" name) of the box `box`
// in `userDir`, found as the compose pages find one (OpenSourceMessage).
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
ResolvedRequest ResolveRequest(const SendRequest& typed, const std::string& userDir, size_t maxAttachments);

// Decodes the attachments `numbers` (1-based, as SourceAttachments numbers
// them) of `source` each into `dir`/k<i>/ under its own name, streamed part by
// part. Their paths in the order asked; empty with `error` set when one is
// not there or cannot be written.
std::vector<std::string> ExtractAttachments(const std::string& userDir, const StoredMessage& source,
                                            const std::vector<size_t>& numbers, const std::string& dir,
                                            std::string& error);

// The first address of a To, Cc or Bcc text that the send would refuse, as
// typed; empty when the text is a valid list.
std::string RefusedAddress(std::string_view text);

}  // namespace kovax::send
