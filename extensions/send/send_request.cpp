/*
 * Reads the compose form's fields into a SendRequest and checks them in ResolveRequest.
 * ResolveRequest tests the mode and the message-id headers, finds the original and the draft
 * through FindStoredMessage, and turns KEEP texts into distinct 1-based numbers after a count
 * check against the attachment limit. ExtractAttachments then reopens the keep source
 * (ResolvedRequest::KeepSource) and decodes each numbered attachment into its own k<i> directory.
 * RefusedAddress picks out the comma-separated piece of an address list that fails to parse. The
 * expected order is ReadSendRequest, ResolveRequest, then ExtractAttachments with resolved.keep
 * and KeepSource().
 */
#include "extensions/send/send_request.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/user_tree.h"
#include "extensions/userpages/box_names.h"
#include "mailmanager/engine/body_decoding.h"
#include "mailmanager/engine/engine_error.h"
#include "mailindex/mail_index.h"
#include "platform/ascii_text.h"
#include "platform/byte_sink.h"
#include "platform/file_name.h"
#include "platform/text_writer.h"
#include "sender/address_text.h"
#include "sender/composer.h"

namespace kovax::send {
namespace {

// Decoded bytes straight into a file, a line at a time.
class WriterSink final : public ByteSink {
public:
    // Holds a reference, so the TextWriter must outlive the sink; in ExtractAttachments both are
    // locals of the same loop pass.
    explicit WriterSink(TextWriter& out) : out_(out) {}
    // Each decoded chunk goes to the file unchanged, with no buffering or conversion here.
    void Put(std::string_view bytes) override { out_.WriteRaw(bytes); }

private:
    TextWriter& out_;
};

// Only refusal is set; callers treat a non-empty refusal as failure, and every other field keeps
// its default (mode kNew, no original, no draft, no keeps).
ResolvedRequest Refused(std::string why) {
    ResolvedRequest resolved;
    resolved.refusal = std::move(why);
    return resolved;
}

// Accepts 1 to kMaxKeepDigits ASCII digits with a value above zero: "007" gives 7, while "", "0",
// "+1" and " 1" give nothing. With six digits the largest value is 999999, so the sum cannot
// overflow size_t. Leading zeros count toward the limit, so "0000001" is refused.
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

// An empty MODE means a new mail; matching is exact and case-sensitive, so "Reply" is refused.
std::optional<Mode> ParseMode(std::string_view text) {
    if (text.empty() || text == "new") return Mode::kNew;
    if (text == "reply") return Mode::kReply;
    if (text == "forward-inline") return Mode::kForwardInline;
    if (text == "forward-attach") return Mode::kForwardAttach;
    return std::nullopt;
}

// The inverse of ParseMode for the named modes; kNew leaves the switch and falls to "new", as does
// any value outside the enumerators.
std::string_view ModeName(Mode mode) {
    switch (mode) {
        case Mode::kReply: return "reply";
        case Mode::kForwardInline: return "forward-inline";
        case Mode::kForwardAttach: return "forward-attach";
        case Mode::kNew: break;
    }
    return "new";
}

// Copies the parameters as posted; nothing is checked until ResolveRequest.
SendRequest ReadSendRequest(bridge::HandlerContext& request) {
    SendRequest typed;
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
    // Reads one entry more than the largest allowed maximum, so an over-long KEEP list still
    // exceeds any configured limit and is refused later instead of being cut to a passing count.
    typed.keep = request.GetParams("KEEP", size_t(kMaxMaxAttachments) + 1);
    typed.uploads = request.GetUploads("ATTACH");
    // Any non-empty SAVEDRAFT value turns saving on.
    typed.saveDraft = !request.GetParam("SAVEDRAFT").empty();
    return typed;
}

// The parsed message is dropped; only the on-disk names and the path are kept, so a later user
// must open the message again.
std::optional<StoredMessage> FindStoredMessage(const std::string& userDir, std::string_view box,
                                               std::string_view file) {
    const SourceMessage source = OpenSourceMessage(userDir, box, file);
    // A box OpenSourceMessage finds still counts as missing unless mailindex indexes its on-disk
    // name.
    if (!source.problem.empty() || !mailindex::IsIndexedBoxName(source.boxName)) return std::nullopt;
    return StoredMessage{source.boxName, source.fileName, source.path};
}

std::vector<std::string> ExtractAttachments(const std::string& userDir, const StoredMessage& source,
                                            const std::vector<size_t>& numbers, const std::string& dir,
                                            std::string& error) {
    std::vector<std::string> paths;
    // No numbers means no work and no error; the message is not even opened.
    if (numbers.empty()) return paths;
    // Reopened from box and file, so a message removed since ResolveRequest is reported here.
    const SourceMessage message = OpenSourceMessage(userDir, source.box, source.file);
    if (!message.problem.empty()) {
        error = "The message to keep attachments of is gone.";
        return {};
    }
    // The entries point into message.message (or into nested messages they keep open), which lives
    // until the function returns.
    const std::vector<SourceAttachment> list = SourceAttachments(*message.message);
    for (size_t i = 0; i < numbers.size(); ++i) {
        // Only the upper bound is checked, since KeepNumber already refuses 0. With two
        // attachments, 3 is refused and 2 maps to list[1].
        if (numbers[i] > list.size()) {
            error = "The message has no attachment " + std::to_string(numbers[i]) + " to keep.";
            return {};
        }
        const SourceAttachment& attachment = list[numbers[i] - 1];
        // The slot follows the position i, not the number, so two attachments with the same name
        // land apart, as k0/a.csv and k1/a.csv.
        const std::string slot = JoinPath(dir, "k" + std::to_string(i));
        const std::string path = JoinPath(slot, attachment.name);
        TextWriter out;
        // Short-circuit order matters: the name must be one path component, dir may already exist,
        // the slot must be new, and the file is opened only after both directories exist. A slot
        // left by an earlier run with the same i fails.
        if (!userpages::IsSingleName(attachment.name) || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
            ::mkdir(slot.c_str(), 0700) != 0 || !out.Open(path)) {
            error = "The attachment " + attachment.name + " cannot be taken from the message.";
            return {};
        }
        WriterSink sink(out);
        try {
            // Same decoding as the size count in Collect, so the bytes written match the size the
            // page listed.
            engine::DecodeBody(*attachment.part, sink, engine::BodyDecoding{.base64 = true, .lineEnd = "\r\n"});
        } catch (const engine::EngineError&) {
            error = "The attachment " + attachment.name + " cannot be read from the message.";
            return {};
        }
        // A failing close is reported on its own; files written for earlier numbers stay in dir on
        // any failure.
        if (!out.Close()) {
            error = "The attachment " + attachment.name + " cannot be written.";
            return {};
        }
        paths.push_back(path);
    }
    return paths;
}

const StoredMessage* ResolvedRequest::KeepSource() const {
    // A draft wins: its KEEP numbers its own attachments even when the mode is an inline forward
    // of an original. A reply, or an attaching forward without a draft, has no keep source.
    if (draft) return &*draft;
    if (mode == Mode::kForwardInline && original) return &*original;
    return nullptr;
}

// Checks run in a fixed order and the first failure is the refusal.
ResolvedRequest ResolveRequest(const SendRequest& typed, const std::string& userDir, size_t maxAttachments) {
    const std::optional<Mode> mode = ParseMode(typed.mode);
    if (!mode) return Refused("The compose mode is not one this page knows.");
    if (!sender::ParseMessageIds(typed.inReplyTo)) return Refused("In-Reply-To is not a list of message ids.");
    if (!sender::ParseMessageIds(typed.references)) return Refused("References is not a list of message ids.");

    ResolvedRequest resolved;
    resolved.mode = *mode;
    // Either name alone starts the lookup, and OpenSourceMessage refuses an empty one, so a
    // half-given pair is refused.
    if (!typed.origBox.empty() || !typed.origFile.empty()) {
        resolved.original = FindStoredMessage(userDir, typed.origBox, typed.origFile);
        if (!resolved.original)
            return Refused("The message you answer or forward is gone; the mail can still be sent without it.");
    }
    if (*mode == Mode::kForwardAttach && !resolved.original)
        return Refused("The message to forward is not given.");
    if (!typed.draft.empty()) {
        resolved.draft = FindStoredMessage(userDir, kDraftBox, typed.draft);
        // Besides being found in kDraftBox, the box's on-disk name must equal kDraftBox exactly.
        if (!resolved.draft || resolved.draft->box != kDraftBox) return Refused("The draft is gone.");
    }
    // The forward page offers its original's attachments for an inline
    // forward; chosen "as an attachment", the original goes whole and the
    // boxes, still ticked in a page without script, mean nothing.
    const bool keepMeansNothing = *mode == Mode::kForwardAttach && !resolved.draft;
    // The count uses the raw KEEP texts before duplicates are dropped. With a limit of 20, an
    // attaching forward with 5 ticks and 20 uploads counts 0 + 20 and passes, while an inline
    // forward with 1 tick and 20 uploads counts 21 and is refused.
    const size_t keeps = keepMeansNothing ? 0 : typed.keep.size();
    if (keeps + typed.uploads.size() > maxAttachments)
        return Refused("A mail takes at most " + std::to_string(maxAttachments) + " attachments.");
    if (keepMeansNothing) return resolved;
    // KEEP with no message to number it against is refused, not ignored.
    if (!typed.keep.empty() && !resolved.KeepSource()) return Refused("There is no message to keep attachments of.");
    for (const std::string& text : typed.keep) {
        const std::optional<size_t> number = KeepNumber(text);
        if (!number) return Refused("An attachment to keep is not given by its number.");
        // Duplicates are dropped in first-seen order: "2", "1", "2" gives {2, 1}. Numbers are not
        // checked against the attachment count until ExtractAttachments.
        if (std::find(resolved.keep.begin(), resolved.keep.end(), *number) == resolved.keep.end())
            resolved.keep.push_back(*number);
    }
    return resolved;
}

std::string RefusedAddress(std::string_view text) {
    // A list that parses whole gives an empty string.
    if (sender::ParseAddressList(text).error.empty()) return {};
    // The element at fault, found alone; quotes may hold commas, so a list
    // whose pieces are each valid is named whole.
    size_t start = 0;
    // "<=" also visits the piece after the last comma, including the empty piece left by a
    // trailing comma.
    while (start <= text.size()) {
        // A missing comma turns into the text's end, so the last piece runs to the end.
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        if (!sender::ParseAddressList(piece).error.empty()) {
            const size_t first = piece.find_first_not_of(" \t\r\n");
            const size_t last = piece.find_last_not_of(" \t\r\n");
            // A failing piece of only blanks, as between two adjacent commas, is passed over.
            if (first != std::string_view::npos) return std::string(piece.substr(first, last + 1 - first));
        }
        start = comma + 1;
    }
    return std::string(text);
}

}  // namespace kovax::send
