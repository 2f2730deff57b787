// The message index's readers of header text: dates, ids, subjects made
// thread keys, header text made UTF-8, and the reply order of a thread built
// from lines of the input ("id irt refs" each). The UTF-8 is valid and every
// row of a thread appears exactly once, its depth one below its parent's at most.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/utf8_check.h"
#include "mailindex/message_facts.h"
#include "mailindex/threading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kovax::mailindex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ParseMailDate(text);
    MessageIds(text);
    if (!kovax::fuzz::ValidUtf8(HeaderTextToUtf8(text))) std::abort();
    BaseSubject(text);

    std::vector<MessageRow> rows;
    size_t start = 0;
    while (start < text.size() && rows.size() < 200) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        MessageRow row;
        row.id = static_cast<int64_t>(rows.size()) + 1;
        row.date = line.empty() ? 0 : static_cast<unsigned char>(line[0]) % 8;
        const size_t a = line.find(' ');
        row.messageId = std::string(line.substr(0, a));
        if (a != std::string_view::npos) {
            const size_t b = line.find(' ', a + 1);
            row.inReplyTo = std::string(line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
            if (b != std::string_view::npos) row.references = std::string(line.substr(b + 1));
        }
        rows.push_back(std::move(row));
        start = end + 1;
    }
    const std::vector<ThreadPlace> order = ReplyOrder(rows);
    if (order.size() != rows.size()) std::abort();
    std::vector<bool> seen(rows.size(), false);
    int previous = -1;
    for (const ThreadPlace& place : order) {
        if (place.row >= rows.size() || seen[place.row] || place.depth > previous + 1) std::abort();
        seen[place.row] = true;
        previous = place.depth;
    }
    return 0;
}
