#pragma once
// The files of the fetch records (the POP3 ids records and the IMAP UID
// records): where they live, how one is read without trusting what may have
// been planted in its place, and how one is written.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure_record.h"

namespace kovax::pop3 {

// The directory of the records, in the directory above the box.
inline constexpr std::string_view kRecordDirectory = ".fennick";

// Where the records of the box `boxDir` live.
std::string RecordDirectoryFor(const std::string& boxDir);

// Every byte as two lower-case hex digits.
std::string HexBytes(std::string_view bytes);
// FNV-1a: record file names only have to tell accounts apart (each record
// names its account in full), and checksums only have to catch a cut or
// damaged file; what keeps planted records out is where the records live.
uint64_t RecordHash(std::string_view bytes);
// Sixteen lower-case hex digits.
std::string Hex64(uint64_t value);

// A record's text: its magic line, its account line, its entries one a line,
// and last "end <entries> <RecordHash of all before it>".
std::string RecordHead(std::string_view magic, std::string_view account);
void AppendRecordEnd(std::string& text, size_t entries);
// The lines between the head and the last line of `text`; false when the head
// is not `magic` and `account`.
bool RecordLines(std::string_view text, std::string_view magic, std::string_view account,
                 std::vector<std::string_view>& lines);
// Whether the last line of `text` (one RecordLines accepts) holds `entries`
// and the hash of the rest.
bool RecordEndMatches(std::string_view text, size_t entries);

enum class FileState { kMissing, kRead, kRefused, kFailed };

// Reads `path` when it is a regular file of this process's user of at most
// `maxBytes`, reached without a symbolic link in its last step (and, with
// `singleLink`, not linked from elsewhere, and, with `mode` not 0, with exactly
// these permissions). `why` says what was wrong otherwise.
FileState ReadOwnFile(const std::string& path, bool singleLink, mode_t mode, off_t maxBytes, std::string& text,
                      std::string& why);

enum class RecordRead {
    kMissing,   // no record yet
    kRead,      // `text` holds it
    kUnusable,  // the directory or the file is not ours: noted, counts as none
    kFailed,    // cannot be read at all: noted
};

// Reads the record `path` in `directory`, as written by WriteRecord.
RecordRead ReadRecord(const std::string& directory, const std::string& path, off_t maxBytes, std::string& text,
                      FailureRecord& failures);

// Writes `text` durably as `path` (0600) under a temporary name renamed into
// place, making `directory` (0700) when missing. False, noted, when it cannot.
bool WriteRecord(const std::string& directory, const std::string& path, const std::string& text,
                 FailureRecord& failures);

}  // namespace kovax::pop3
