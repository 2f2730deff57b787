#pragma once
// SEARCH: every box of a user searched through the message index, the hits
// as rows of a list with the words marked in a snippet under each. A read:
// nothing a search asks changes stored data. Whatever Q holds is text for the
// index's query parser; the page shows it back escaped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/handler.h"
#include "extensions/userpages/list_page.h"
#include "extensions/userpages/shared_config.h"
#include "extensions/userpages/user_pages.h"

namespace kovax::userpages {

// The template of the search page, in the user directory.
inline constexpr const char* kSearchTemplate = "search.htm";

// Q as the bridge hands it over (Shift-JIS) made fit to search with and to
// show: control characters become blanks; invalid Shift-JIS becomes "?" in the
// UTF-8 form. A character the browser sent as a numeric reference stays the
// text of that reference.
struct SearchText {
    std::string sjis;  // for the links of the pager
    std::string utf8;  // for the index
};
SearchText ReadSearchText(std::string_view param);

// A snippet of the index (UTF-8, each match between mailindex::kMarkStart
// and kMarkEnd) as page text: escaped, in Shift-JIS, each match in <mark>.
std::string SnippetForPage(std::string_view utf8);

// A hit as the page shows it.
struct SearchRow {
    std::string box;  // the box directory name
    ListRow row;
    std::string snippet;  // as the index gives it
};

struct SearchView {
    std::string user;
    SearchText query;
    bool asked = false;  // false when Q holds nothing to search for
    uint64_t page = 1;
    uint64_t pageCount = 1;
    uint64_t total = 0;
    bool timedOut = false;
    std::vector<SearchRow> rows;
    int utcOffsetMinutes = kDefaultUtcOffsetMinutes;
    int64_t nowUtc = 0;
};

// The URL of a page of a search (HTML-escaped, for an attribute).
std::string SearchUrl(std::string_view user, std::string_view sjisQuery, uint64_t page);

std::string RenderSearchPage(const RowTemplate& page, const SearchView& view);

// The SEARCH command: USER, Q, PAGE.
int SearchCommand(bridge::HandlerContext& request, int32_t& headerLength, SharedConfig& config,
                  const std::string& user, const UserPagesOptions& options);

}  // namespace kovax::userpages
