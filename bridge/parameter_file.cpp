#include "bridge/parameter_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "companions/velmasto/japanese_encoding.h"
#include "companions/velmasto/shift_jis_string.h"
#include "platform/directory.h"
#include "platform/file_descriptor.h"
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

// Values longer than this that are UTF-8 are converted piece by piece, so the
// conversion never holds a second copy of a long value.
constexpr size_t kConvertPiece = 1 << 20;

// The Shift-JIS conversion of a value, in place. A long UTF-8 value (with no
// NUL, where the conversion stops, and no ESC, which could make a piece read
// as ISO-2022-JP) is converted in pieces cut between characters: each piece
// reads as UTF-8 or ASCII, so the result is the whole value's.
bool ConvertValue(std::string& value) {
    if (value.size() <= kConvertPiece || value.find_first_of(std::string_view("\0\x1b", 2)) != std::string::npos ||
        velmasto::DetectJapaneseEncoding(value) != velmasto::JapaneseEncoding::kUtf8) {
        return velmasto::ToShiftJis(value);
    }
    size_t in = 0;
    size_t out = 0;
    std::string piece;
    while (in < value.size()) {
        size_t end = std::min(value.size(), in + kConvertPiece);
        while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) ++end;
        piece.assign(value, in, end - in);
        if (!velmasto::ToShiftJis(piece)) return false;
        // Never longer than its input: it fits where the input was.
        std::memcpy(value.data() + out, piece.data(), piece.size());
        out += piece.size();
        in = end;
    }
    value.resize(out);
    return true;
}

}  // namespace

std::string_view StoredName(std::string_view name) {
    size_t length = 0;
    while (length < name.size() && static_cast<unsigned char>(name[length]) > 8) ++length;
    return name.substr(0, length);
}

ParameterFileWriter::ParameterFileWriter(std::string spillDirectory) : spillDirectory_(std::move(spillDirectory)) {}

ParameterFileWriter::~ParameterFileWriter() {
    if (spill_ >= 0) ::close(spill_);
}

void ParameterFileWriter::Put(std::string_view bytes) {
    if (failed_) return;
    if (data_.size() + bytes.size() < kSpillBytes) {
        data_.append(bytes);
        return;
    }
    if (spill_ < 0) {
        // Unnamed: nothing is left behind, whatever happens to the request.
        spill_ = ::open(spillDirectory_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
        if (spill_ < 0) {
            std::string path = spillDirectory_ + "/VZspill.XXXXXX";
            spill_ = ::mkostemp(path.data(), O_CLOEXEC);
            if (spill_ >= 0) ::unlink(path.c_str());
        }
    }
    // A large value goes out as it is, never copied into the buffer first.
    if (spill_ < 0 || !WriteFull(spill_, data_.data(), data_.size()) ||
        !WriteFull(spill_, bytes.data(), bytes.size())) {
        failed_ = true;
    }
    data_.clear();
}

bool ParameterFileWriter::Add(Parameter& parameter) {
    if (failed_) return false;
    if (!ConvertValue(parameter.value)) {
        failed_ = true;
        return false;
    }
    const uint64_t tableEnd = uint64_t(table_.size()) + kParamEntrySize;
    const uint64_t nameOffset = offset_;
    const uint64_t valueOffset = nameOffset + parameter.name.size() + 1;
    const uint64_t end = valueOffset + parameter.value.size() + 1;
    // Offsets count from the file's start, and the table grows in front.
    if (tableEnd * 2 + end > kMaxOffset) {
        failed_ = true;
        return false;
    }
    char entry[kParamEntrySize];
    // Stored relative to the data for now; Finish adds the table's size.
    PutLe32(entry, nameOffset);
    PutLe32(entry + 4, StoredNameLength(parameter.name));
    PutLe32(entry + 8, valueOffset);
    PutLe32(entry + 12, parameter.value.size());
    table_.append(entry, kParamEntrySize);
    static constexpr char kNul = '\0';
    Put(parameter.name);
    Put(Bytes(&kNul, 1));
    Put(parameter.value);
    Put(Bytes(&kNul, 1));
    offset_ = end;
    return !failed_;
}

bool ParameterFileWriter::Finish(int fd) {
    TextWriter writer;
    if (fd < 0) return false;
    writer.Adopt(fd);
    if (failed_) return false;
    const uint64_t tableSize = table_.size();
    for (size_t at = 0; at < table_.size(); at += kParamEntrySize) {
        for (const size_t field : {size_t(0), size_t(8)}) {
            const auto* p = reinterpret_cast<const unsigned char*>(table_.data() + at + field);
            PutLe32(table_.data() + at + field, GetLe32(p) + tableSize);
        }
    }
    writer.WriteRaw(table_);
    if (spill_ >= 0) {
        if (!writer.Flush() || ::lseek(spill_, 0, SEEK_SET) != 0 || !writer.AppendFile(spill_)) return false;
    }
    writer.WriteRaw(data_);
    return writer.Close();
}

bool WriteParameterFile(std::vector<Parameter>& parameters, const std::string& path) {
    return WriteParameterFile(parameters, ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

bool WriteParameterFile(std::vector<Parameter>& parameters, int fd) {
    ParameterFileWriter builder(TempDirectory());
    for (Parameter& parameter : parameters) {
        if (!builder.Add(parameter)) break;
    }
    return builder.Finish(fd);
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
        slot.valueOffset = GetLe32(fields + 8);
        slot.valueLength = GetLe32(fields + 12);
        // The value is read when asked for: a large one the handler never
        // asks for never comes into memory.
        if (!ReadText(GetLe32(fields), GetLe32(fields + 4), slot.name) || slot.valueOffset > fileSize_ ||
            slot.valueLength > fileSize_ - slot.valueOffset) {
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

std::string ParameterWindow::Value(const Slot& slot) const {
    std::string value;
    if (!ReadText(slot.valueOffset, slot.valueLength, value)) return {};
    return value;
}

std::string ParameterWindow::Get(std::string_view name) {
    if (fd_ < 0) return {};
    if (const Slot* slot = Find(name)) return Value(*slot);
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
        if (const Slot* slot = Find(name)) return Value(*slot);
    }
    if (seen) allNames_ = std::move(seen);
    return {};
}

std::vector<std::string> ParameterWindow::GetAll(std::string_view name) {
    std::vector<std::string> values;
    if (fd_ < 0) return values;
    for (uint32_t next = 0; next < count_; next += kWindowSlots) {
        Load(next);
        // The last window may start earlier than asked: skip what was seen.
        for (size_t i = next - start_; i < slots_.size(); ++i) {
            if (slots_[i].name == name) values.push_back(Value(slots_[i]));
        }
    }
    return values;
}

}  // namespace kovax::bridge
