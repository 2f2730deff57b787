/*
 * Keeps each entry's side record as a file in the book's side directory, named like the entry
 * file, in a length-prefixed key format. FormatSideRecord and ParseSideRecord convert between
 * SideRecord and that text. ReadSideRecord and WriteSideRecord add the file access, and an empty
 * record is stored by removing its file. Parsing stops at the first malformed header, so a damaged
 * tail loses only the values after it.
 */
#include "extensions/addressbook/side_record.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "common/user_tree.h"
#include "extensions/addressbook/entry_store.h"
#include "extensions/addressbook/text_encoding.h"
#include "platform/replacing_file.h"

namespace kovax::addressbook {

namespace {

std::string SidePath(const std::string& dir, std::string_view name) {
    return JoinPath(JoinPath(dir, kSideDirectory), EntryFileName(name));
}

// The length prefix lets a value hold line feeds: a note "a\nb" becomes "NOTE 3\na\nb\n".
void PutValue(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
}

std::string Cut(std::string_view text, size_t limit) { return std::string(text.substr(0, SjisCutLength(text, limit))); }

}  // namespace

// An empty reading or note is left out, so an empty record formats to empty text. Every address is
// written, even an empty one.
std::string FormatSideRecord(const SideRecord& record) {
    std::string out;
    if (!record.reading.empty()) PutValue(out, "READING", record.reading);
    for (const std::string& email : record.otherEmails) PutValue(out, "EMAIL", email);
    if (!record.note.empty()) PutValue(out, "NOTE", record.note);
    return out;
}

SideRecord ParseSideRecord(std::string_view text) {
    SideRecord record;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        const std::string_view head = text.substr(0, end);
        const size_t space = head.find(' ');
        if (space == std::string_view::npos) break;
        size_t length = 0;
        // Reads the digits right after the first space; what follows them on the line is not
        // looked at. The length must fit within the bytes after the header line.
        const auto [ptr, ec] = std::from_chars(head.data() + space + 1, head.data() + head.size(), length);
        if (ec != std::errc() || length > text.size() - end - 1) break;
        const std::string_view key = head.substr(0, space);
        const std::string_view value = text.substr(end + 1, length);
        // A later READING or NOTE replaces an earlier one, and addresses past kMaxOtherEmails are
        // dropped.
        if (key == "READING") record.reading = Cut(value, kMaxReadingBytes);
        else if (key == "EMAIL" && record.otherEmails.size() < kMaxOtherEmails) record.otherEmails.emplace_back(value);
        else if (key == "NOTE") record.note = Cut(value, kMaxNoteBytes);
        // Skips the header, the value and the byte after the value without checking that byte. The
        // min keeps a last value that lacks its line end from running past the text. Example:
        // "NOTE 2\nab\n" has end 6 and length 2, and removes 6 + 1 + 2 + 1 = 10 bytes.
        text.remove_prefix(std::min(text.size(), end + 1 + length + 1));
    }
    return record;
}

SideRecord ReadSideRecord(const std::string& dir, std::string_view name) {
    if (dir.empty()) return {};
    std::ifstream in(SidePath(dir, name), std::ios::binary);
    if (!in) return {};
    // A record is small; only its first 64 KB are ever read.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    // A failed tellg gives -1, clamped to 0, so the record reads as empty. The gcount resize trims
    // the text to what was actually read.
    std::string text(size_t(std::clamp<std::streamoff>(size, 0, 64 * 1024)), '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return ParseSideRecord(text);
}

bool WriteSideRecord(const std::string& dir, std::string_view name, const SideRecord& record) {
    if (dir.empty()) return false;
    if (record.Empty()) {
        DeleteSideRecord(dir, name);
        return true;
    }
    const std::string sideDir = JoinPath(dir, kSideDirectory);
    // The side directory is made on first use; one already there is fine.
    if (::mkdir(sideDir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    ReplacingFile file;
    if (!file.Open(SidePath(dir, name))) return false;
    file.Writer().WriteRaw(FormatSideRecord(record));
    return file.Commit();
}

void DeleteSideRecord(const std::string& dir, std::string_view name) {
    // The unlink result is ignored, so a missing record is no error.
    if (!dir.empty()) ::unlink(SidePath(dir, name).c_str());
}

}  // namespace kovax::addressbook
