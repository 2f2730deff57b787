// The send extension: the compose page posts TYPE=SEND with the typed mail; the
// handler refuses at once what the sending program would refuse, writes a send
// form into the user's spool directory, runs the program on it and answers with
// the out box summary or with the reason and the typed mail kept. TYPE=COMPOSE
// (a read) serves the user's compose page with their identities to choose from.
//
// Only POST sends or saves a draft (SAVEDRAFT). Attachments are only ever the
// files this request uploaded in its ATTACH parts, parts decoded from a stored
// message of the user's (KEEP), or such a message itself (a forward as
// attachment), found by box and file name as the user pages find them: no
// parameter names a path. The handler deletes nothing but its own run
// directory (the bridge removes the uploads) and, once a send is done, the
// draft it was sent from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bridge/handler.h"
#include "bridge/header_block.h"
#include "common/account_file.h"
#include "common/config.h"
#include "common/counter_file.h"
#include "common/identities.h"
#include "common/user_tree.h"
#include "extensions/send/compose_page.h"
#include "extensions/send/compose_request.h"
#include "extensions/send/draft_store.h"
#include "extensions/send/send_request.h"
#include "extensions/send/send_run.h"
#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/file_name.h"
#include "platform/html_text.h"
#include "platform/text_writer.h"
#include "sender/composer.h"
#include "sender/corvash_status.h"
#include "sender/send_form.h"
#include "sender/sent_box.h"

