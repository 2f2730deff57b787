/*
 * Turns a compose-page GET into the fill the page is built from. ReadComposeView opens the named
 * message (from the draft box for DRAFT, from BOX otherwise), reads it with ReadOriginal, and
 * hands it to DraftFill, ForwardFill or ReplyFill. Replies and forwards also carry the original's
 * box and file, so a later send can mark that mail. Any failure to open or read the message comes
 * back as a default new mail with an HTML notice instead of an error.
 */
#include "extensions/send/compose_request.h"

#include "common/account_file.h"
#include "common/identities.h"
#include "extensions/send/reply_fill.h"
#include "extensions/send/send_request.h"
#include "extensions/send/source_message.h"
#include "extensions/userpages/list_page.h"
#include "mailmanager/engine/engine_error.h"
#include "platform/html_text.h"

namespace kovax::send {

namespace {

// The addresses a reply must not go back to: the account's own address, then each identity's.
// Identities with kOwnIdentity's id or no address are skipped; the others are also listed with
// their ids, so ReplyFill can pick the identity the mail came to.
UserAddresses AddressesOf(const std::string& userDir) {
    UserAddresses user;
    const std::string own = ReadAccountFile(userDir).Email();
    if (!own.empty()) user.own.push_back(own);
    for (const Identity& identity : ReadIdentities(userDir).identities) {
        if (identity.id == kOwnIdentity || identity.address.empty()) continue;
        user.own.push_back(identity.address);
        user.identities.emplace_back(identity.id, identity.address);
    }
    return user;
}

std::vector<KeptAttachment> Offered(const engine::MailMessage& message) {
    std::vector<KeptAttachment> offered;
    for (const SourceAttachment& attachment : SourceAttachments(message))
        offered.push_back({attachment.number, attachment.name, attachment.size});
    return offered;
}

// The fill stays a default ComposeFill, so the user sees an empty new mail; `why` is plain text,
// turned into HTML here by HtmlText.
ComposeView Refused(std::string_view why) {
    ComposeView request;
    request.notice = HtmlText(why);
    return request;
}

}  // namespace

bool IsComposeCommand(std::string_view type) {
    return type == "COMPOSE" || type == "REPLY" || type == "REPLYALL" || type == "FORWARD" || type == "DRAFT";
}

ComposeView ReadComposeView(std::string_view type, const std::string& userDir,
                                  const std::function<std::string(const char*)>& param) {
    if (type == "COMPOSE") return {};
    const bool draft = type == "DRAFT";
    // A draft is always read from the draft box, whatever BOX says; FILE names the message in
    // every type.
    const SourceMessage source = OpenSourceMessage(userDir, draft ? std::string(kDraftBox) : param("BOX"), param("FILE"));
    if (!source.message) {
        const std::string_view what = draft ? "下書きを開けません: " : type == "FORWARD" ? "転送できません: " : "返信できません: ";
        return Refused(ProblemText(what) + source.problem);
    }
    ComposeView request;
    try {
        const OriginalMail original = ReadOriginal(*source.message);
        // A draft's original box and file come from its X-Kovax-Draft line inside DraftFill; only
        // replies and forwards take them from the opened message.
        if (draft) {
            request.fill = DraftFill(original, Offered(*source.message));
            request.fill.draftFile = source.fileName;
        } else {
            if (type == "FORWARD") {
                request.fill = ForwardFill(original, Offered(*source.message));
            } else {
                // REPLY and REPLYALL share this path and differ only in the toAll flag; the user's
                // UTC offset sets the attribution's time.
                request.fill = ReplyFill(original, type == "REPLYALL", AddressesOf(userDir),
                                         userpages::ReadListSettings(userDir).utcOffsetMinutes);
            }
            request.fill.origBox = source.boxName;
            request.fill.origFile = source.fileName;
        }
    } catch (const engine::EngineError&) {
        return Refused(ProblemText("そのメールを読めませんでした。"));
    }
    return request;
}

}  // namespace kovax::send
