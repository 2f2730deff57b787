/*
 * Builds the box summary page. SummaryRow renders one message's table row, and SummaryEntry puts a
 * lower-cased, escaped sort key inside an HTML comment in front of that row. WriteSummary then
 * writes the fixed head, the entries in the given or reverse order, and the tail. Because the key
 * leads each entry, sorting whole entries as strings orders them by key first.
 */
#include "mailmanager/mailbox/summary_page.h"

#include <algorithm>

#include "mailmanager/engine/charset_text.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/mailbox/sjis_text.h"
#include "platform/html_text.h"
#include "platform/text_writer.h"

namespace kovax::mailbox {

namespace {

std::string Label(const char* name, bool underlined) {
    return underlined ? std::string("<u>") + name + "</u>" : std::string(name);
}

}  // namespace

std::string PageFileName(std::string_view messageFileName) {
    return engine::WithExtension(messageFileName, "htm");
}

std::string SummaryRow(const engine::HeaderFields& fields, std::string_view pageFileName,
                       std::string_view linkFormat) {
    // Cuts the Date at its last colon, dropping the seconds and the zone: "Sat, 07 Feb 1998
    // 00:25:33 +0900" gives "Sat, 07 Feb 1998 00:25". A Date without any colon shows empty.
    const size_t colon = fields.date.rfind(':');
    const std::string date = colon == std::string::npos ? std::string() : fields.date.substr(0, colon);
    const std::string& from = fields.fromName.empty() ? fields.fromAddress : fields.fromName;
    // The link format is the installation's; the name is made safe for the href.
    const std::string link = FormatWithValue(linkFormat, UrlAttributeText(pageFileName), 1);

    std::string row;
    row.reserve(128 + from.size() + date.size() + link.size() + fields.subject.size());
    row.append("<tr><td width=25%>").append(engine::HtmlTextKeepingReferences(from));
    row.append("</td><td width=25%>").append(HtmlText(date));
    row.append("</td><td><a href=\"").append(link).append("\" target=\"message\">");
    row.append(engine::HtmlTextKeepingReferences(fields.subject)).append("</a></td></tr>");
    // Keeps each row on one line whatever the header texts hold, so every entry ends at the single
    // line feed added next.
    std::replace(row.begin(), row.end(), '\n', ' ');
    row += '\n';
    return row;
}

std::string SummaryEntry(std::string_view key, std::string_view row) {
    // Lower-casing the key makes the entry order ignore ASCII case in the key.
    std::string entry = "<!--" + HtmlText(SjisLower(key)) + " -->";
    entry.append(row);
    return entry;
}

void WriteSummary(TextWriter& writer, SummaryColumn sorted, const std::vector<std::string>& entries,
                  bool reversed) {
    writer.Write("<html><body bgcolor=\"#FFFFFF\">\n<table border=0>\n");
    writer.Write("<tr><td width=25%><h3>" + Label("From", sorted == SummaryColumn::kFrom) +
                 "</h3></td><td width=25%><h3>" + Label("Date", sorted == SummaryColumn::kDate) +
                 "</h3></td><td><h3>" + Label("Subject", sorted == SummaryColumn::kSubject) +
                 "</h3></td></tr>\n");
    if (reversed) {
        // A descending summary writes the same ascending entries backwards instead of sorting them
        // again.
        for (auto e = entries.rbegin(); e != entries.rend(); ++e) writer.Write(*e);
    } else {
        for (const std::string& e : entries) writer.Write(e);
    }
    writer.Write("</table>\n</body></html>");
}

}  // namespace kovax::mailbox