namespace kovax::bridge {
namespace {

constexpr uint64_t kDefaultMaxAttachMb = 25;
constexpr long kDefaultWaitSeconds = 300;
constexpr uint16_t kDefaultSmtpPort = 25;
// After the program could not file its copy: how long this request waits for the lock.
constexpr std::chrono::milliseconds kPendingFilingWait{2000};
// The spool's leading dot keeps it out of the user total.
constexpr const char* kSpoolName = ".spool";
// "下書きを保存しました" in Shift-JIS.
constexpr const char* kDraftSavedNotice = "\x89\xBA\x8F\x91\x82\xAB\x82\xF0\x95\xDB\x91\xB6\x82\xB5\x82\xDC\x82\xB5\x82\xBD";

std::string Setting(std::string_view section, std::string_view key) {
    return ReadIniValue(JoinPath(ConfigDirectory(), "KOVAX.INI"), section, key);
}

long NumberSetting(std::string_view section, std::string_view key, long fallback, long low, long high) {
    const std::string text = Setting(section, key);
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return fallback;
    return value;
}

struct Typed : send::SendRequest {
    std::string attachmentNames;  // the uploads, to be chosen again
    std::string identityOptions;  // the choice as the page shows it again
};

void Field(std::string& page, const char* label, const char* name, const std::string& value) {
    page += "<p><label>" + std::string(label) + " <input name=\"" + name + "\" size=\"60\" value=\"" +
            HtmlText(value) + "\"></label></p>\n";
}

// The compose form again, everything typed in place, under the reason.
// The upload itself is not kept (it goes with the request): the page names it
// so the user can choose the same file again.
void Hidden(std::string& page, const char* name, const std::string& value) {
    if (!value.empty())
        page += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + HtmlText(value) + "\">\n";
}

// The compose form again, everything typed in place, under the reason.
// The uploads themselves are not kept (they go with the request): the page
// names them so the user can choose the same files again.
void TypedMailPage(HandlerContext& request, int32_t& headerLength, const std::string& reason, const Typed& typed) {
    HeaderBlock header;
    header.ContentType("text/html; charset=Shift_JIS");
    if (!header.Finish(request, headerLength)) return;
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"Shift_JIS\"><title>Mail not sent</title></head><body>\n"
        "<p class=\"error\">" + HtmlText(reason) + "</p>\n"
        "<form method=\"post\" action=\"/x/send\" enctype=\"multipart/form-data\">\n"
        "<input type=\"hidden\" name=\"TYPE\" value=\"SEND\">\n"
        "<input type=\"hidden\" name=\"USER\" value=\"" + HtmlText(typed.user) + "\">\n";
    Hidden(page, "INREPLYTO", typed.inReplyTo);
    Hidden(page, "REFERENCES", typed.references);
    Hidden(page, "ORIGBOX", typed.origBox);
    Hidden(page, "ORIGFILE", typed.origFile);
    Hidden(page, "MODE", typed.mode);
    Hidden(page, "DRAFT", typed.draft);
    for (const std::string& keep : typed.keep) Hidden(page, "KEEP", keep);
    Field(page, "To", "TO", typed.to);
    Field(page, "Cc", "CC", typed.cc);
    Field(page, "Bcc", "BCC", typed.bcc);
    page += "<p><label>From <select name=\"IDENTITY\">\n" + typed.identityOptions + "</select></label></p>\n";
    Field(page, "From name (empty: the identity's)", "FROMNAME", typed.fromName);
    Field(page, "Subject", "SUBJECT", typed.subject);
    page += "<p><textarea name=\"BODY\" rows=\"20\" cols=\"76\">" + HtmlText(typed.body) + "</textarea></p>\n"
            "<p><label>Attachment" +
            (typed.attachmentNames.empty() ? std::string()
                                           : " (choose " + HtmlText(typed.attachmentNames) + " again)") +
            " <input type=\"file\" name=\"ATTACH\"></label></p>\n"
            "<p><input type=\"submit\" value=\"Send\"> "
            "<button type=\"submit\" name=\"SAVEDRAFT\" value=\"1\">Save draft</button></p>\n</form>\n</body></html>\n";
    for (size_t at = 0; at < page.size(); at += kMaxWriteText / 2)
        request.WriteText(page.substr(at, kMaxWriteText / 2).c_str());
    request.SetResult(kResultSend);
}

// The attachments of the draft (or of the original of an inline forward)
// offered again as KEEP boxes: those the request kept, or all of them.
std::vector<send::KeptAttachment> OfferedAttachments(const std::string& userDir, const Typed& typed, bool all) {
    std::vector<send::KeptAttachment> offered;
    send::SourceMessage source;
    if (!typed.draft.empty()) source = send::OpenSourceMessage(userDir, send::kDraftBox, typed.draft);
    else if (typed.mode == send::kModeForwardInline) source = send::OpenSourceMessage(userDir, typed.origBox, typed.origFile);
    if (!source.message) return offered;
    for (const send::SourceAttachment& attachment : send::SourceAttachments(*source.message)) {
        if (all || std::find(typed.keep.begin(), typed.keep.end(), std::to_string(attachment.number)) != typed.keep.end())
            offered.push_back({attachment.number, attachment.name, attachment.size});
    }
    return offered;
}

// The user's compose page again with everything typed in place and `reason`
// above it; the bare form when the user has no compose template.
void MailAgainPage(HandlerContext& request, int32_t& headerLength, const Typed& typed, const std::string& reason,
                   bool offerAll = false) {
    const std::string userDir = UserDirectory(typed.user);
    send::ComposeFill fill;
    fill.to = typed.to;
    fill.cc = typed.cc;
    fill.bcc = typed.bcc;
    fill.subject = typed.subject;
    fill.body = typed.body;
    fill.identity = typed.identity;
    fill.inReplyTo = typed.inReplyTo;
    fill.references = typed.references;
    fill.origBox = typed.origBox;
    fill.origFile = typed.origFile;
    fill.mode = typed.mode.empty() ? std::string(send::kModeNew) : typed.mode;
    fill.draftFile = typed.draft;
    if (!userDir.empty()) fill.attachments = OfferedAttachments(userDir, typed, offerAll);
    std::string notice = HtmlText(reason);
    if (!typed.attachmentNames.empty()) notice += " (" + HtmlText(typed.attachmentNames) + ")";
    const std::string page = userDir.empty() ? std::string() : send::RenderComposePage(userDir, fill, notice);
    if (page.empty()) return TypedMailPage(request, headerLength, reason, typed);
    HeaderBlock header;
    header.ContentType("text/html; charset=Shift_JIS");
    if (!header.Finish(request, headerLength)) return;
    for (size_t at = 0; at < page.size(); at += kMaxWriteText / 2)
        request.WriteText(page.substr(at, kMaxWriteText / 2).c_str());
    request.SetResult(kResultSend);
}

void OutBoxPage(HandlerContext& request, int32_t& headerLength, const std::string& userDir) {
    HeaderBlock header;
    header.ContentType("text/html");
    if (!header.Finish(request, headerLength)) return;
    if (!request.WriteFileToOutput(JoinPath(JoinPath(userDir, "out"), "summary.htm")))
        request.WriteText("<!DOCTYPE html>\n<html><body><p>The mail was sent.</p></body></html>\n");
    request.SetResult(kResultSend);
}

// Who the mail is from: the chosen identity's address, its display name (or
// the one typed for this mail) and its signature; or why it cannot send.
struct Sender {
    uint32_t id = kOwnIdentity;
    std::string address;
    std::string name;
    std::string signature;
    std::string refusal;
};

Sender Refused(std::string reason) {
    Sender sender;
    sender.refusal = std::move(reason);
    return sender;
}

Sender ChosenSender(const Typed& typed, const std::string& userDir, const AccountFile& account) {
    const IdentityList list = ReadIdentities(userDir);
    const Identity* identity = ChosenIdentity(list, typed.identity);
    if (!identity) return Refused("The sender you chose is not one of your identities; choose one again.");
    const std::string own = account.Email();
    const std::string& address = IdentityAddress(*identity, own);
    if (address.empty()) return Refused("Your e-mail address is not set in the settings.");
    // Checked at every send: the administrator may have taken the address back
    // since the identity was made.
    if (identity->id != kOwnIdentity && !MaySendFrom(address, own, ReadSenderPolicy(), ReadSenderGrants(userDir)))
        return Refused("You may not send from " + address + ": it is not an address you are allowed to use.");
    return {identity->id, address, typed.fromName.empty() ? identity->name : typed.fromName, identity->signature, {}};
}

uint64_t MaxAttachBytes() {
    return uint64_t(NumberSetting("SENDER", "MAXATTACH", kDefaultMaxAttachMb, 1, 2000)) * 1000000u;
}

size_t MaxAttachments() {
    return size_t(NumberSetting("SENDER", "MAXATTACHMENTS", send::kDefaultMaxAttachments, 1, send::kMaxMaxAttachments));
}

// What the addresses would make the sending program refuse, the address named.
std::string AddressRefusal(const Typed& typed, bool needRecipient) {
    const struct {
        const char* label;
        const std::string& text;
    } fields[] = {{"To", typed.to}, {"Cc", typed.cc}, {"Bcc", typed.bcc}};
    bool any = false;
    for (const auto& field : fields) {
        const sender::AddressList list = sender::ParseAddressList(field.text);
        if (!list.error.empty())
            return std::string(field.label) + ": " + list.error + " (" + send::RefusedAddress(field.text) + ")";
        any = any || !list.mailboxes.empty();
    }
    if (needRecipient && !any) return "You must supply at least one destination address.";
    return {};
}

// What the sending program would refuse, and what only this side can see.
std::string Refusal(const Typed& typed, const std::string& userDir, const AccountFile& account) {
    if (std::string refusal = AddressRefusal(typed, true); !refusal.empty()) return refusal;
    if (const std::optional<uint32_t> total = ReadCounter(userDir); total && *total > account.QuotaBytes())
        return "Your mail takes more than your quota; delete some mail before sending.";
    return {};
}

uint64_t FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// One directory per run in the user's spool: the form and the program's
// temporary files (the composed mail), all removed together after the run,
// whether the program ended by itself or was killed.
class RunDirectory {
public:
    explicit RunDirectory(const std::string& userDir) {
        const std::string spool = JoinPath(userDir, kSpoolName);
        if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) return;
        std::string path = JoinPath(spool, "run_XXXXXX");
        if (::mkdtemp(path.data())) path_ = path;  // mode 0700
    }
    ~RunDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    const std::string& Path() const { return path_; }

