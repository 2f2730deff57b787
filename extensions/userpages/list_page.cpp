/*
 * Turns LIST and BOXES requests into Shift-JIS pages. ReadListQuery, ReadListSettings and
 * ParseListSettings bring request parameters and the user's settings file into bounded values. The
 * rendering functions fill a RowTemplate's head, row and foot. PageValues builds one map of
 * page-wide fields, and RenderListPage copies it for each row and adds that row's fields, so a row
 * part can use both. AppendFilled and AppendField call each other to substitute {{NAME}} fields
 * and to keep or drop {{?NAME}} and {{!NAME}} sections, filling a kept section's body the same
 * way.
 */
#include "extensions/userpages/list_page.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <limits>

#include "boxops/box_ops.h"
#include "common/config.h"
#include "common/user_tree.h"
#include "companions/sjis/sjis_convert.h"
#include "platform/ascii_text.h"
#include "platform/html_text.h"
#include "platform/replacing_file.h"

namespace kovax::userpages {

namespace {

// "今日" in Shift-JIS.
constexpr std::string_view kToday = "\x8d\xa1\x93\xfa";

// The years a date is shown for; outside them the calendar arithmetic has no
// meaning for a mail.
constexpr int64_t kEarliestShown = -62135596800;  // 0001-01-01
constexpr int64_t kLatestShown = 253402300799;    // 9999-12-31 23:59:59

// How many numbered pages the pager shows on each side of the current one.
constexpr uint64_t kPagerReach = 3;

using Values = std::map<std::string, std::string, std::less<>>;

// An empty text is refused, so an absent or empty parameter never counts as the number 0.
bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as a count, saturating: a page number beyond any box still means
// "past the end", not some smaller page it wrapped to.
uint64_t SaturatingNumber(std::string_view digits) {
    uint64_t value = 0;
    for (const char c : digits) {
        const uint64_t digit = uint64_t(c - '0');
        // Tests whether value * 10 + digit would pass the maximum before computing it; with twenty
        // nines the twentieth digit fails the test and the maximum is returned.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

// Names read best from A to Z, while dates and sizes start from the newest or largest.
bool DefaultAscending(ListSort sort) { return sort == ListSort::kFrom || sort == ListSort::kSubject; }

std::string Number(uint64_t n) { return std::to_string(n); }

std::string Flag(bool on) { return on ? "1" : "0"; }

std::string LinkPart(std::string_view text) { return UrlAttributeText(text); }

// The separators are written as &amp; because the URL lands in an HTML attribute; user and box go
// through LinkPart, but type is put in as given, so only fixed command words belong there.
std::string BoxUrl(std::string_view type, std::string_view user, std::string_view box) {
    return "/x/user?TYPE=" + std::string(type) + "&amp;USER=" + LinkPart(user) + "&amp;BOX=" + LinkPart(box);
}

// Each numbered link keeps the view's sort, order and threads and changes only the page.
std::string Pager(const ListView& view) {
    return PagerLinks(view.query.page, view.pageCount, [&](uint64_t page) {
        ListQuery query = view.query;
        query.page = page;
        return ListUrl(view.user, view.boxName, query);
    });
}

// A box's name (for links and for the page), which of the two named boxes it is,
// and its counts.
void SetBoxValues(Values& v, const std::string& boxName, std::string_view displayName, uint64_t total,
                  uint64_t unread) {
    SetBoxNameValues(v, boxName, displayName);
    v["TOTAL"] = Number(total);
    v["UNREADCOUNT"] = Number(unread);
}

// The values the whole list page knows, also inside each row.
Values PageValues(const ListView& view) {
    const ListQuery& q = view.query;
    Values v;
    v["USER"] = LinkPart(view.user);
    SetBoxValues(v, view.boxName, view.displayName, view.total, view.unread);
    std::string options;
    for (const auto& [dir, name] : view.moveTargets) {
        // The directory name goes into the value attribute HTML-escaped; the option's label is the
        // display name, or the directory name when it has none, converted as mail text.
        options += "<option value=\"" + HtmlText(dir) + "\">" + MailTextForPage(name.empty() ? dir : name) + "</option>";
    }
    v["MOVE_OPTIONS"] = options;
    // Empty rather than "0" when nothing failed, so a plain {{FAILED}} prints nothing.
    v["FAILED"] = view.failed ? Number(view.failed) : std::string();
    v["NONE_CHECKED"] = Flag(view.noneChecked);
    v["EMPTY"] = Flag(view.total == 0);
    v["PAGE"] = Number(q.page);
    v["PAGES"] = Number(view.pageCount);
    v["SORT"] = std::string(SortWord(q.sort));
    v["ORDER"] = std::string(OrderWord(q.ascending));
    v["THREADS"] = Flag(q.threads);
    v["PAGESIZE"] = Number(uint64_t(view.pageSize));
    // A negative day count is shown as 0.
    v["TRASHDAYS"] = Number(uint64_t(std::max(view.trashDays, 0)));
    v["TIMEZONE"] = UtcOffsetText(view.utcOffsetMinutes);
    v["ASC"] = Flag(q.ascending);
    v["PREV"] = Flag(q.page > 1);
    v["NEXT"] = Flag(q.page < view.pageCount);
    v["PAGER"] = Pager(view);
    v["SUMMARY_URL"] = BoxUrl("SUMMARY", view.user, view.boxName);
    v["URL_SELF"] = ListUrl(view.user, view.boxName, q);
    auto at = [&](uint64_t page) {
        ListQuery moved = q;
        moved.page = page;
        return ListUrl(view.user, view.boxName, moved);
    };
    v["URL_FIRST"] = at(1);
    v["URL_LAST"] = at(view.pageCount);
    // URL_PREV stays on page 1 at the first page and URL_NEXT on the last page at the last. On
    // page 5 of 5, URL_NEXT is page 5, so neither link leaves the range.
    v["URL_PREV"] = at(q.page > 1 ? q.page - 1 : 1);
    v["URL_NEXT"] = at(std::min(q.page + 1, view.pageCount));
    // A heading sorts by its column; asked again, it turns the order round.
    const std::pair<ListSort, const char*> columns[] = {
        {ListSort::kDate, "DATE"}, {ListSort::kFrom, "FROM"}, {ListSort::kSubject, "SUBJECT"}, {ListSort::kSize, "SIZE"}};
    for (const auto& [sort, name] : columns) {
        ListQuery sorted = q;
        // A new sort starts again from page 1. Sorted by date descending, the DATE heading links
        // to date ascending and FROM to from ascending, its default.
        sorted.page = 1;
        sorted.sort = sort;
        sorted.ascending = sort == q.sort ? !q.ascending : DefaultAscending(sort);
        v[std::string("URL_SORT_") + name] = ListUrl(view.user, view.boxName, sorted);
        v[std::string("BY_") + name] = Flag(sort == q.sort);
    }
    ListQuery threaded = q;
    // Switching threads on or off also returns to page 1, since the rows' order changes.
    threaded.page = 1;
    threaded.threads = !q.threads;
    v["URL_THREADS"] = ListUrl(view.user, view.boxName, threaded);
    return v;
}

// Declared ahead because a kept section's body is filled by AppendFilled, which in turn calls
// AppendField.
void AppendFilled(std::string_view text, const Values& values, std::string& out);

// Appends `text` from `at` on; a "{{" there opens a field or a section.
size_t AppendField(std::string_view text, size_t at, const Values& values, std::string& out) {
    const size_t close = text.find("}}", at + 2);
    // With no "}}" after it, the "{{" is copied as text and scanning resumes right after it.
    if (close == std::string_view::npos) {
        out += text.substr(at, 2);
        return at + 2;
    }
    std::string_view name = text.substr(at + 2, close - at - 2);
    const bool section = !name.empty() && (name[0] == '?' || name[0] == '!');
    const bool wanted = section && name[0] == '?';
    if (section) name.remove_prefix(1);
    const bool isName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    // A name is made only of uppercase letters, digits and underscores; "{{ x }}" fails, so its
    // "{{" is copied and the rest is scanned as ordinary text.
    if (!isName) {
        out += text.substr(at, 2);
        return at + 2;
    }
    const auto it = values.find(name);
    // An unknown name gives an empty value: it prints nothing and counts as unset for a section.
    const std::string_view value = it == values.end() ? std::string_view() : std::string_view(it->second);
    if (!section) {
        out += value;
        return close + 2;
    }
    const std::string end = "{{/" + std::string(name) + "}}";
    // The first matching closing tag ends the section, so sections of the same name cannot nest.
    const size_t endAt = text.find(end, close + 2);
    // Without its closing tag, the opening tag is copied as written and the body that follows is
    // scanned as ordinary text, so it always shows.
    if (endAt == std::string_view::npos) {
        out += text.substr(at, close + 2 - at);
        return close + 2;
    }
    // A value counts as set unless it is empty or "0"; "?" keeps the body when set, "!" keeps it
    // when unset.
    const bool set = !value.empty() && value != "0";
    if (set == wanted) AppendFilled(text.substr(close + 2, endAt - close - 2), values, out);
    return endAt + end.size();
}

// Text between fields is copied unchanged; whatever follows the last field is appended after the
// loop.
void AppendFilled(std::string_view text, const Values& values, std::string& out) {
    size_t from = 0;
    while (from < text.size()) {
        const size_t at = text.find("{{", from);
        if (at == std::string_view::npos) break;
        out += text.substr(from, at - from);
        from = AppendField(text, at, values, out);
    }
    if (from < text.size()) out += text.substr(from);
}

// The line `marker` in `text` from `from` on: where it starts and where the
// line after it does.
bool FindMarkerLine(std::string_view text, std::string_view marker, size_t from, size_t& start, size_t& next) {
    // A marker counts only when it fills its whole line: at the start of the text or after "\n",
    // and followed by the end, "\n" or "\r\n". An indented "  <!--row-->" is passed over. `next`
    // is where the following line starts, so the marker line belongs to neither part.
    for (size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        size_t end = at + marker.size();
        if (end < text.size() && text[end] == '\r') ++end;
        if (end < text.size() && text[end] != '\n') continue;
        start = at;
        next = end < text.size() ? end + 1 : end;
        return true;
    }
    return false;
}

}  // namespace

// A PAGE that is not all digits stays 1, "0" becomes 1, and a huge number saturates until the
// caller clamps it. An unknown SORT keeps date. An ORDER other than asc or desc takes the sort's
// default. THREADS is on only for "1".
ListQuery ReadListQuery(const std::function<std::string(std::string_view)>& param) {
    ListQuery query;
    const std::string page = param("PAGE");
    if (AllDigits(page)) query.page = std::max<uint64_t>(SaturatingNumber(page), 1);
    const std::string sort = param("SORT");
    if (EqualsIgnoreCase(sort, "from")) query.sort = ListSort::kFrom;
    if (EqualsIgnoreCase(sort, "subject")) query.sort = ListSort::kSubject;
    if (EqualsIgnoreCase(sort, "size")) query.sort = ListSort::kSize;
    const std::string order = param("ORDER");
    query.ascending = EqualsIgnoreCase(order, "asc")    ? true
                      : EqualsIgnoreCase(order, "desc") ? false
                                                        : DefaultAscending(query.sort);
    query.threads = param("THREADS") == "1";
    return query;
}

std::string_view SortWord(ListSort sort) {
    switch (sort) {
        case ListSort::kDate: return "date";
        case ListSort::kFrom: return "from";
        case ListSort::kSubject: return "subject";
        case ListSort::kSize: return "size";
    }
    // Reached only for a value outside the enum's four cases.
    return "date";
}

std::string_view OrderWord(bool ascending) { return ascending ? "asc" : "desc"; }

// Traces: "-0330" has four digits without a colon, so it splits into "03" and "30", giving -210.
// "+9" is hours only, giving 540. "+930" is three digits and fails as hours longer than two.
// "+14:00" passes, while "+14:01" is over the limit. `minutes` is written only on success.
bool ParseUtcOffset(std::string_view text, int& minutes) {
    if (EqualsIgnoreCase(text, "UTC") || EqualsIgnoreCase(text, "GMT") || text == "Z") {
        minutes = 0;
        return true;
    }
    if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return false;
    const int sign = text[0] == '-' ? -1 : 1;
    std::string_view rest = text.substr(1);
    std::string_view hours = rest, mins;
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
        hours = rest.substr(0, colon);
        mins = rest.substr(colon + 1);
        if (mins.size() != 2) return false;
    } else if (rest.size() == 4) {
        hours = rest.substr(0, 2);
        mins = rest.substr(2);
    }
    if (!AllDigits(hours) || hours.size() > 2 || (!mins.empty() && !AllDigits(mins))) return false;
    const int h = int(SaturatingNumber(hours));
    const int m = mins.empty() ? 0 : int(SaturatingNumber(mins));
    if (m >= 60 || h * 60 + m > 14 * 60) return false;
    minutes = sign * (h * 60 + m);
    return true;
}

namespace {

bool ParsePageSize(std::string_view text, int& size) {
    // The length bound keeps the number small enough for the int cast before the range check;
    // "0050" reads as 50.
    if (!AllDigits(text) || text.size() > 4) return false;
    const int n = int(SaturatingNumber(text));
    if (n < kMinPageSize || n > kMaxPageSize) return false;
    size = n;
    return true;
}

}  // namespace

// Each value is parsed on its own; one that fails leaves its field's default, since the parse
// functions write only on success.
ListSettings ReadListSettings(const std::string& userDir) {
    ListSettings settings;
    const std::string path = JoinPath(userDir, kListSettingsFile);
    ParsePageSize(ReadIniValue(path, "LIST", "PAGESIZE"), settings.pageSize);
    ParseUtcOffset(ReadIniValue(path, "LIST", "TIMEZONE"), settings.utcOffsetMinutes);
    settings.trashDays = boxops::ReadTrashDays(userDir);
    return settings;
}

std::string UtcOffsetText(int minutes) {
    char text[16];
    const int size = minutes < 0 ? -minutes : minutes;
    // The sign comes from `minutes` and the digits from its magnitude: -210 gives "-03:30" and 0
    // gives "+00:00".
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', size / 60, size % 60);
    return text;
}

bool ParseListSettings(std::string_view pageSize, std::string_view timeZone, std::string_view trashDays,
                       ListSettings& out) {
    // Works on a copy, so `out` changes only when all three values pass.
    ListSettings parsed = out;
    if (!ParsePageSize(pageSize, parsed.pageSize) || !ParseUtcOffset(timeZone, parsed.utcOffsetMinutes)) return false;
    if (!trashDays.empty()) {
        // The length bound keeps the number small before it is checked against
        // boxops::kMaxTrashDays.
        if (!AllDigits(trashDays) || trashDays.size() > 5) return false;
        const uint64_t days = SaturatingNumber(trashDays);
        if (days > uint64_t(boxops::kMaxTrashDays)) return false;
        parsed.trashDays = int(days);
    }
    out = parsed;
    return true;
}

bool WriteListSettings(const std::string& userDir, const ListSettings& settings) {
    ReplacingFile file;
    // The settings are written through a ReplacingFile opened with mode 0600, then committed.
    if (!file.Open(JoinPath(userDir, kListSettingsFile), 0600)) return false;
    // One file for both sections, so a change of one never loses the other.
    file.Writer().WriteRaw("[LIST]\r\nPAGESIZE=" + Number(uint64_t(settings.pageSize)) + "\r\nTIMEZONE=" +
                           UtcOffsetText(settings.utcOffsetMinutes) + "\r\n[TRASH]\r\nEMPTYDAYS=" +
                           Number(uint64_t(std::clamp(settings.trashDays, 0, boxops::kMaxTrashDays))) + "\r\n");
    return file.Commit(true);
}

// Traces: 101 rows at 50 per page give 100 / 50 + 1 = 3 pages, 100 rows give 2, and 0 rows give 1.
// A page size below 1 is treated as 1.
uint64_t PageCount(uint64_t total, int pageSize) {
    const uint64_t size = uint64_t(std::max(pageSize, 1));
    return total == 0 ? 1 : (total - 1) / size + 1;
}

// A page count of 0 is treated as 1, so the result is never 0.
uint64_t ClampPage(uint64_t wanted, uint64_t pageCount) { return std::clamp<uint64_t>(wanted, 1, std::max<uint64_t>(pageCount, 1)); }

// Both times are clamped into the shown years and shifted by the offset before being floored to
// days, so "today" is the user's local day. At +09:00, 15:30 UTC is 00:30 of the next local day.
std::string JapaneseDate(int64_t utcSeconds, int64_t nowUtc, int utcOffsetMinutes) {
    using namespace std::chrono;
    const int64_t offset = int64_t(utcOffsetMinutes) * 60;
    auto local = [&](int64_t utc) { return sys_seconds(seconds(std::clamp(utc, kEarliestShown, kLatestShown) + offset)); };
    const sys_seconds when = local(utcSeconds);
    const sys_days day = floor<days>(when);
    const sys_days today = floor<days>(local(nowUtc));
    const year_month_day date(day);
    char text[32];
    if (day == today) {
        const hh_mm_ss clock(when - day);
        std::snprintf(text, sizeof text, " %02d:%02d", int(clock.hours().count()), int(clock.minutes().count()));
        return std::string(kToday) + text;
    }
    if (date.year() == year_month_day(today).year()) {
        // A date in the current year shows month and day without zero padding; other years get a
        // four-part year with padded month and day.
        std::snprintf(text, sizeof text, "%u/%u", unsigned(date.month()), unsigned(date.day()));
    } else {
        std::snprintf(text, sizeof text, "%d/%02u/%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
    }
    return text;
}

std::string ShortSize(uint64_t bytes) {
    constexpr uint64_t kKilo = 1024;
    constexpr uint64_t kMega = 1024 * 1024;
    if (bytes < kKilo) return Number(bytes) + " B";
    // Kilobytes round up: 1025 bytes give 2 KB. Megabytes round to the nearest tenth: 2,500,000
    // bytes give 25,524,288 / 1,048,576 = 24 tenths, shown as "2.4 MB".
    if (bytes < kMega) return Number((bytes + kKilo - 1) / kKilo) + " KB";
    const uint64_t tenths = (bytes * 10 + kMega / 2) / kMega;
    return Number(tenths / 10) + "." + Number(tenths % 10) + " MB";
}

std::string MailTextForPage(std::string_view utf8) {
    // Escaped first: the references the conversion writes must stay references.
    std::string out;
    sjis::AppendFromUtf8(HtmlText(utf8), out, sjis::Missing::kReference);
    return out;
}

// The closing marker is searched only after the opening one's line. Head and foot leave out the
// marker lines, and `out` is untouched when either marker is missing.
bool SplitRowTemplate(std::string_view text, RowTemplate& out) {
    size_t openStart = 0, rowStart = 0, closeStart = 0, footStart = 0;
    if (!FindMarkerLine(text, "<!--row-->", 0, openStart, rowStart)) return false;
    if (!FindMarkerLine(text, "<!--/row-->", rowStart, closeStart, footStart)) return false;
    out.head = std::string(text.substr(0, openStart));
    out.row = std::string(text.substr(rowStart, closeStart - rowStart));
    out.foot = std::string(text.substr(footStart));
    return true;
}

std::string FillFields(std::string_view text, const Values& values) {
    std::string out;
    out.reserve(text.size() + 256);
    AppendFilled(text, values, out);
    return out;
}

// `current` must not exceed `last`, since `last - current` is unsigned. For page 10 of 20 the
// result is "1 ... 7 8 9 10 11 12 13 ... 20", with the current page in <strong> rather than a
// link.
std::string PagerLinks(uint64_t current, uint64_t last, const std::function<std::string(uint64_t)>& url) {
    std::string out;
    auto link = [&](uint64_t page) {
        if (!out.empty()) out += ' ';
        if (page == current) {
            out += "<strong>" + Number(page) + "</strong>";
            return;
        }
        out += "<a href=\"" + url(page) + "\">" + Number(page) + "</a>";
    };
    // Page 4 gives `from` 1, not 1 followed by "..." and 1 again; page 5 gives `from` 2, which
    // joins link 1 without dots.
    const uint64_t from = current > kPagerReach + 1 ? current - kPagerReach : 1;
    const uint64_t to = last - current > kPagerReach ? current + kPagerReach : last;
    if (from > 1) {
        link(1);
        if (from > 2) out += " ...";
    }
    for (uint64_t page = from; page <= to; ++page) link(page);
    if (to < last) {
        if (to + 1 < last) out += " ...";
        link(last);
    }
    return out;
}

void SetBoxNameValues(Values& v, const std::string& boxName, std::string_view displayName) {
    v["BOX"] = LinkPart(boxName);
    v["BOXNAME"] = HtmlText(boxName);
    v["DISPLAYNAME"] = MailTextForPage(displayName.empty() ? std::string_view(boxName) : displayName);
    // IN and OUT ignore case; OTHER is read back from them. TRASH is set apart from them, so the
    // trash box is both OTHER and TRASH.
    v["IN"] = Flag(EqualsIgnoreCase(boxName, "in"));
    v["OUT"] = Flag(EqualsIgnoreCase(boxName, "out"));
    v["OTHER"] = Flag(v["IN"] == "0" && v["OUT"] == "0");
    v["TRASH"] = Flag(EqualsIgnoreCase(boxName, "trash"));
}

void AddRowValues(std::string_view user, std::string_view box, const ListRow& row, int64_t nowUtc,
                  int utcOffsetMinutes, Values& v) {
    v["URL"] = BoxUrl("MESSAGE", user, box) + "&amp;FILE=" + LinkPart(row.pageName);
    v["FILE"] = HtmlText(row.pageName);
    v["STORED"] = HtmlText(row.storedName);
    // FROM falls back to the address when the sender has no name.
    v["FROM"] = MailTextForPage(row.fromName.empty() ? row.fromAddress : row.fromName);
    v["ADDRESS"] = MailTextForPage(row.fromAddress);
    v["SUBJECT"] = MailTextForPage(row.subject);
    v["DATE"] = JapaneseDate(row.dateUtc, nowUtc, utcOffsetMinutes);
    v["SIZE"] = ShortSize(row.size);
    // Depth is kept within 0..kMaxShownDepth, and a negative attachment count shows as 0.
    v["DEPTH"] = Number(uint64_t(std::clamp(row.depth, 0, kMaxShownDepth)));
    v["ATTACH"] = Number(uint64_t(std::max(row.attachments, 0)));
    v["UNREAD"] = Flag(!row.seen);
    v["FLAGGED"] = Flag(row.flagged);
    v["ANSWERED"] = Flag(row.answered);
    v["FORWARDED"] = Flag(row.forwarded);
    v["STATE"] = std::string(row.seen ? "read" : "unread") + (row.flagged ? " flagged" : "");
}

// Moves the strings out of `row`, leaving them moved-from; a negative size becomes 0.
ListRow RowOf(mailindex::MessageRow&& row) {
    ListRow out;
    out.pageName = std::move(row.page);
    out.storedName = std::move(row.file);
    out.fromName = std::move(row.fromName);
    out.fromAddress = std::move(row.fromAddress);
    out.subject = std::move(row.subject);
    out.dateUtc = row.date;
    out.size = uint64_t(std::max<int64_t>(row.size, 0));
    out.attachments = row.attachments;
    out.depth = row.depth;
    out.seen = row.seen;
    out.flagged = row.flagged;
    out.answered = row.answered;
    out.forwarded = row.forwarded;
    return out;
}

// Always writes all four parameters in the words ReadListQuery accepts, so following a link reads
// back the same query.
std::string ListUrl(std::string_view user, std::string_view box, const ListQuery& query) {
    return BoxUrl("LIST", user, box) + "&amp;PAGE=" + Number(query.page) + "&amp;SORT=" +
           std::string(SortWord(query.sort)) + "&amp;ORDER=" + std::string(OrderWord(query.ascending)) +
           "&amp;THREADS=" + Flag(query.threads);
}

// Each row gets its own copy of the page values, so a row field overrides a page field of the same
// name only within that row.
std::string RenderListPage(const RowTemplate& page, const ListView& view) {
    const Values values = PageValues(view);
    std::string out = FillFields(page.head, values);
    for (const ListRow& row : view.rows) {
        Values rowValues = values;
        AddRowValues(view.user, view.boxName, row, view.nowUtc, view.utcOffsetMinutes, rowValues);
        AppendFilled(page.row, rowValues, out);
    }
    AppendFilled(page.foot, values, out);
    return out;
}

// Head and foot see only USER and BOXCOUNT. Each row adds its box's fields and a URL to the box's
// first page with the default query.
std::string RenderBoxesPage(const RowTemplate& page, std::string_view user, const std::vector<BoxEntry>& boxes) {
    Values values;
    values["USER"] = LinkPart(user);
    values["BOXCOUNT"] = Number(boxes.size());
    std::string out = FillFields(page.head, values);
    for (const BoxEntry& box : boxes) {
        Values v = values;
        SetBoxValues(v, box.name, box.displayName, box.total, box.unread);
        v["URL"] = ListUrl(user, box.name, ListQuery{});
        v["SUMMARY_URL"] = BoxUrl("SUMMARY", user, box.name);
        AppendFilled(page.row, v, out);
    }
    AppendFilled(page.foot, values, out);
    return out;
}

}  // namespace kovax::userpages
