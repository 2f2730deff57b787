// Corvash, the sending program: one run sends one mail. The path of a send form
// is its only argument; it composes the mail, delivers it over SMTP, files a
// copy in the user's out box, deletes the form and ends. What went wrong is one
// line "caption: text" on standard error and the exit status (corvash_status.h);
// "DELIVERED" on standard output says the server took the mail, the moment it did.
//
// SECURITY: the send form is trusted only as far as its own directory. The
// program reads an attachment (or a forwarded message) only when it lies in
// the form's directory (or below it, links resolved) and deletes nothing but
// the form, its own temporary file and, when the form asks, those attachments: a form can never
// make it mail or remove a file of somebody else's. Every text of the form is
// data: addresses are read as RFC 5322 lists and refused with line breaks or
// control characters, the display name is always quoted or encoded (never
// taken for an address), header texts are folded or encoded so no line passes
// 998 bytes, and every field is read by the file's real size. The outgoing
// server's TLS and authentication settings come from KOVAX.INI, never from the
// form, and the password from the user directory's credentials file, and only
// when the form lies in that directory: a form carries no password, and a form
// placed anywhere else cannot borrow a user's. Bcc addresses go into the
// envelope and only into the copy filed for the user, never into the mail
// delivered. Waits are bounded:
// each SMTP step, and the wait for the user's lock when filing the copy (a copy
// that cannot be filed in time waits among the user's pending copies).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/config.h"
#include "common/smtp_credentials.h"
#include "common/user_tree.h"
#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/line_reader.h"
#include "platform/message_box.h"
#include "platform/message_loop.h"
#include "platform/text_writer.h"
#include "sender/composer.h"
#include "sender/corvash_status.h"
#include "sender/send_form.h"
#include "sender/sent_box.h"
#include "sender/smtp_session.h"
#include "sender/smtp_settings.h"
#include "sender/socket_layer.h"