    // `source` linked (or copied) into the run directory as attach/`slot`/ +
    // its own name: the program reads only attachments beside its form, and
    // the name is the attachment's. Empty on failure.
    std::string Place(const std::string& source, const std::string& slot, std::string_view name) const {
        if (path_.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
            return {};
        const std::string attach = JoinPath(path_, "attach");
        if (::mkdir(attach.c_str(), 0700) != 0 && errno != EEXIST) return {};
        const std::string dir = JoinPath(attach, slot);
        if (::mkdir(dir.c_str(), 0700) != 0) return {};
        const std::string target = JoinPath(dir, name);
        if (::link(source.c_str(), target.c_str()) == 0) return target;
        FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!in.Valid() || !out.Valid()) return {};
        char buffer[65536];
        for (;;) {
            const ssize_t got = ReadFull(in.Get(), buffer, sizeof buffer);
            if (got < 0 || (got > 0 && !WriteFull(out.Get(), buffer, size_t(got)))) return {};
            if (got < ssize_t(sizeof buffer)) return target;
        }
    }

    // The form's path, or empty when it cannot be written.
    std::string WriteForm(const sender::SendForm& form) const {
        if (path_.empty()) return {};
        const std::string path = JoinPath(path_, "form");
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.Valid()) return {};
        const std::string bytes = sender::BuildSendForm(form);
        return WriteFull(fd.Get(), bytes.data(), bytes.size()) ? path : std::string();
    }

private:
    std::string path_;
};

