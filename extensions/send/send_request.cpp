#include "extensions/send/send_request.h"

#include <algorithm>

#include "extensions/userpages/box_names.h"
#include "mailindex/mail_index.h"
#include "platform/ascii_text.h"
#include "platform/file_name.h"
#include "sender/address_text.h"
#include "sender/composer.h"

namespace kovax::send {
namespace {

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

ResolvedRequest Refused(std::string why) {
    ResolvedRequest resolved;
    resolved.refusal = std::move(why);
    return resolved;
}

std::optional<size_t> KeepNumber(std::string_view text) {
    if (text.empty() || text.size() > kMaxKeepDigits) return std::nullopt;
    size_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + size_t(c - '0');
    }
    if (number == 0) return std::nullopt;
    return number;
}

}  // namespace

std::optional<Mode> ParseMode(std::string_view text) {
    if (text.empty() || text == "new") return Mode::kNew;
    if (text == "reply") return Mode::kReply;
    if (text == "forward-inline") return Mode::kForwardInline;
    if (text == "forward-attach") return Mode::kForwardAttach;
    return std::nullopt;
}

std::string_view ModeName(Mode mode) {
    switch (mode) {
        case Mode::kReply: return "reply";
        case Mode::kForwardInline: return "forward-inline";
        case Mode::kForwardAttach: return "forward-attach";
        case Mode::kNew: break;
    }
    return "new";
}

ComposeRequest ReadComposeRequest(bridge::HandlerContext& request) {
    ComposeRequest typed;
    typed.user = request.GetParam("USER");
    typed.to = request.GetParam("TO");
    typed.cc = request.GetParam("CC");
    typed.bcc = request.GetParam("BCC");
    typed.subject = request.GetParam("SUBJECT");
    typed.body = request.GetParam("BODY");
    typed.fromName = request.GetParam("FROMNAME");
    typed.identity = request.GetParam("IDENTITY");
    typed.inReplyTo = request.GetParam("INREPLYTO");
    typed.references = request.GetParam("REFERENCES");
    typed.origBox = request.GetParam("ORIGBOX");
    typed.origFile = request.GetParam("ORIGFILE");
    typed.mode = request.GetParam("MODE");
    typed.draft = request.GetParam("DRAFT");
    typed.keep = request.GetParams("KEEP");
    typed.uploads = request.GetUploads("ATTACH");
    typed.saveDraft = !request.GetParam("SAVEDRAFT").empty();
    return typed;
}

std::optional<StoredMessage> FindStoredMessage(const std::string& userDir, std::string_view box,
                                               std::string_view file) {
    if (!userpages::IsSingleName(box) || !userpages::IsSingleName(file)) return std::nullopt;
    const std::optional<std::string> boxDir = userpages::FindEntry(userDir, box, userpages::EntryKind::kDirectory);
    if (!boxDir) return std::nullopt;
    const std::string boxName(LastNameComponent(*boxDir));
    if (!mailindex::IsIndexedBoxName(boxName)) return std::nullopt;
    std::string name(file);
    if (EndsWithIgnoreCase(name, ".htm")) {
        if (!userpages::MessagePagePath(*boxDir, name)) return std::nullopt;
        name = name.substr(0, name.size() - 4) + ".eml";
    }
    const std::optional<std::string> path = userpages::StoredMessagePath(*boxDir, name);
    if (!path) return std::nullopt;
    return StoredMessage{boxName, std::string(LastNameComponent(*path)), *path};
}

const StoredMessage* ResolvedRequest::KeepSource() const {
    if (draft) return &*draft;
    if (mode == Mode::kForwardInline && original) return &*original;
    return nullptr;
}

ResolvedRequest ResolveRequest(const ComposeRequest& typed, const std::string& userDir, size_t maxAttachments) {
    const std::optional<Mode> mode = ParseMode(typed.mode);
    if (!mode) return Refused("The compose mode is not one this page knows.");
    if (!sender::ParseMessageIds(typed.inReplyTo)) return Refused("In-Reply-To is not a list of message ids.");
    if (!sender::ParseMessageIds(typed.references)) return Refused("References is not a list of message ids.");

    ResolvedRequest resolved;
    resolved.mode = *mode;
    if (!typed.origBox.empty() || !typed.origFile.empty()) {
        resolved.original = FindStoredMessage(userDir, typed.origBox, typed.origFile);
        if (!resolved.original)
            return Refused("The message you answer or forward is gone; the mail can still be sent without it.");
    }
    if (*mode == Mode::kForwardAttach && !resolved.original)
        return Refused("The message to forward is not given.");
    if (!typed.draft.empty()) {
        resolved.draft = FindStoredMessage(userDir, kDraftBox, typed.draft);
        if (!resolved.draft || resolved.draft->box != kDraftBox) return Refused("The draft is gone.");
    }
    // The forward page offers its original's attachments for an inline
    // forward; chosen "as an attachment", the original goes whole and the
    // boxes, still ticked in a page without script, mean nothing.
    const bool keepMeansNothing = *mode == Mode::kForwardAttach && !resolved.draft;
    const size_t keeps = keepMeansNothing ? 0 : typed.keep.size();
    if (keeps + typed.uploads.size() > maxAttachments)
        return Refused("A mail takes at most " + std::to_string(maxAttachments) + " attachments.");
    if (keepMeansNothing) return resolved;
    if (!typed.keep.empty() && !resolved.KeepSource()) return Refused("There is no message to keep attachments of.");
    for (const std::string& text : typed.keep) {
        const std::optional<size_t> number = KeepNumber(text);
        if (!number) return Refused("An attachment to keep is not given by its number.");
        if (std::find(resolved.keep.begin(), resolved.keep.end(), *number) == resolved.keep.end())
            resolved.keep.push_back(*number);
    }
    return resolved;
}

std::string RefusedAddress(std::string_view text) {
    if (sender::ParseAddressList(text).error.empty()) return {};
    // The element at fault, found alone; quotes may hold commas, so a list
    // whose pieces are each valid is named whole.
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        if (!sender::ParseAddressList(piece).error.empty()) {
            const size_t first = piece.find_first_not_of(" \t\r\n");
            const size_t last = piece.find_last_not_of(" \t\r\n");
            if (first != std::string_view::npos) return std::string(piece.substr(first, last + 1 - first));
        }
        start = comma + 1;
    }
    return std::string(text);
}

}  // namespace kovax::send
