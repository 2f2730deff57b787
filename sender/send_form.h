#pragma once
// The send form: the one input of a sending run. A 92-byte header of 23
// little-endian words giving the absolute offset and length of each text, then
// the texts anywhere in the file (no terminator; Japanese text is Shift-JIS).
#include <cstdint>
#include <optional>
#include <string>

namespace kovax::sender {

inline constexpr size_t kSendFormHeaderSize = 92;
// A larger form is no send form, and its fields together take no more than
// this: each is read only when the file really holds it.
inline constexpr uint64_t kMaxSendFormSize = 64u * 1024 * 1024;
// An attachment field this short names no attachment.
inline constexpr size_t kMinAttachmentLength = 4;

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
// quoting, cutting and CR removal are not applied here).
std::string BuildSendForm(const SendForm& form);

}  // namespace kovax::sender
