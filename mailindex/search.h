#pragma once
// Full-text search over every box of a user's message index.
//
// Query syntax (everything a user types is text; nothing is ever an error):
//   word               all words must match (AND); letters and digits form a
//                      word, matched as a whole word after normalisation
//   "a phrase"         the words next to each other, in that order
//   from:WORD          the sender's name or address
//   to:WORD            a To or Cc recipient
//   subject:WORD       the subject
//   from:"佐藤 健"      a field with a phrase
//   box:NAME           only the box with this directory name (in, out, draft,
//                      trash, or a folder's directory name); several box:
//                      terms mean any of them
//   after:YYYY-MM-DD   on or after that day, in SearchOptions::zoneMinutes
//   before:YYYY-MM-DD  before that day (the day itself excluded)
//   has:attachment     messages with attachments
// A prefix the list does not name (x:y) is plain text, as are operators of
// the engine beneath (AND, OR, NOT, NEAR, *, ^, parentheses): a query only
// ever narrows by its own terms. A date that cannot be read is plain text too.
//
// Text is matched after NFKC and case folding (full-width ＡＢＣ finds abc,
// half-width ｶﾀｶﾅ finds カタカナ). Runs of kanji, kana (with the prolonged
// sound mark) and hangul are indexed as overlapping two-character pieces: a
// word of two or more such characters matches where its pieces stand in
// order (会議 finds 定例会議), a single character matches wherever it stands,
// alone or inside a run. Line breaks inside such a run in the mail do not
// split it. At most kMaxSearchTerms terms count; the rest are ignored.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailindex/mail_index.h"

namespace kovax::mailindex {

// Terms of one query beyond this are dropped (a 10,000-word query must not
// cost 10,000 lookups).
inline constexpr size_t kMaxSearchTerms = 32;
// The bytes around each matched stretch of a snippet.
inline constexpr char kMarkStart = '\x02';
inline constexpr char kMarkEnd = '\x03';

struct SearchOptions {
    int page = 1;                     // 1-based; past the last page gives the last page
    int pageSize = kDefaultPageSize;  // clamped to 1..kMaxPageSize
    // A query running longer than this stops, with what it found so far.
    std::chrono::milliseconds timeLimit{2000};
    // The zone after: and before: days are in, minutes east of UTC.
    int32_t zoneMinutes = 9 * 60;
};

struct SearchHit {
    MessageRow row;
    // UTF-8 text of the body (or the subject) around the first match, without
    // control characters but for kMarkStart and kMarkEnd around each match.
    std::string snippet;
};

struct SearchResult {
    std::vector<SearchHit> hits;  // newest first
    int64_t total = 0;            // hits on all pages
    int page = 1;                 // the page these hits are (after clamping)
    int pages = 1;                // at least 1
    bool timedOut = false;        // the time limit ended the query: hits are partial
};

}  // namespace kovax::mailindex
