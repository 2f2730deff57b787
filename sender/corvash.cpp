// Corvash, the sending program: one run sends one mail. The path of a send form
// is its only argument; it composes the mail, delivers it over SMTP, files a
// copy in the user's out box, deletes the form and ends. What went wrong is one
// line "caption: text" on standard error and the exit status (corvash_status.h).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/directory.h"
#include "platform/line_reader.h"
#include "platform/message_box.h"
#include "platform/message_loop.h"
#include "platform/text_writer.h"
#include "sender/composer.h"
#include "sender/corvash_status.h"
#include "sender/send_form.h"
#include "sender/sent_box.h"
#include "sender/smtp_session.h"
#include "sender/socket_layer.h"

namespace kovax::sender {
namespace {

constexpr unsigned kWmCommand = 0x0111;
constexpr uintptr_t kComposeCommand = 32;
constexpr const char* kCaption = "Can't Send Message";

std::string DeliveryFailure(const CSMTP& session) {
    std::string text = "The mail was not delivered (";
    text += *session.FailedStep() ? session.FailedStep() : "the dialogue";
    text += "): ";
    if (session.GetResult() == CSMTP::kCancelled) text += "cancelled";
    else if (session.FailedReplyClass() >= 4)
        text += session.FailedReplyClass() == 4 ? "the server refused it for now" : "the server refused it";
    else if (session.LastError() != 0) text += std::strerror(session.LastError());
    else text += "the connection ended";
    return text;
}

// The work window: composition on the compose command, filing on the session's end.
class WorkWindow : public Window {
public:
    explicit WorkWindow(const SendForm& form) : form_(form), composer_(ComposeEnvironment::System()) {}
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
        if (!input_.Open(tempPath_)) return Stop(kExitNotDelivered, "The message file cannot be read back.");
        session_ = std::make_unique<CSMTPWindow>(this, kWmUser, 0, WaitFromEnvironment());
        session_->Start(form_.server.c_str(), form_.port, &input_, form_.senderAddress.c_str(), &composed_.recipients);
    }

    void UpdateSentBox(int result) {
        if (result != CSMTP::kDelivered) return Stop(kExitNotDelivered, DeliveryFailure(*session_));
        // Delivered is delivered: a copy or pages that could not be made are told, not undone.
        const FilingResult filed = FileSentCopy(form_.userDirectory, tempPath_);
        if (!filed.error.empty()) MessageBox("Out Box", filed.error);
        Stop(kExitDelivered, "");
    }

    void EndMail() {
        session_.reset();
        input_.Close();
        if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }

    const SendForm& form_;
    Composer composer_;
    Composer::Result composed_;
    std::string tempPath_;
    LineReader input_;
    std::unique_ptr<CSMTPWindow> session_;
    int status_ = kExitNotDelivered;
};

int Run(int argc, char** argv) {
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
        WorkWindow window(*form);
        SendMessage(&window, kWmCommand, kComposeCommand, 0);
        Message message;
        while (GetMessage(message)) DispatchMessage(message);
        status = window.Status();
    }
    ::unlink(formPath.c_str());
    if (form->deleteAttachment) ::unlink(form->attachment.c_str());
    return status;
}

}  // namespace
}  // namespace kovax::sender

int main(int argc, char** argv) { return kovax::sender::Run(argc, argv); }
