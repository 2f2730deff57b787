#pragma once
// A search query (syntax in mailindex/search.h) made the terms the index asks:
// an FTS5 MATCH expression written only from the query's own tokens, each in
// quotes, joined by operators of this parser's choosing, and the filters that
// are no text (box, dates, attachments), which go to bound parameters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::mailindex {

// Columns of the full-text table, in their order.
inline constexpr const char* kSubjectColumn = "subject";
inline constexpr const char* kSenderColumn = "sender";
inline constexpr const char* kRecipientsColumn = "recipients";
inline constexpr const char* kBodyColumn = "body";
inline constexpr const char* kAttachmentsColumn = "attachments";
inline constexpr int kSubjectColumnIndex = 0;
inline constexpr int kBodyColumnIndex = 3;
// Bytes of a query read; the rest is ignored.
inline constexpr size_t kMaxQueryBytes = 64 * 1024;

struct ParsedQuery {
    std::string match;               // empty when the query has no text to match
    std::vector<std::string> boxes;  // a message of any of them; empty: every box
    std::optional<int64_t> after;    // date at or after (UTC seconds)
    std::optional<int64_t> before;   // date before
    bool hasAttachment = false;
    // No term at all: the query finds nothing.
    bool MeansNothing() const { return match.empty() && boxes.empty() && !after && !before && !hasAttachment; }
};

// Days of `zoneMinutes` (east of UTC) are the dates of after: and before:.
ParsedQuery ParseSearchQuery(std::string_view query, int32_t zoneMinutes);

}  // namespace kovax::mailindex
