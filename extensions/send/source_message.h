#pragma once
// The stored message a reply, a forward or a draft starts from, named by the
// BOX and FILE a message page knows, and the attachments it holds, numbered as
// the compose page offers them (KEEP).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailmanager/engine/mail_message.h"

namespace kovax::send {

// The box drafts are kept in.
inline constexpr std::string_view kDraftBox = "draft";

struct SourceMessage {
    std::string boxName;  // the box directory's name as it is on disk
    std::string fileName;  // the stored message's name (".eml") as it is on disk
    std::string path;
    std::unique_ptr<engine::MailMessage> message;  // header read, body parsed
    std::string problem;  // why there is none (Shift-JIS, for the page); empty when found
};

// A problem text for the page: `utf8` in Shift-JIS, a character it lacks as "?".
std::string ProblemText(std::string_view utf8);

// The stored message `file` (its ".eml" name or its page's ".htm" name, any
// ASCII case) of the user's box `box`. Only a box directory of `userDir` and a
// stored message the box build made a page for are ever found: a name with a
// dot in front, a slash, a backslash, a colon or a control character, the
// address book, or anything else is a problem, never a path.
SourceMessage OpenSourceMessage(const std::string& userDir, std::string_view box, std::string_view file);

struct SourceAttachment {
    int number = 0;     // 1-based
    std::string name;   // Shift-JIS; the sender's name, else one made from the part
    uint64_t size = 0;  // decoded bytes
    // The part, valid while the message lives (and `nested`, when it lies in
    // a message nested in it, which this keeps open).
    const engine::MimePart* part = nullptr;
    std::shared_ptr<const engine::MailMessage> nested;
};

// The attachments and inline images of `message` (body parsed) in the order
// of MailMessage_AttachmentList, which numbers KEEP: a nested message's own
// attachments come before the nested message itself.
std::vector<SourceAttachment> SourceAttachments(const engine::MailMessage& message);

}  // namespace kovax::send
