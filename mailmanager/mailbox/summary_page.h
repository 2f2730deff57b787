#pragma once
// The box summary "summary.htm": one table row per message, each behind a
// comment holding its sort key, between a fixed head and tail.
#include <string>
#include <string_view>
#include <vector>

#include "common/box_store.h"
#include "mailmanager/engine/header_fields.h"

namespace kovax {
class TextWriter;
}

namespace kovax::mailbox {

using kovax::kSummaryFileName;

// The summary columns; the one the rows are ordered by is underlined.
enum class SummaryColumn { kFrom, kDate, kSubject };

// The page file name of a message file name: the text after its last dot
// replaced by "htm", or ".htm" appended when it has none, so a page never takes
// its message's name.
std::string PageFileName(std::string_view messageFileName);

// The row of a message: From name (else address), the Date up to its last ":",
// and the Subject linked to `linkFormat` filled with `pageFileName`. Texts are
// HTML-escaped, line feeds become spaces; ends in "\n".
std::string SummaryRow(const engine::HeaderFields& fields, std::string_view pageFileName,
                       std::string_view linkFormat);

// "<!--" + `key` lower-cased and escaped + " -->" + `row`.
std::string SummaryEntry(std::string_view key, std::string_view row);

// Writes the whole summary: head with `sorted` underlined, the entries as they
// are, tail (no line feed after it). Line feeds go through `writer` as CR LF.
void WriteSummary(TextWriter& writer, SummaryColumn sorted, const std::vector<std::string>& entries,
                  bool reversed = false);

}  // namespace kovax::mailbox