// The mail went out, but its copy is not in the out box yet.
void DeliveredPage(HandlerContext& request, int32_t& headerLength) {
    HeaderBlock header;
    header.ContentType("text/html");
    if (!header.Finish(request, headerLength)) return;
    request.WriteText(
        "<!DOCTYPE html>\n<html><head><title>Mail sent</title></head><body>\n"
        "<p>The mail was delivered. Its copy could not be put into your out box yet; it is kept and "
        "appears there with your next mail at the latest.</p>\n</body></html>\n");
    request.SetResult(kResultSend);
}

std::string FailureText(const send::ProgramOutcome& outcome) {
    if (!outcome.started) return outcome.reason;
    if (outcome.timedOut) return "The mail could not be sent in time: the server did not confirm its delivery.";
    if (!outcome.reason.empty()) return outcome.reason;
    return "The sending program ended with status " + std::to_string(outcome.status) + ".";
}

// The user's compose page: a new mail, or one filled from a stored message.
int ComposePage(HandlerContext& request, int32_t& headerLength, const std::string& user, const std::string& type) {
    const std::string userDir = UserDirectory(user);
    if (userDir.empty()) return 0;
    const send::ComposeView compose =
        send::ReadComposeView(type, userDir, [&](const char* name) { return request.GetParam(name); });
    const std::string page = send::RenderComposePage(userDir, compose.fill, compose.notice);
    if (page.empty()) return 0;
    HeaderBlock header;
    header.ContentType("text/html; charset=Shift_JIS");
    if (!header.Finish(request, headerLength)) return 0;
    for (size_t at = 0; at < page.size(); at += kMaxWriteText / 2)
        request.WriteText(page.substr(at, kMaxWriteText / 2).c_str());
    request.SetResult(kResultSend);
    return 1;
}

