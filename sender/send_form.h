#pragma once
// The send form: the one input of a sending run. A 92-byte header of 23
// little-endian words giving the absolute offset and length of each text, then
// the texts anywhere in the file (no terminator; Japanese text is Shift-JIS).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::sender {

inline constexpr size_t kSendFormHeaderSize = 92;
// A larger form is no send form, and its fields together take no more than
// this: each is read only when the file really holds it.
inline constexpr uint64_t kMaxSendFormSize = 64u * 1024 * 1024;
// An attachment field this short names no attachment.
inline constexpr size_t kMinAttachmentLength = 4;

// The additions a form of this system carries in the header's reserved text
// (offset 16), which older readers read and ignore: this first line, then one
// "Name: value" line each. A form whose reserved text does not start with it
// is an old one and sends exactly as before.
inline constexpr std::string_view kFormExtensionMark = "KOVAX-FORM 1\n";

struct SendForm {
    bool deleteAttachment = false;
    std::string server;
    uint16_t port = 0;
    std::string to;
    std::string cc;
    std::string senderName;     // as typed; composition quotes or encodes it
    std::string senderAddress;  // up to its first comma
    std::string subject;
    std::string body;           // CR bytes removed: every line ends in LF
    std::string attachment;     // path; empty when none (see AttachmentBesideForm)
    std::string userDirectory;

    // From the reserved text (kFormExtensionMark); empty in an old form.
    std::string bcc;         // "Bcc:": envelope recipients; only the sender's copy shows them
    std::string inReplyTo;   // "In-Reply-To:": message ids in angle brackets
    std::string references;  // "References:"
    std::vector<std::string> attachments;  // "Attach:" (repeated): paths after `attachment`
    std::string forward;     // "Forward:": a message attached as message/rfc822, bytes unchanged

    // Every file the form names to attach: `attachment`, `attachments`, `forward`.
    std::vector<std::string> Files() const;
};

// Reads the form at `path`. Nothing when the file cannot be opened, its header
// is short, or any field runs past the end of the file. Each text ends at its
// first NUL byte.
std::optional<SendForm> ReadSendForm(const std::string& path);

// Whether `attachment` is a file inside the directory that holds the form at
// `formPath` (or below it), after every link is resolved. The program reads
// and deletes no attachment elsewhere: a form names a file, but only its
// writer's own directory is the writer's to give.
bool AttachmentBesideForm(const std::string& attachment, const std::string& formPath);

// The bytes of a form holding `form`'s texts as they stand (the reader's
// quoting, cutting and CR removal are not applied here). The additions go into
// the reserved text only when one is set, so a form without them is written
// as an old one; a line break in one of them becomes a blank.
std::string BuildSendForm(const SendForm& form);

}  // namespace kovax::sender