namespace kovax::sender {
namespace {

constexpr unsigned kWmCommand = 0x0111;
constexpr uintptr_t kComposeCommand = 32;
constexpr const char* kCaption = "Can't Send Message";

std::string DeliveryFailure(const CSMTP& session) {
    const std::string step = *session.FailedStep() ? session.FailedStep() : "the dialogue";
    if (session.AuthenticationFailed()) {
        std::string text = "The mail was not delivered: the outgoing server did not accept your user name and password";
        if (!session.FailedReply().empty()) text += " (\"" + session.FailedReply() + "\")";
        return text + ". Check them in your settings.";
    }
    std::string text = "The mail was not delivered (" + step + "): ";
    if (!session.FailedReason().empty()) {
        text += session.FailedReason();
        if (session.FailedReplyClass() != 0) text += " (\"" + session.FailedReply() + "\")";
        return text;
    }
    if (session.GetResult() == CSMTP::kCancelled) text += "cancelled";
    else if (session.FailedReplyClass() >= 4)
        text += session.FailedReplyClass() == 4 ? "the server refused it for now" : "the server refused it";
    else if (session.FailedReplyClass() != 0)
        // A positive reply where another was due (RFC 5321 4.3.2): 354 to DATA,
        // 2xx to the others. Nothing was delivered by it.
        text += "the server answered \"" + session.FailedReply() + "\" " +
                (step == "DATA"                  ? "where 354 was expected"
                 : step == "sending the message" ? "before the end of the message"
                                                 : "where a 2xx reply was expected") +
                ", a protocol error";
    else if (session.LastError() != 0) text += std::strerror(session.LastError());
    else text += "the connection ended";
    return text;
}

// How long filing may wait for the user's lock: its own bound, and the end of
// the time the caller gives the run, less a margin to exit in.
std::chrono::milliseconds LockWait(std::chrono::steady_clock::time_point started) {
    std::chrono::milliseconds wait = WaitSetting(kLockWaitVariable, kDefaultLockWait);
    if (const char* limit = std::getenv(kRunLimitVariable); limit && *limit) {
        const auto end = started + WaitSetting(kRunLimitVariable, std::chrono::seconds(3600)) - kRunLimitMargin;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    return wait;
}

// The work window: composition on the compose command, filing on the session's end.
class WorkWindow : public Window {
public:
    WorkWindow(const SendForm& form, SmtpSecurity security, std::chrono::steady_clock::time_point started)
        : form_(form), security_(std::move(security)), started_(started), composer_(ComposeEnvironment::System()) {}
    ~WorkWindow() override { EndMail(); }

    int Status() const { return status_; }

    intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override {
        if (message == kWmCommand && wParam == kComposeCommand && lParam == 0) ComposeAndSend();
        else if (message == kWmUser) UpdateSentBox(int(lParam));
        return 0;
    }

private:
    void Stop(int status, const std::string& text) {
        status_ = status;
        if (!text.empty()) MessageBox(kCaption, text);
        EndMail();
        PostQuitMessage(0);
    }

    void ComposeAndSend() {
        const Refusal refusal = CheckForm(form_);
        if (!refusal.Empty()) {
            status_ = kExitRefused;
            MessageBox(refusal.caption, refusal.text);
            PostQuitMessage(0);
            return;
        }
        const int fd = OpenUniqueFile(TempDirectory(), "MAIL", tempPath_);
        if (fd < 0) return Stop(kExitNotDelivered, std::string("The message file cannot be made: ") + std::strerror(errno));
        TextWriter out;
        out.Adopt(fd);
        composed_ = composer_.Compose(form_, out);
        if (!out.Close()) return Stop(kExitNotDelivered, "The message file cannot be written: " + std::string(std::strerror(errno)));
        // The file opens with the Bcc lines for the user's own copy; the mail
        // delivered starts after them.
        if (!input_.Open(tempPath_) || !input_.Seek(composed_.deliveredFrom))
            return Stop(kExitNotDelivered, "The message file cannot be read back.");
        session_ = std::make_unique<CSMTPWindow>(this, kWmUser, 0, WaitFromEnvironment());
        struct stat info {};
        if (::stat(tempPath_.c_str(), &info) == 0)
            security_.messageSize = uint64_t(info.st_size - composed_.deliveredFrom);
        session_->SetSecurity(std::move(security_));
        // The caller learns of the delivery even if it must stop the program later.
        session_->accepted = [] {
            static constexpr char kLine[] = "DELIVERED\n";
            WriteFull(STDOUT_FILENO, kLine, sizeof kLine - 1);
        };
        session_->Start(form_.server.c_str(), form_.port, &input_, form_.senderAddress.c_str(), &composed_.recipients);
    }

    void UpdateSentBox(int result) {
        if (result != CSMTP::kDelivered) return Stop(kExitNotDelivered, DeliveryFailure(*session_));
        // Delivered is delivered: a copy or pages that could not be made are told, not undone.
        const FilingResult filed = FileSentCopy(form_.userDirectory, tempPath_, LockWait(started_));
        if (!filed.error.empty()) MessageBox("Out Box", filed.error);
        Stop(filed.stored ? kExitDelivered : kExitDeliveredNotFiled, "");
    }

    void EndMail() {
        session_.reset();
        input_.Close();
        if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }

    const SendForm& form_;
    SmtpSecurity security_;
    const std::chrono::steady_clock::time_point started_;
    Composer composer_;
    Composer::Result composed_;
    std::string tempPath_;
    LineReader input_;
    std::unique_ptr<CSMTPWindow> session_;
    int status_ = kExitNotDelivered;
};

// Whether the form at `formPath` lies inside `directory`, links resolved.
bool FormInside(const std::string& formPath, const std::string& directory) {
    char form[PATH_MAX];
    char dir[PATH_MAX];
    if (directory.empty() || !::realpath(formPath.c_str(), form) || !::realpath(directory.c_str(), dir)) return false;
    const std::string_view inside(form);
    const std::string_view base(dir);
    return inside.size() > base.size() + 1 && inside.substr(0, base.size()) == base && inside[base.size()] == '/';
}

// The administrator's settings and, when they ask for a login, the user's own
// name and password; nothing, with the reason, when the mail cannot go out with them.
std::optional<SmtpSecurity> Security(const SendForm& form, const std::string& formPath, std::string& problem) {
    std::optional<SmtpSecurity> security = ReadSmtpSecurity(JoinPath(ConfigDirectory(), "KOVAX.INI"), problem);
    if (!security) {
        problem = "The outgoing server settings are not valid: " + problem + ".";
        return std::nullopt;
    }
    if (security->auth == SmtpSecurity::kNoAuth) return security;
    std::optional<SmtpCredentials> credentials;
    if (FormInside(formPath, form.userDirectory)) credentials = ReadSmtpCredentials(form.userDirectory);
    if (!credentials) {
        problem = "No user name and password are set for the outgoing mail server; set them in your settings.";
        return std::nullopt;
    }
    security->user = std::move(credentials->user);
    security->password = std::move(credentials->password);
    return security;
}

int Run(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    if (argc < 2 || argv[1][0] == '\0') {
        MessageBox("Corvash", "usage: corvash SENDFORM");
        return kExitNoForm;
    }
    // The argument is the path byte for byte: no quotes removed, no blanks trimmed.
    const std::string formPath = argv[1];
    const std::optional<SendForm> form = ReadSendForm(formPath);
    if (!form) {
        MessageBox("Corvash", "The send form " + formPath + " cannot be read.");
        return kExitNoForm;
    }
    // Only a file the form's writer could give is read, and only such a file deleted.
    for (const std::string& file : form->Files()) {
        if (AttachmentBesideForm(file, formPath)) continue;
        MessageBox("Can't Send Message", ::access(file.c_str(), F_OK) == 0
                                             ? "The attachment is not beside the send form."
                                             : "Attachment file can't be opened.");
        ::unlink(formPath.c_str());
        return kExitRefused;
    }
    std::string problem;
    std::optional<SmtpSecurity> security = Security(*form, formPath, problem);
    if (!security) {
        MessageBox(kCaption, problem);
        ::unlink(formPath.c_str());
        return kExitNotDelivered;
    }
    const CWinsockStartup& startup = CWinsockStartup::Get();
    if (!startup.Started()) {
        MessageBox("Winsock Error", startup.FailureText());
        return kExitStartFailed;
    }
    if (!CreateNotificationWindow()) {
        MessageBox("Winsock Error", "Error: Could not create the Winsock message window.");
        return kExitStartFailed;
    }
    int status;
    {
        WorkWindow window(*form, std::move(*security), started);
        SendMessage(&window, kWmCommand, kComposeCommand, 0);
        Message message;
        while (GetMessage(message)) DispatchMessage(message);
        status = window.Status();
    }
    ::unlink(formPath.c_str());
    if (form->deleteAttachment)
        for (const std::string& file : form->Files()) ::unlink(file.c_str());
    return status;
}

}  // namespace
}  // namespace kovax::sender

int main(int argc, char** argv) { return kovax::sender::Run(argc, argv); }
