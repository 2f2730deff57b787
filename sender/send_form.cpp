#include "sender/send_form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/file_descriptor.h"

namespace kovax::sender {
namespace {

uint32_t Word(const unsigned char* header, size_t at) {
    return uint32_t{header[at]} | uint32_t{header[at + 1]} << 8 | uint32_t{header[at + 2]} << 16 |
           uint32_t{header[at + 3]} << 24;
}

void PutWord(std::string& header, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) header[at + i] = char(value >> (8 * i));
}

struct Bounds {
    uint64_t fileSize;
    uint64_t read = 0;  // bytes taken by the fields so far (fields may overlap)
};

// The text of `length` bytes at `offset`, up to its first NUL. A field that
// runs past the end of the file fails before anything is allocated for it.
bool ReadField(int fd, Bounds& bounds, const unsigned char* header, size_t at, std::string& text) {
    const uint32_t offset = Word(header, at);
    const uint32_t length = Word(header, at + 4);
    if (uint64_t{offset} + length > bounds.fileSize) return false;
    bounds.read += length;
    if (bounds.read > kMaxSendFormSize) return false;
    text.assign(length, '\0');
    if (length > 0 && ::pread(fd, text.data(), length, off_t{offset}) != ssize_t(length)) return false;
    text.resize(std::strlen(text.c_str()));
    return true;
}

}  // namespace

std::optional<SendForm> ReadSendForm(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    char raw[kSendFormHeaderSize];
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > kMaxSendFormSize)
        return std::nullopt;
    Bounds size{uint64_t(info.st_size)};
    if (ReadFull(fd.Get(), raw, sizeof raw) != ssize_t(sizeof raw)) return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(raw);

    SendForm form;
    std::string reserved;
    form.deleteAttachment = Word(header, 0) != 0;
    form.port = uint16_t(header[12] | header[13] << 8);
    if (!ReadField(fd.Get(), size, header, 4, form.server) || !ReadField(fd.Get(), size, header, 16, reserved) ||
        !ReadField(fd.Get(), size, header, 28, form.to) || !ReadField(fd.Get(), size, header, 36, form.cc))
        return std::nullopt;
    if (Word(header, 80) >= kMinAttachmentLength && !ReadField(fd.Get(), size, header, 76, form.attachment))
        return std::nullopt;
    if (!ReadField(fd.Get(), size, header, 44, form.senderName) ||
        !ReadField(fd.Get(), size, header, 52, form.senderAddress) ||
        !ReadField(fd.Get(), size, header, 60, form.subject) || !ReadField(fd.Get(), size, header, 68, form.body) ||
        !ReadField(fd.Get(), size, header, 84, form.userDirectory))
        return std::nullopt;

    if (const size_t comma = form.senderAddress.find(','); comma != std::string::npos)
        form.senderAddress.resize(comma);
    std::erase(form.body, '\r');
    return form;
}

bool AttachmentBesideForm(const std::string& attachment, const std::string& formPath) {
    const size_t slash = formPath.rfind('/');
    const std::string formDir = slash == std::string::npos ? "." : slash == 0 ? "/" : formPath.substr(0, slash);
    char dir[PATH_MAX];
    char file[PATH_MAX];
    struct stat info {};
    if (!::realpath(formDir.c_str(), dir) || !::realpath(attachment.c_str(), file) || ::stat(file, &info) != 0 ||
        !S_ISREG(info.st_mode))
        return false;
    const std::string_view inside(file);
    const std::string_view base(dir);
    if (base == "/") return true;
    return inside.size() > base.size() + 1 && inside.substr(0, base.size()) == base && inside[base.size()] == '/';
}

std::string BuildSendForm(const SendForm& form) {
    std::string bytes(kSendFormHeaderSize, '\0');
    const auto field = [&](size_t at, const std::string& text) {
        PutWord(bytes, at, uint32_t(bytes.size()));
        PutWord(bytes, at + 4, uint32_t(text.size()));
        bytes += text;
    };
    PutWord(bytes, 0, form.deleteAttachment ? 1 : 0);
    field(4, form.server);
    bytes[12] = char(form.port & 0xFF);
    bytes[13] = char(form.port >> 8);
    field(16, "");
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
