#pragma once
// What the index keeps of one stored message file, read from the file: the
// header fields decoded to UTF-8, the date as UTC seconds and zone, the ids
// threads are made of, size and attachments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailindex/mail_index.h"

namespace kovax::mailindex {

// Ids kept of a References field: the last ones, the nearest ancestors.
inline constexpr size_t kMaxReferences = 20;
// A message id longer than this is no id a mailer made; it is dropped.
inline constexpr size_t kMaxIdBytes = 250;

// What the full-text index keeps of a message besides its row, in UTF-8.
struct MessageText {
    // The text parts as a reader sees them (HTML as its text, nested messages
    // with their header lines), every charset converted; at most
    // kMaxBodyTextBytes of it are kept.
    std::string body;
    std::string attachments;  // the attachment names, one per line
};

// The row of the message file `name` in the open box directory `dirFd`
// (`dirPath` names it in errors). Flags, id and thread are left at their
// defaults; `box` is set. With `text`, its body and attachment names too.
// Nothing when the file cannot be read.
std::optional<MessageRow> ReadMessageFacts(int dirFd, const std::string& dirPath, std::string_view box,
                                           const std::string& name, MessageText* text = nullptr);

// A Date header as UTC seconds and the sender's zone in minutes (RFC 5322
// section 3.3 and its obsolete forms: two- and three-digit years, named and
// military zones). Nothing when it cannot be read.
struct MailDate {
    int64_t utc = 0;
    int32_t zoneMinutes = 0;
};
std::optional<MailDate> ParseMailDate(std::string_view text);

// The ids "<...>" of a header value, without their brackets, in order; ids
// longer than kMaxIdBytes or holding white space are skipped.
std::vector<std::string> MessageIds(std::string_view value);

// Shift-JIS text as the engine decodes headers (characters Shift-JIS lacks as
// "&#x...;" references) made UTF-8, those references turned back into their
// characters, folding and control characters made single spaces.
std::string HeaderTextToUtf8(std::string_view sjis);

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d);

}  // namespace kovax::mailindex
