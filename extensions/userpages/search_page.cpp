/*
 * Builds the SEARCH page. ReadSearchText turns Q into a Shift-JIS form and a UTF-8 form.
 * SearchCommand opens the user's message index and searches with the page asked for and the user's
 * list settings, then copies each hit into a SearchView. RenderSearchPage fills the template's
 * head, rows and foot from that view. A query that is empty or only blanks never opens the index;
 * a missing template, index or failed search gives the failure page instead.
 */
#include "extensions/userpages/search_page.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <fstream>
#include <iterator>

#include "common/user_tree.h"
#include "companions/sjis/sjis_to_utf8.h"
#include "extensions/userpages/response.h"
#include "mailindex/mail_index.h"
#include "mailindex/search.h"
#include "platform/ascii_text.h"
#include "platform/html_text.h"

namespace kovax::userpages {

namespace {

std::string Number(uint64_t n) { return std::to_string(n); }

std::string Flag(bool on) { return on ? "1" : "0"; }

// Every byte but the unreserved ones percent-encoded: the query goes back to
// the bridge exactly as the form sent it, whatever it holds.
std::string QueryPart(std::string_view bytes) {
    // The predicate names the bytes kept as they are; every other byte is percent-encoded, so "a
    // b" becomes "a%20b".
    return PercentEncoded(bytes, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
}

// Reads the whole file as bytes. It is false when the file cannot be opened, when reading fails,
// or when SplitRowTemplate cannot split the text into head, row and foot.
bool ReadRowTemplate(const std::string& path, RowTemplate& page) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && SplitRowTemplate(text, page);
}

}  // namespace

SearchText ReadSearchText(std::string_view param) {
    SearchText text;
    // Each byte of Q maps to exactly one byte, so the Shift-JIS form is as long as Q.
    text.sjis.reserve(param.size());
    // No control byte can be the second byte of a double-byte character.
    for (const char c : param) text.sjis += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
    // The UTF-8 form is made from the already cleaned bytes, so it holds no control characters
    // either.
    text.utf8 = sjis::ShiftJisToUtf8(text.sjis);
    return text;
}

// Copies the text between mark bytes through MailTextForPage and turns the marks themselves into
// tags. With "a", start, "b", end, "c", the result is "a<mark>b</mark>c".
std::string SnippetForPage(std::string_view utf8) {
    std::string out;
    bool open = false;
    size_t from = 0;
    // The loop runs with `from` equal to the size too, so a mark as the very last byte still ends
    // the loop cleanly on an empty piece.
    while (from <= utf8.size()) {
        // Either mark byte ends a piece; any found byte that is not kMarkStart is taken as a
        // closing mark.
        const size_t at = utf8.find_first_of(std::string_view("\x02\x03", 2), from);
        const size_t end = at == std::string_view::npos ? utf8.size() : at;
        out += MailTextForPage(utf8.substr(from, end - from));
        if (at == std::string_view::npos) break;
        // A mark out of turn is dropped, so tags always pair.
        const bool opening = utf8[at] == mailindex::kMarkStart;
        // A second start inside a match, or an end outside one, adds nothing. So start, "a",
        // start, "b", end gives "<mark>ab</mark>".
        if (opening != open) {
            out += opening ? "<mark>" : "</mark>";
            open = opening;
        }
        from = at + 1;
    }
    // A match still open at the end of the snippet is closed here.
    if (open) out += "</mark>";
    return out;
}

// The separators are written as &amp; because the URL goes into an HTML attribute. The query goes
// back as its original Shift-JIS bytes, percent-encoded.
std::string SearchUrl(std::string_view user, std::string_view sjisQuery, uint64_t page) {
    return "/x/user?TYPE=SEARCH&amp;USER=" + UrlAttributeText(user) + "&amp;Q=" + QueryPart(sjisQuery) +
           "&amp;PAGE=" + Number(page);
}

// One set of values serves the head and the foot. Each row gets its own copy, so a row template
// can also use the page's fields.
std::string RenderSearchPage(const RowTemplate& page, const SearchView& view) {
    FieldValues values;
    values["USER"] = UrlAttributeText(view.user);
    values["Q"] = MailTextForPage(view.query.utf8);
    values["ASKED"] = Flag(view.asked);
    // NONE is set only when there was a query that found nothing, not when nothing was asked.
    values["NONE"] = Flag(view.asked && view.total == 0);
    values["TIMEDOUT"] = Flag(view.timedOut);
    values["TOTAL"] = Number(view.total);
    values["PAGE"] = Number(view.page);
    values["PAGES"] = Number(view.pageCount);
    values["PREV"] = Flag(view.page > 1);
    values["NEXT"] = Flag(view.page < view.pageCount);
    const auto at = [&](uint64_t n) { return SearchUrl(view.user, view.query.sjis, n); };
    // Without hits there are no pager links at all.
    values["PAGER"] = view.total == 0 ? std::string() : PagerLinks(view.page, view.pageCount, at);
    // Both links stay inside the pages there are. On page 3 of 3, URL_NEXT points at page 3 again;
    // on page 1, URL_PREV points at page 1.
    values["URL_PREV"] = at(view.page > 1 ? view.page - 1 : 1);
    values["URL_NEXT"] = at(std::min(view.page + 1, view.pageCount));
    std::string out = FillFields(page.head, values);
    for (const SearchRow& hit : view.rows) {
        // The copy keeps one hit's box and row fields from carrying over into the next row or into
        // the foot.
        FieldValues row = values;
        SetBoxNameValues(row, hit.box);
        AddRowValues(view.user, hit.box, hit.row, view.nowUtc, view.utcOffsetMinutes, row);
        row["SNIPPET"] = SnippetForPage(hit.snippet);
        out += FillFields(page.row, row);
    }
    out += FillFields(page.foot, values);
    return out;
}

int SearchCommand(bridge::HandlerContext& request, int32_t& headerLength, SharedConfig& config,
                  const std::string& user, const UserPagesOptions& options) {
    Response out(request, headerLength, config);
    // The header is sent first. Failure later discards it and sends a header of its own.
    if (!out.HtmlHeader()) return 0;
    const std::string userDir = UserDirectory(config.ReadPath(), user);
    RowTemplate page;
    if (!ReadRowTemplate(JoinPath(userDir, kSearchTemplate), page)) return out.Failure();
    const ListSettings settings = ReadListSettings(userDir);

    SearchView view;
    view.user = user;
    view.query = ReadSearchText(request.GetParam("Q"));
    // Control bytes are already blanks at this point, so a Q holding only tabs or line breaks also
    // counts as not asked.
    view.asked = view.query.utf8.find_first_not_of(' ') != std::string::npos;
    view.utcOffsetMinutes = settings.utcOffsetMinutes;
    // A clock given in the options takes the place of the system time.
    view.nowUtc = options.now ? options.now() : int64_t(std::time(nullptr));
    if (view.asked) {
        const auto index = mailindex::MailIndex::Open(userDir);
        if (!index) return out.Failure();
        const ListQuery paging = ReadListQuery([&](std::string_view name) { return request.GetParam(name); });
        mailindex::SearchOptions asked;
        // The page number is clamped to fit the index's int: a PAGE of 5000000000 asks for page
        // INT_MAX.
        asked.page = int(std::min<uint64_t>(paging.page, INT_MAX));
        asked.pageSize = settings.pageSize;
        asked.zoneMinutes = settings.utcOffsetMinutes;
        mailindex::SearchResult result;
        if (!index->Search(view.query.utf8, asked, result)) return out.Failure();
        // The index's numbers are kept at page 1 or more, at least one page, and a total of 0 or
        // more, so the unsigned view fields cannot wrap.
        view.page = uint64_t(std::max(result.page, 1));
        view.pageCount = uint64_t(std::max(result.pages, 1));
        view.total = uint64_t(std::max<int64_t>(result.total, 0));
        view.timedOut = result.timedOut;
        view.rows.reserve(result.hits.size());
        for (mailindex::SearchHit& hit : result.hits) {
            // The box name is copied before hit.row is moved into RowOf.
            std::string box = hit.row.box;
            view.rows.push_back({std::move(box), RowOf(std::move(hit.row)), std::move(hit.snippet)});
        }
    }
    out.Text(RenderSearchPage(page, view));
    return out.Done();
}

}  // namespace kovax::userpages
