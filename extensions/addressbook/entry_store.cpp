/*
 * Keeps each address book entry as one fixed-size binary file, named after the hex form of the
 * entry's name, with fields at the offsets kEntryFields gives. Set cuts text to the field size
 * minus one on a Shift_JIS character boundary and zero-fills the rest, and Get reads up to that
 * same limit. Writes and deletions both end by recomputing the book's counter from the directory's
 * file sizes, and a deletion also removes the entry's side record.
 */
#include "extensions/addressbook/entry_store.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/counter_file.h"
#include "common/user_tree.h"
#include "extensions/addressbook/side_record.h"
#include "platform/directory.h"
#include "platform/replacing_file.h"
#include "platform/shift_jis.h"

namespace kovax::addressbook {

namespace {

// The longest prefix of `text` within `limit` bytes that ends between characters.
size_t CutLength(std::string_view text, size_t limit) {
    size_t end = 0;
    while (end < text.size()) {
        // A Shift_JIS lead byte with a byte after it is a two-byte character; a lead byte in the
        // last position counts as one. With limit 5 and "ab" followed by two double-byte
        // characters, the widths 1, 1, 2 reach 4, and the next 2 would make 6, so 4 bytes are
        // kept.
        const size_t width =
            IsShiftJisLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size() ? 2 : 1;
        if (end + width > limit) break;
        end += width;
    }
    return end;
}

}  // namespace

const FieldLayout& LayoutOf(EntryField field) {
    // Every EntryField needs a row in kEntryFields, since the find result is dereferenced without
    // an end check.
    return *std::find_if(kEntryFields.begin(), kEntryFields.end(),
                         [field](const FieldLayout& layout) { return layout.field == field; });
}

std::string AddressEntry::Get(EntryField field) const {
    const FieldLayout& layout = LayoutOf(field);
    const auto* begin = reinterpret_cast<const char*>(bytes_.data() + layout.offset);
    // A field written elsewhere may lack its NUL; the last byte is never text.
    return std::string(begin, ::strnlen(begin, layout.size - 1));
}

void AddressEntry::Set(EntryField field, std::string_view text) {
    const FieldLayout& layout = LayoutOf(field);
    unsigned char* begin = bytes_.data() + layout.offset;
    // Zero-filling the whole field first clears longer old text and leaves the NUL that Get relies
    // on.
    std::memset(begin, 0, layout.size);
    // Text after an embedded NUL is dropped, since Get would stop there anyway.
    text = text.substr(0, text.find('\0'));
    std::memcpy(begin, text.data(), CutLength(text, layout.size - 1));
}

std::string EntryFileName(std::string_view name) { return HexName(name) + ".dat"; }

bool StoreEntryFile(const std::string& dir, std::string_view name, const AddressEntry& entry) {
    if (dir.empty()) return false;
    ReplacingFile file;
    if (!file.Open(JoinPath(dir, EntryFileName(name)))) return false;
    const auto& bytes = entry.Bytes();
    file.Writer().WriteRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The result is Commit's, so a failed open or commit both give false.
    return file.Commit();
}

bool WriteEntry(const std::string& dir, std::string_view name, const AddressEntry& entry) {
    // The counter is recomputed only after a successful store.
    if (!StoreEntryFile(dir, name, entry)) return false;
    RecomputeBookCounter(dir);
    return true;
}

bool EntryExists(const std::string& dir, std::string_view name) {
    struct stat st {};
    // Only a regular file counts; a directory with the entry's file name does not.
    return !dir.empty() && ::stat(JoinPath(dir, EntryFileName(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> EntryNames(const std::string& dir) {
    std::vector<DirEntry> files;
    std::vector<std::string> names;
    if (dir.empty() || !ListDirectory(dir, "*.dat", files, /*ignoreCase=*/true, /*withSizes=*/false)) return names;
    for (const DirEntry& file : files) {
        if (file.isDirectory) continue;
        if (auto name = EntryNameOf(file.name)) names.push_back(std::move(*name));
    }
    return names;
}

AddressEntry ReadEntry(const std::string& dir, std::string_view name) {
    if (dir.empty()) return {};
    return ReadEntryFile(JoinPath(dir, EntryFileName(name)));
}

AddressEntry ReadEntryFile(const std::string& path) {
    AddressEntry entry;
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an all-zero entry, and a short file leaves its tail zero.
    if (!in) return entry;
    auto& bytes = entry.Bytes();
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // A read error discards everything read and returns an all-zero entry.
    if (in.bad()) return AddressEntry();
    return entry;
}

void DeleteEntry(const std::string& dir, std::string_view name) {
    if (dir.empty()) return;
    ::unlink(JoinPath(dir, EntryFileName(name)).c_str());
    // The side record goes with its entry, so a later entry of that name starts clean.
    DeleteSideRecord(dir, name);
    // The unlink's result is not checked, so the side record and the counter are updated even when
    // no file was removed.
    RecomputeBookCounter(dir);
}

std::optional<uint32_t> RecomputeBookCounter(const std::string& dir) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    std::vector<DirEntry> entries;
    // An empty directory name, or a failed listing, gives nullopt and leaves the counter file
    // unchanged.
    if (dir.empty() || !ListDirectory(dir, "*", entries)) return std::nullopt;
    // The previous counter file is summed with the entries, and 4 more stand for
    // the one written now (284 after a first entry into an empty book).
    uint64_t total = 4;
    for (const DirEntry& entry : entries) {
        // Dot files, directories and entries without a known size are left out of the sum.
        if (entry.isDirectory || entry.name.starts_with('.') || entry.size < 0) continue;
        // The sum is kept at the 32-bit maximum so the cast below cannot wrap.
        total = std::min(kMax, total + uint64_t(entry.size));
    }
    const auto count = static_cast<uint32_t>(total);
    if (!WriteCounter(dir, count)) return std::nullopt;
    return count;
}

}  // namespace kovax::addressbook
