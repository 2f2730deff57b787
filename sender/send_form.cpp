/*
 * Reads and writes the send form: a header of little-endian offset and length words, each pointing
 * at a text anywhere in the file. ReadSendForm checks the file, reads each field through
 * ReadField, which is bounded by the file's size and a running total, and then parses the
 * additions in the reserved text. BuildSendForm lays the texts out one after another behind the
 * header and puts the additions into the reserved text. Word and PutWord give both sides the same
 * byte order.
 */
#include "sender/send_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/file_descriptor.h"

namespace kovax::sender {
namespace {

// Least significant byte first: bytes 01 02 00 00 give 0x0201.
uint32_t Word(const unsigned char* header, size_t at) {
    return uint32_t{header[at]} | uint32_t{header[at + 1]} << 8 | uint32_t{header[at + 2]} << 16 |
           uint32_t{header[at + 3]} << 24;
}

void PutWord(std::string& header, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) header[at + i] = char(value >> (8 * i));
}

// Shared by all ReadField calls of one form, so their total can be capped.
struct Bounds {
    uint64_t fileSize;
    uint64_t read = 0;  // bytes taken by the fields so far (fields may overlap)
};

// The text of `length` bytes at `offset`, up to its first NUL. A field that
// runs past the end of the file fails before anything is allocated for it.
bool ReadField(int fd, Bounds& bounds, const unsigned char* header, size_t at, std::string& text) {
    const uint32_t offset = Word(header, at);
    const uint32_t length = Word(header, at + 4);
    // The sum is taken in 64 bits, so an offset and a length near 4 GiB each cannot wrap past the
    // check.
    if (uint64_t{offset} + length > bounds.fileSize) return false;
    bounds.read += length;
    // Overlapping fields count once each, so a small file whose fields all point at the same bytes
    // still cannot make the reader allocate more than kMaxSendFormSize in all.
    if (bounds.read > kMaxSendFormSize) return false;
    text.assign(length, '\0');
    if (length > 0 && ::pread(fd, text.data(), length, off_t{offset}) != ssize_t(length)) return false;
    // Text after an embedded NUL is dropped.
    text.resize(std::strlen(text.c_str()));
    return true;
}

constexpr std::string_view kBcc = "Bcc";
constexpr std::string_view kInReplyTo = "In-Reply-To";
constexpr std::string_view kReferences = "References";
constexpr std::string_view kAttach = "Attach";
constexpr std::string_view kForward = "Forward";

// The additions of the reserved text; names not known here are skipped, so a
// later writer's additions do not stop this reader.
void ReadExtension(std::string_view text, SendForm& form) {
    if (text.substr(0, kFormExtensionMark.size()) != kFormExtensionMark) return;
    text.remove_prefix(kFormExtensionMark.size());
    while (!text.empty()) {
        // A last line without LF runs to the end; remove_prefix then empties the view and ends the
        // loop.
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string value(line.substr(colon + 2));
        if (name == kBcc) form.bcc = value;
        else if (name == kInReplyTo) form.inReplyTo = value;
        else if (name == kReferences) form.references = value;
        else if (name == kAttach && !value.empty()) form.attachments.push_back(value);
        else if (name == kForward) form.forward = value;
    }
}

std::string ExtensionLine(std::string_view name, std::string_view value) {
    std::string line = std::string(name) + ": " + std::string(value) + "\n";
    // Only the value is touched: the range starts after "name: " and stops before the final LF, so
    // "a\r\nb" becomes "a  b".
    std::replace_if(line.begin() + long(name.size()) + 2, line.end() - 1, [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return line;
}

std::string BuildExtension(const SendForm& form) {
    std::string text;
    if (!form.bcc.empty()) text += ExtensionLine(kBcc, form.bcc);
    if (!form.inReplyTo.empty()) text += ExtensionLine(kInReplyTo, form.inReplyTo);
    if (!form.references.empty()) text += ExtensionLine(kReferences, form.references);
    for (const std::string& path : form.attachments) text += ExtensionLine(kAttach, path);
    if (!form.forward.empty()) text += ExtensionLine(kForward, form.forward);
    // With no addition set there is no mark, so the reserved text stays empty, as in an old form.
    return text.empty() ? text : std::string(kFormExtensionMark) + text;
}

}  // namespace

// The header's attachment comes first, then the Attach lines in their order, then the forwarded
// message.
std::vector<std::string> SendForm::Files() const {
    std::vector<std::string> files;
    if (!attachment.empty()) files.push_back(attachment);
    files.insert(files.end(), attachments.begin(), attachments.end());
    if (!forward.empty()) files.push_back(forward);
    return files;
}

std::optional<SendForm> ReadSendForm(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    char raw[kSendFormHeaderSize];
    struct stat info {};
    // Checked before any field is read: anything but a regular file, or an oversized one, is
    // refused.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > kMaxSendFormSize)
        return std::nullopt;
    Bounds size{uint64_t(info.st_size)};
    if (ReadFull(fd.Get(), raw, sizeof raw) != ssize_t(sizeof raw)) return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(raw);

    SendForm form;
    std::string reserved;
    form.deleteAttachment = Word(header, 0) != 0;
    // The port is two bytes, little-endian, at offset 12.
    form.port = uint16_t(header[12] | header[13] << 8);
    if (!ReadField(fd.Get(), size, header, 4, form.server) || !ReadField(fd.Get(), size, header, 16, reserved) ||
        !ReadField(fd.Get(), size, header, 28, form.to) || !ReadField(fd.Get(), size, header, 36, form.cc))
        return std::nullopt;
    // The attachment field is read only when its length word (offset 80) is 4 or more; a shorter
    // one leaves attachment empty, without being read or counted toward the total.
    if (Word(header, 80) >= kMinAttachmentLength && !ReadField(fd.Get(), size, header, 76, form.attachment))
        return std::nullopt;
    if (!ReadField(fd.Get(), size, header, 44, form.senderName) ||
        !ReadField(fd.Get(), size, header, 52, form.senderAddress) ||
        !ReadField(fd.Get(), size, header, 60, form.subject) || !ReadField(fd.Get(), size, header, 68, form.body) ||
        !ReadField(fd.Get(), size, header, 84, form.userDirectory))
        return std::nullopt;

    ReadExtension(reserved, form);
    // Only the first entry of a comma-separated list is kept: "a@x,b@y" becomes "a@x".
    if (const size_t comma = form.senderAddress.find(','); comma != std::string::npos)
        form.senderAddress.resize(comma);
    std::erase(form.body, '\r');
    return form;
}

bool AttachmentBesideForm(const std::string& attachment, const std::string& formPath) {
    const size_t slash = formPath.rfind('/');
    // Derives the form's directory: "form" gives ".", "/form" gives "/", and "/a/b/form" gives
    // "/a/b".
    const std::string formDir = slash == std::string::npos ? "." : slash == 0 ? "/" : formPath.substr(0, slash);
    char dir[PATH_MAX];
    char file[PATH_MAX];
    struct stat info {};
    if (!::realpath(formDir.c_str(), dir) || !::realpath(attachment.c_str(), file) || ::stat(file, &info) != 0 ||
        !S_ISREG(info.st_mode))
        return false;
    const std::string_view inside(file);
    const std::string_view base(dir);
    // Every absolute path lies under the root, and the resolved file was already checked to be a
    // regular file.
    if (base == "/") return true;
    // The byte after the prefix must be '/', so /a/bc/x is not taken as inside /a/b, and the
    // directory itself never counts.
    return inside.size() > base.size() + 1 && inside.substr(0, base.size()) == base && inside[base.size()] == '/';
}

std::string BuildSendForm(const SendForm& form) {
    std::string bytes(kSendFormHeaderSize, '\0');
    // Each field's offset is the size at the time of the call, so the texts follow the header back
    // to back in the order of these calls.
    const auto field = [&](size_t at, const std::string& text) {
        PutWord(bytes, at, uint32_t(bytes.size()));
        PutWord(bytes, at + 4, uint32_t(text.size()));
        bytes += text;
    };
    PutWord(bytes, 0, form.deleteAttachment ? 1 : 0);
    field(4, form.server);
    bytes[12] = char(form.port & 0xFF);
    bytes[13] = char(form.port >> 8);
    field(16, BuildExtension(form));
    field(28, form.to);
    field(36, form.cc);
    field(44, form.senderName);
    field(52, form.senderAddress);
    field(60, form.subject);
    field(68, form.body);
    field(76, form.attachment);
    field(84, form.userDirectory);
    return bytes;
}

}  // namespace kovax::sender
