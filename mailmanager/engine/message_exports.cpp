// The exports that render one stored message.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/box_store.h"
#include "mailmanager/engine/engine_settings.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/path_name.h"
#include "mailmanager/export_guard.h"
#include "mailmanager/tessivar.h"
#include "platform/ascii_text.h"

namespace {

using kovax::engine::MailMessage;
using kovax::tessivar::ArgumentText;
using kovax::tessivar::GuardExport;

// A list shorter than the buffer is followed by zeros up to `size`: 10 bytes into a buffer of 16
// leave 6 zero bytes.
void CopyList(const std::string& list, char* buffer, int32_t size) {
    // A null buffer or a size of zero or less writes nothing at all.
    if (buffer == nullptr || size <= 0) return;
    const size_t capacity = static_cast<size_t>(size);
    const size_t copied = std::min(list.size(), capacity);
    std::memcpy(buffer, list.data(), copied);
    std::memset(buffer + copied, 0, capacity - copied);
}

// The settings of an export that writes part files into `attachmentDir`. That
// may be the message's own box: no part takes the name of the message or of
// `pagePath` (which would then link the wrong file), nor any a box reserves.
std::shared_ptr<kovax::engine::EngineSettings> PartFileSettings(const std::string& attachmentDir,
                                                                const std::string& messagePath,
                                                                const std::string& pagePath = {}) {
    // These settings belong to this call alone and travel with ParseBody into every part file the
    // render writes.
    auto settings = kovax::engine::AssignSettingsForCall(attachmentDir);
    // Names are compared in lower case, so "Msg.HTM" and "msg.htm" count as the same name.
    const std::string message = kovax::ToLower(kovax::engine::PathName(messagePath).FileNamePart());
    const std::string page = kovax::ToLower(kovax::engine::PathName(pagePath).FileNamePart());
    // The lambda holds its own copies of the two names, because it lives on in the settings after
    // this function returns.
    settings->isReservedName = [message, page](std::string_view name) {
        if (kovax::IsReservedBoxName(name)) return true;
        const std::string lower = kovax::ToLower(name);
        // MailToFiles passes no page, and an empty page name matches nothing, so only the message
        // name and the box's reserved names are refused.
        return lower == message || (!page.empty() && lower == page);
    };
    return settings;
}

}  // namespace

extern "C" void MailMessage_MailToHtml(const char* messagePath, const char* pagePath,
                                       const char* attachmentDir, const char* headFormat) {
    GuardExport([&] {
        MailMessage message(ArgumentText(messagePath));
        // Part files go into attachmentDir under names that can be neither the message's nor the
        // page's, because the page links to them.
        message.ParseBody(0, -1, PartFileSettings(ArgumentText(attachmentDir), ArgumentText(messagePath),
                                                  ArgumentText(pagePath)));
        message.WriteHtmlPage(ArgumentText(pagePath), ArgumentText(headFormat));
    });
}

extern "C" void MailMessage_MailToText(const char* messagePath, const char* textPath) {
    GuardExport([&] {
        MailMessage message(ArgumentText(messagePath));
        // The text export writes no part files, so it parses with the settings currently in force.
        message.ParseBody(0, -1);
        message.WriteTextFile(ArgumentText(textPath));
    });
}

extern "C" void MailMessage_MailToFiles(const char* messagePath, const char* attachmentDir,
                                        char* listBuffer, int32_t listSize) {
    // The list lives outside the guarded work, so if that work ends without assigning it, the list
    // stays empty and CopyList still fills the buffer with zeros.
    std::string list;
    GuardExport([&] {
        MailMessage message(ArgumentText(messagePath));
        message.ParseBody(0, -1, PartFileSettings(ArgumentText(attachmentDir), ArgumentText(messagePath)));
        list = message.FilesList();
    });
    CopyList(list, listBuffer, listSize);
}

extern "C" char* MailMessage_AttachmentList(const char* messagePath, char* listBuffer, int32_t listSize) {
    std::string list;
    GuardExport([&] {
        MailMessage message(ArgumentText(messagePath));
        message.ParseBody(0, -1);
        list = message.AttachmentNames();
    });
    CopyList(list, listBuffer, listSize);
    // Returns the caller's own buffer, which is null when the caller passed null.
    return listBuffer;
}

extern "C" int32_t MySum(int32_t a, int32_t b, int32_t c) {
    // The sum is taken in unsigned arithmetic, which wraps modulo 2^32: 2147483647 + 1 + 0 comes
    // back as -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) + static_cast<uint32_t>(c));
}