// Composes the mail as it would be sent, with its Bcc and the line that
// reopens it, and keeps it in the box "draft"; the compose page again after.
int SaveDraft(HandlerContext& request, int32_t& headerLength, Typed& typed, const send::ResolvedRequest& resolved,
              const sender::SendForm& form, const RunDirectory& run, uint32_t identity) {
    const std::string path = run.Path().empty() ? std::string() : JoinPath(run.Path(), "draft.eml");
    TextWriter out;
    if (path.empty() || !out.Open(path)) {
        MailAgainPage(request, headerLength, typed, "The draft cannot be written.");
        return 1;
    }
    // The original of a forward as attachment stays in its box: the draft
    // names it (origbox, origfile) and the send attaches it then.
    sender::SendForm draft = form;
    draft.forward.clear();
    sender::Composer composer(sender::ComposeEnvironment::System());
    composer.Compose(draft, out,
                     send::DraftHeaderLine(std::to_string(identity), resolved.mode,
                                           resolved.original ? resolved.original->box : "",
                                           resolved.original ? resolved.original->file : ""));
    if (!out.Close()) {
        MailAgainPage(request, headerLength, typed, "The draft cannot be written.");
        return 1;
    }
    const send::DraftResult saved = send::StoreDraft(UserDirectory(typed.user), path, resolved.draft);
    if (!saved.error.empty()) {
        MailAgainPage(request, headerLength, typed, saved.error);
        return 1;
    }
    // From now on the page edits the stored draft: its attachments are kept by number.
    typed.draft = saved.file;
    typed.keep.clear();
    typed.attachmentNames.clear();
    MailAgainPage(request, headerLength, typed, kDraftSavedNotice, true);
    return 1;
}

}  // namespace

