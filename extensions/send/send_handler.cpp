// The send extension: the compose page posts TYPE=SEND with the typed mail; the
// handler refuses at once what the sending program would refuse, writes a send
// form into the user's spool directory, runs the program on it and answers with
// the out box summary or with the reason and the typed mail kept. TYPE=COMPOSE
// (a read) serves the user's compose page with their identities to choose from.
//
// Only POST sends. The attachment is only ever the file this request uploaded
// in its ATTACH part (GetUpload): no parameter names a path, and the handler
// deletes nothing but its own run directory (the bridge removes the uploads).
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
#include "extensions/send/send_run.h"
#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/file_name.h"
#include "platform/html_text.h"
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

struct Typed {
    std::string user;
    std::string to;
    std::string cc;
    std::string subject;
    std::string body;
    std::string fromName;
    std::string identity;  // IDENTITY: which of the user's identities sends
    std::string attachmentName;
    std::string identityOptions;  // the choice as the page shows it again
};

void Field(std::string& page, const char* label, const char* name, const std::string& value) {
    page += "<p><label>" + std::string(label) + " <input name=\"" + name + "\" size=\"60\" value=\"" +
            HtmlText(value) + "\"></label></p>\n";
}

// The compose form again, everything typed in place, under the reason.
// The upload itself is not kept (it goes with the request): the page names it
// so the user can choose the same file again.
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
    Field(page, "To", "TO", typed.to);
    Field(page, "Cc", "CC", typed.cc);
    page += "<p><label>From <select name=\"IDENTITY\">\n" + typed.identityOptions + "</select></label></p>\n";
    Field(page, "From name (empty: the identity's)", "FROMNAME", typed.fromName);
    Field(page, "Subject", "SUBJECT", typed.subject);
    page += "<p><textarea name=\"BODY\" rows=\"20\" cols=\"76\">" + HtmlText(typed.body) + "</textarea></p>\n"
            "<p><label>Attachment" +
            (typed.attachmentName.empty() ? std::string()
                                          : " (choose " + HtmlText(typed.attachmentName) + " again)") +
            " <input type=\"file\" name=\"ATTACH\"></label></p>\n"
            "<p><input type=\"submit\" value=\"Send\"></p>\n</form>\n</body></html>\n";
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

// What the sending program would refuse, and what only this side can see.
std::string Refusal(const Typed& typed, const std::string& userDir, const AccountFile& account,
                    const std::string& attachment) {
    const sender::AddressList to = sender::ParseAddressList(typed.to);
    const sender::AddressList cc = sender::ParseAddressList(typed.cc);
    if (!to.error.empty()) return "To: " + to.error;
    if (!cc.error.empty()) return "Cc: " + cc.error;
    if (to.mailboxes.empty() && cc.mailboxes.empty()) return "You must supply at least one destination address.";
    if (const std::optional<uint32_t> total = ReadCounter(userDir); total && *total > account.QuotaBytes())
        return "Your mail takes more than your quota; delete some mail before sending.";
    struct stat info {};
    const uint64_t limit =
        uint64_t(NumberSetting("SENDER", "MAXATTACH", kDefaultMaxAttachMb, 1, 2000)) * 1000000u;
    if (!attachment.empty() && (::stat(attachment.c_str(), &info) != 0 || uint64_t(info.st_size) > limit))
        return "The attachment is larger than " + std::to_string(limit / 1000000u) + " MB.";
    return {};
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

    // The upload, linked (or copied) into the run directory under its own name:
    // the program reads only attachments beside its form. Empty on failure.
    std::string PlaceAttachment(const std::string& upload) const {
        const std::string_view name = LastNameComponent(upload);
        if (path_.empty() || name.empty() || name == "." || name == "..") return {};
        const std::string dir = JoinPath(path_, "attach");
        if (::mkdir(dir.c_str(), 0700) != 0) return {};
        const std::string target = JoinPath(dir, name);
        if (::link(upload.c_str(), target.c_str()) == 0) return target;
        FileDescriptor in(::open(upload.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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
    Typed typed{request.GetParam("USER"), request.GetParam("TO"),      request.GetParam("CC"),
                request.GetParam("SUBJECT"), request.GetParam("BODY"), request.GetParam("FROMNAME")};
    typed.identity = request.GetParam("IDENTITY");
    // Only a file this request uploaded, in its own upload directory.
    const std::string attachment = request.GetUpload("ATTACH");
    typed.attachmentName = LastNameComponent(attachment);

    if (request.GetParam("TYPE") != "SEND" || typed.user.empty()) return 0;
    const std::string userDir = UserDirectory(typed.user);
    struct stat info {};
    if (userDir.empty() || ::stat(userDir.c_str(), &info) != 0) return 0;

    const AccountFile account = ReadAccountFile(userDir);
    const Sender from = ChosenSender(typed, userDir, account);
    typed.identityOptions = IdentityOptionsOf(userDir, from.id);
    if (!from.refusal.empty()) {
        TypedMailPage(request, headerLength, from.refusal, typed);
        return 1;
    }
    if (const std::string refusal = Refusal(typed, userDir, account, attachment); !refusal.empty()) {
        TypedMailPage(request, headerLength, refusal, typed);
        return 1;
    }
    const std::string program = Setting("SENDER", "PATH");
    if (program.empty()) {
        TypedMailPage(request, headerLength, "Sending is not set up on this server.", typed);
        return 1;
    }

    sender::SendForm form;
    form.server = Setting("SMTP", "SERVER");
    if (form.server.empty()) form.server = "127.0.0.1";
    form.port = uint16_t(NumberSetting("SMTP", "PORT", kDefaultSmtpPort, 1, 65535));
    form.to = typed.to;
    form.cc = typed.cc;
    form.senderName = from.name;
    form.senderAddress = from.address;
    form.subject = typed.subject;
    form.body = BodyWithSignature(typed.body, from.signature);
    form.userDirectory = userDir;
    const RunDirectory run(userDir);
    if (!attachment.empty()) {
        form.attachment = run.PlaceAttachment(attachment);
        if (form.attachment.empty()) {
            TypedMailPage(request, headerLength, "The attachment cannot be handed to the sending program.", typed);
            return 1;
        }
    }
    const std::string formPath = run.WriteForm(form);
    if (formPath.empty()) {
        TypedMailPage(request, headerLength, "The mail cannot be handed to the sending program.", typed);
        return 1;
    }
    const send::ProgramOutcome outcome =
        send::RunSender(program, formPath, run.Path(),
                        std::chrono::seconds(NumberSetting("SENDER", "TIMEOUT", kDefaultWaitSeconds, 1, 3600)));
    if (outcome.started && !outcome.timedOut && outcome.status == sender::kExitDelivered) {
        OutBoxPage(request, headerLength, userDir);
        return 1;
    }
    if (outcome.delivered || (outcome.started && outcome.status == sender::kExitDeliveredNotFiled)) {
        // Delivered; the copy waits among the pending ones. One short try to file it now.
        const sender::FilingResult filed = sender::FilePendingCopies(userDir, kPendingFilingWait);
        if (filed.stored) OutBoxPage(request, headerLength, userDir);
        else DeliveredPage(request, headerLength);
        return 1;
    }
    // Copies of earlier mails may still wait; this request may file them.
    sender::FilePendingCopies(userDir, kPendingFilingWait);
    TypedMailPage(request, headerLength, FailureText(outcome), typed);
    return 1;
}

}  // namespace kovax::bridge
