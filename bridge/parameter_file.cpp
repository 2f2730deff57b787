#include "bridge/parameter_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "companions/velmasto/shift_jis_string.h"
#include "platform/text_writer.h"

namespace kovax::bridge {

namespace {

constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();

void PutLe32(char* p, uint64_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(value >> (8 * i));
}

uint32_t GetLe32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The stored name length stops at the first byte 1-8 as well as at the NUL;
// readers of the file rely on that count.
uint64_t StoredNameLength(const std::string& name) { return StoredName(name).size() + 1; }

std::string_view Bytes(const char* data, size_t size) { return std::string_view(data, size); }

}  // namespace

std::string_view StoredName(std::string_view name) {
    size_t length = 0;
    while (length < name.size() && static_cast<unsigned char>(name[length]) > 8) ++length;
    return name.substr(0, length);
}

bool WriteParameterFile(std::vector<Parameter>& parameters, const std::string& path) {
    return WriteParameterFile(parameters, ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

bool WriteParameterFile(std::vector<Parameter>& parameters, int fd) {
    TextWriter writer;
    if (fd < 0) return false;
    writer.Adopt(fd);
    // Values are converted first, so the table can be written ahead of the data.
    std::string table(parameters.size() * kParamEntrySize, '\0');
    uint64_t offset = table.size();
    for (size_t i = 0; i < parameters.size(); ++i) {
        Parameter& parameter = parameters[i];
        if (!velmasto::ToShiftJis(parameter.value)) return false;
        char* entry = table.data() + i * kParamEntrySize;
        const uint64_t nameOffset = offset;
        offset += parameter.name.size() + 1;
        const uint64_t valueOffset = offset;
        offset += parameter.value.size() + 1;
        if (offset > kMaxOffset) return false;
        PutLe32(entry, nameOffset);
        PutLe32(entry + 4, StoredNameLength(parameter.name));
        PutLe32(entry + 8, valueOffset);
        PutLe32(entry + 12, parameter.value.size());
    }
    writer.WriteRaw(table);
    static constexpr char kNul = '\0';
    for (const Parameter& parameter : parameters) {
        writer.WriteRaw(parameter.name);
        writer.WriteRaw(Bytes(&kNul, 1));
        writer.WriteRaw(parameter.value);
        writer.WriteRaw(Bytes(&kNul, 1));
    }
    return writer.Close();
}

namespace {
// Parameter files up to this size are read whole when opened.
constexpr uint64_t kWholeFileLimit = 64 * 1024;
}  // namespace

ParameterWindow::~ParameterWindow() { Close(); }

bool ParameterWindow::Open(const std::string& path, uint32_t count) {
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    fileSize_ = ::fstat(fd_, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
    count_ = count;
    if (fileSize_ <= kWholeFileLimit) {
        std::string whole(size_t(fileSize_), '\0');
        if (ReadBytes(0, uint32_t(fileSize_), whole.data())) whole_ = std::move(whole);
    }
    Load(0);
    return true;
}

void ParameterWindow::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    slots_.clear();
    whole_.clear();
    allNames_.reset();
    count_ = 0;
    start_ = 0;
}

bool ParameterWindow::ReadBytes(uint64_t offset, uint32_t length, char* out) const {
    // The file's own counts decide nothing beyond its end.
    if (offset > fileSize_ || length > fileSize_ - offset) return false;
    if (!whole_.empty()) {
        std::memcpy(out, whole_.data() + offset, length);
        return true;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, out + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool ParameterWindow::ReadText(uint64_t offset, uint32_t length, std::string& out) const {
    if (offset > fileSize_ || length > fileSize_ - offset) return false;
    out.resize(length);
    if (!ReadBytes(offset, length, out.data())) return false;
    out.resize(::strnlen(out.data(), out.size()));
    return true;
}

void ParameterWindow::Load(uint32_t start) {
    slots_.clear();
    if (count_ <= kWindowSlots) {
        start = 0;
    } else if (start > count_ - kWindowSlots) {
        start = count_ - kWindowSlots;
    }
    start_ = start;
    const uint32_t end = start + std::min(count_, kWindowSlots);
    for (uint32_t index = start; index < end; ++index) {
        char entry[kParamEntrySize];
        if (!ReadBytes(uint64_t{index} * kParamEntrySize, kParamEntrySize, entry)) return;
        const auto* fields = reinterpret_cast<const unsigned char*>(entry);
        Slot slot;
        if (!ReadText(GetLe32(fields), GetLe32(fields + 4), slot.name) ||
            !ReadText(GetLe32(fields + 8), GetLe32(fields + 12), slot.value)) {
            return;
        }
        slots_.push_back(std::move(slot));
    }
}

const ParameterWindow::Slot* ParameterWindow::Find(std::string_view name) const {
    for (const Slot& slot : slots_) {
        if (slot.name == name) return &slot;
    }
    return nullptr;
}

std::string ParameterWindow::Get(std::string_view name) {
    if (fd_ < 0) return {};
    if (const Slot* slot = Find(name)) return slot->value;
    if (allNames_ && !allNames_->contains(std::string(name))) return {};
    std::optional<std::unordered_set<std::string>> seen;
    if (!allNames_) seen.emplace();
    const auto remember = [&] {
        if (seen) {
            for (const Slot& slot : slots_) seen->insert(slot.name);
        }
    };
    remember();
    for (uint32_t next = start_ != 0 ? 0 : kWindowSlots; next < count_; next += kWindowSlots) {
        Load(next);
        remember();
        if (const Slot* slot = Find(name)) return slot->value;
    }
    if (seen) allNames_ = std::move(seen);
    return {};
}

}  // namespace kovax::bridge
