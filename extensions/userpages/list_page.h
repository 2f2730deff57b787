#pragma once
// A box as a list of rows in pages (LIST) and the boxes with their counts
// (BOXES): the request's parameters read into sound values, and the pages
// filled from the user's templates. Pages are Shift-JIS; every text that came
// from mail is escaped before it reaches a page.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailindex/mail_index.h"

namespace kovax::userpages {

enum class ListSort { kDate, kFrom, kSubject, kSize };

// Bounds of the per-user page size.
inline constexpr int kDefaultPageSize = 50;
inline constexpr int kMinPageSize = 10;
inline constexpr int kMaxPageSize = 200;
// Japan's offset from UTC, the time zone of a user who has set none.
inline constexpr int kDefaultUtcOffsetMinutes = 9 * 60;
// Thread depth beyond which replies are no longer indented further.
inline constexpr int kMaxShownDepth = 12;

// What a LIST request asks for. Parameters that make no sense become the
// defaults: the first page, newest first, no threads.
struct ListQuery {
    // PAGE as given, 1-based; past the end is clamped once the count is known.
    uint64_t page = 1;
    ListSort sort = ListSort::kDate;
    bool ascending = false;
    bool threads = false;
};

// Reads PAGE, SORT, ORDER and THREADS through `param`.
ListQuery ReadListQuery(const std::function<std::string(std::string_view)>& param);

// The words the query is written back with in links ("date", "asc", ...).
std::string_view SortWord(ListSort sort);
std::string_view OrderWord(bool ascending);

// The user's list settings: the rows per page, the time zone the dates are
// shown in, as an offset from UTC, and after how many days the trash empties
// itself of what was deleted (0: never).
struct ListSettings {
    int pageSize = kDefaultPageSize;
    int utcOffsetMinutes = kDefaultUtcOffsetMinutes;
    int trashDays = 0;
};

// The file in the user directory that holds them: section [LIST], keys
// PAGESIZE (kMinPageSize..kMaxPageSize) and TIMEZONE ("+09:00", "-0330",
// "UTC"), and section [TRASH], key EMPTYDAYS (0..boxops::kMaxTrashDays). Its
// dot keeps it out of the user's total and apart from box names.
inline constexpr const char* kListSettingsFile = "list.ini";

// The settings of the user directory `userDir`; a missing file or a value out
// of bounds gives the default of that value.
ListSettings ReadListSettings(const std::string& userDir);

// An offset such as "+09:00", "-0330", "+9" or "UTC" in minutes; false when the
// text is none of these or beyond 14 hours.
bool ParseUtcOffset(std::string_view text, int& minutes);

// Minutes as "+09:00".
std::string UtcOffsetText(int minutes);

// Reads PAGESIZE, TIMEZONE and TRASHDAYS as a form sends them into `out`;
// false, and `out` unchanged, when the first two are missing or any is out of
// bounds. An empty TRASHDAYS (a form from before the setting) keeps
// `out.trashDays`.
bool ParseListSettings(std::string_view pageSize, std::string_view timeZone, std::string_view trashDays,
                       ListSettings& out);

// Replaces the settings file of `userDir` as a whole. False when it could not
// be written; the old file then stays.
bool WriteListSettings(const std::string& userDir, const ListSettings& settings);

// The number of pages `total` rows take (at least 1) and `wanted` moved inside them.
uint64_t PageCount(uint64_t total, int pageSize);
uint64_t ClampPage(uint64_t wanted, uint64_t pageCount);

// A date as people write it in Japan, in the zone `utcOffsetMinutes` from UTC:
// "今日 14:05" for the day of `nowUtc`, "12/11" for another day of its year,
// "2025/12/11" otherwise. Shift-JIS.
std::string JapaneseDate(int64_t utcSeconds, int64_t nowUtc, int utcOffsetMinutes);

// A size as "512 B", "13 KB" (rounded up) or "2.4 MB".
std::string ShortSize(uint64_t bytes);

// UTF-8 text from mail as Shift-JIS page text: escaped, and each character
// Shift-JIS lacks as a numeric character reference.
std::string MailTextForPage(std::string_view utf8);

// One row of a list, as the index holds it. Names and subject are UTF-8 (the
// page shows characters Shift-JIS lacks as references); the page name is the
// file name as it is on disk.
struct ListRow {
    std::string pageName;  // the message page in its box (the MESSAGE command's FILE)
    std::string storedName;  // the stored message (".eml"), as the box commands take it
    std::string fromName;
    std::string fromAddress;
    std::string subject;
    int64_t dateUtc = 0;
    uint64_t size = 0;
    int attachments = 0;
    int depth = 0;  // within its thread, when listed by threads
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool forwarded = false;
};

// A row of the index as a list shows it.
ListRow RowOf(mailindex::MessageRow&& row);

// One page of a box as the LIST page shows it.
struct ListView {
    std::string user;     // the USER of the links
    std::string boxName;  // the box's directory name
    std::string displayName;  // the box's name to show (UTF-8); the directory name when empty
    ListQuery query;      // with the page clamped
    uint64_t pageCount = 1;
    uint64_t total = 0;
    uint64_t unread = 0;
    std::vector<ListRow> rows;
    int utcOffsetMinutes = kDefaultUtcOffsetMinutes;
    int pageSize = kDefaultPageSize;
    int trashDays = 0;
    int64_t nowUtc = 0;
    // The boxes the checked rows can be moved to (not this one), in order.
    std::vector<std::pair<std::string, std::string>> moveTargets;  // directory name, display name (UTF-8)
    uint64_t failed = 0;   // rows the last change could not be made to
    bool noneChecked = false;  // the last change came with no row checked
};

// One box of the BOXES page.
struct BoxEntry {
    std::string name;  // the directory name
    uint64_t total = 0;
    uint64_t unread = 0;
    std::string displayName;  // UTF-8; the directory name when empty
};

// A template of a page made of rows: what comes before the row part, the row
// part, and what comes after it. The row part sits between a line
// "<!--row-->" and a line "<!--/row-->".
struct RowTemplate {
    std::string head;
    std::string row;
    std::string foot;
};

// False when `text` has no row part.
bool SplitRowTemplate(std::string_view text, RowTemplate& out);

// `text` with its fields filled: "{{NAME}}" becomes the value of NAME (empty
// when there is none); "{{?NAME}}...{{/NAME}}" is kept when NAME's value is
// neither empty nor "0" and "{{!NAME}}...{{/NAME}}" when it is. Values are
// put in as they are; what a value brings is never read as a field.
using FieldValues = std::map<std::string, std::string, std::less<>>;
std::string FillFields(std::string_view text, const FieldValues& values);

// The numbered links to the pages around `current` of `last` (with the first
// and the last), `url` giving the address of a page (HTML-escaped).
std::string PagerLinks(uint64_t current, uint64_t last, const std::function<std::string(uint64_t)>& url);

// The fields naming a box: BOX (for links), BOXNAME, DISPLAYNAME (the name
// shown: `displayName`, else the directory name), IN, OUT or OTHER, and TRASH.
void SetBoxNameValues(FieldValues& values, const std::string& boxName, std::string_view displayName = {});

// The fields of one row of messages in `box`: its link to the message page
// (URL), FILE, FROM, ADDRESS, SUBJECT, DATE in the zone `utcOffsetMinutes`,
// SIZE, DEPTH, ATTACH, UNREAD, the marks and STATE. Mail text escaped.
void AddRowValues(std::string_view user, std::string_view box, const ListRow& row, int64_t nowUtc,
                  int utcOffsetMinutes, FieldValues& values);

// The URL of a LIST page of the view's box (HTML-escaped, for an attribute).
std::string ListUrl(std::string_view user, std::string_view box, const ListQuery& query);

// The LIST page and the BOXES page.
std::string RenderListPage(const RowTemplate& page, const ListView& view);
std::string RenderBoxesPage(const RowTemplate& page, std::string_view user, const std::vector<BoxEntry>& boxes);

}  // namespace kovax::userpages