int HandleRequest(HandlerContext& request, int32_t& headerLength) {
    const int method = request.MethodCode();
    if (const std::string type = request.GetParam("TYPE");
        send::IsComposeCommand(type) && (method == kMethodGet || method == kMethodPost)) {
        const std::string user = request.GetParam("USER");
        return user.empty() ? 0 : ComposePage(request, headerLength, user, type);
    }
    // Sending changes things: never by a link or a page's image.
    if (method != kMethodPost) {
        request.SetResult(kResultPostOnly);
        return 1;
    }
    Typed typed;
    static_cast<send::SendRequest&>(typed) = send::ReadSendRequest(request);
    for (const std::string& upload : typed.uploads)
        typed.attachmentNames += (typed.attachmentNames.empty() ? "" : ", ") + std::string(LastNameComponent(upload));

    if (request.GetParam("TYPE") != "SEND" || typed.user.empty()) return 0;
    const std::string userDir = UserDirectory(typed.user);
    struct stat info {};
    if (userDir.empty() || ::stat(userDir.c_str(), &info) != 0) return 0;

    const AccountFile account = ReadAccountFile(userDir);
    const Sender from = ChosenSender(typed, userDir, account);
    typed.identityOptions = IdentityOptionsOf(userDir, from.id);
    if (!from.refusal.empty()) {
        MailAgainPage(request, headerLength, typed, from.refusal);
        return 1;
    }
    const send::ResolvedRequest resolved = send::ResolveRequest(typed, userDir, MaxAttachments());
    if (!resolved.refusal.empty()) {
        MailAgainPage(request, headerLength, typed, resolved.refusal);
        return 1;
    }
    const std::string refusal = typed.saveDraft ? AddressRefusal(typed, false) : Refusal(typed, userDir, account);
    if (!refusal.empty()) {
        MailAgainPage(request, headerLength, typed, refusal);
        return 1;
    }
    const std::string program = Setting("SENDER", "PATH");
    if (program.empty() && !typed.saveDraft) {
        MailAgainPage(request, headerLength, typed, "Sending is not set up on this server.");
        return 1;
    }

    sender::SendForm form;
    form.server = Setting("SMTP", "SERVER");
    if (form.server.empty()) form.server = "127.0.0.1";
    form.port = uint16_t(NumberSetting("SMTP", "PORT", kDefaultSmtpPort, 1, 65535));
    form.to = typed.to;
    form.cc = typed.cc;
    form.bcc = typed.bcc;
    form.senderName = from.name;
    form.senderAddress = from.address;
    form.subject = typed.subject;
    // A draft keeps the body as typed; the signature comes when it is sent.
    form.body = typed.saveDraft ? typed.body : BodyWithSignature(typed.body, from.signature);
    form.inReplyTo = typed.inReplyTo;
    form.references = typed.references;
    form.userDirectory = userDir;
    const RunDirectory run(userDir);
    const std::string kept = "Attachments chosen in the browser must be chosen again.";
    for (size_t i = 0; i < typed.uploads.size(); ++i) {
        const std::string placed =
            run.Place(typed.uploads[i], std::to_string(i), LastNameComponent(typed.uploads[i]));
        if (placed.empty()) {
            MailAgainPage(request, headerLength, typed, "The attachment cannot be handed to the sending program. " + kept);
            return 1;
        }
        form.attachments.push_back(placed);
    }
    if (const send::StoredMessage* source = resolved.KeepSource()) {
        std::string error = run.Path().empty() ? "The attachments to keep cannot be taken from the message." : "";
        const std::vector<std::string> parts =
            error.empty() ? send::ExtractAttachments(userDir, *source, resolved.keep, JoinPath(run.Path(), "kept"), error)
                          : std::vector<std::string>{};
        if (!error.empty()) {
            MailAgainPage(request, headerLength, typed, error + " " + kept);
            return 1;
        }
        form.attachments.insert(form.attachments.end(), parts.begin(), parts.end());
    }
    if (resolved.mode == send::Mode::kForwardAttach) {
        form.forward = run.Place(resolved.original->path, "original", resolved.original->file);
        if (form.forward.empty()) {
            MailAgainPage(request, headerLength, typed, "The message to forward cannot be handed to the sending program.");
            return 1;
        }
    }
    uint64_t total = 0;
    for (const std::string& file : form.Files()) total += FileSize(file);
    if (total > MaxAttachBytes()) {
        MailAgainPage(request, headerLength, typed,
                      "The attachments together are larger than " + std::to_string(MaxAttachBytes() / 1000000u) +
                          " MB. " + kept);
        return 1;
    }
    if (typed.saveDraft) return SaveDraft(request, headerLength, typed, resolved, form, run, from.id);

    const std::string formPath = run.WriteForm(form);
    if (formPath.empty()) {
        MailAgainPage(request, headerLength, typed, "The mail cannot be handed to the sending program.");
        return 1;
    }
    const send::ProgramOutcome outcome =
        send::RunSender(program, formPath, run.Path(),
                        std::chrono::seconds(NumberSetting("SENDER", "TIMEOUT", kDefaultWaitSeconds, 1, 3600)));
    const bool filed = outcome.started && !outcome.timedOut && outcome.status == sender::kExitDelivered;
    if (filed || outcome.delivered || (outcome.started && outcome.status == sender::kExitDeliveredNotFiled)) {
        // Only now, the mail being out: the original's mark, the draft gone.
        std::string afterError;
        send::AfterSend(userDir, resolved, afterError);
        if (filed) {
            OutBoxPage(request, headerLength, userDir);
            return 1;
        }
        // Delivered; the copy waits among the pending ones. One short try to file it now.
        const sender::FilingResult filing = sender::FilePendingCopies(userDir, kPendingFilingWait);
        if (filing.stored) OutBoxPage(request, headerLength, userDir);
        else DeliveredPage(request, headerLength);
        return 1;
    }
    // Copies of earlier mails may still wait; this request may file them.
    sender::FilePendingCopies(userDir, kPendingFilingWait);
    MailAgainPage(request, headerLength, typed, FailureText(outcome) + " " + kept);
    return 1;
}

}  // namespace kovax::bridge
