#include "mailindex/threading.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <unordered_map>

#include "mailindex/message_facts.h"
#include "platform/ascii_text.h"

namespace kovax::mailindex {

namespace {

// A list tag longer than this is taken for part of the subject.
constexpr size_t kMaxListTag = 64;

constexpr std::string_view kFullWidthSpace = "\xE3\x80\x80";  // U+3000
constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";  // U+FF1A

size_t SkipBlanks(std::string_view s, size_t pos) {
    for (;;) {
        if (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) {
            ++pos;
        } else if (s.compare(pos, kFullWidthSpace.size(), kFullWidthSpace) == 0) {
            pos += kFullWidthSpace.size();
        } else {
            return pos;
        }
    }
}

// The length of the colon at `pos`, ASCII or full-width; 0 when none.
size_t ColonAt(std::string_view s, size_t pos) {
    if (pos < s.size() && s[pos] == ':') return 1;
    if (s.compare(pos, kFullWidthColon.size(), kFullWidthColon) == 0) return kFullWidthColon.size();
    return 0;
}

// The length of a reply or forward mark at `pos` with its colon; 0 when none.
size_t ReplyMarkAt(std::string_view s, size_t pos, SubjectMarks marks = SubjectMarks::kReplyAndForward) {
    static constexpr std::string_view kWords[] = {"fwd", "fw", "\xE8\xBB\xA2\xE9\x80\x81" /* 転送 */, "re",
                                                  "\xE8\xBF\x94\xE4\xBF\xA1" /* 返信 */};
    // The forward marks come first.
    const size_t words = marks == SubjectMarks::kForward ? 3 : std::size(kWords);
    for (const std::string_view word : std::span(kWords, words)) {
        if (!EqualsIgnoreCase(s.substr(pos, word.size()), word)) continue;
        size_t end = pos + word.size();
        // A count: "Re[2]:", "Re(2):".
        if (end < s.size() && (s[end] == '[' || s[end] == '(')) {
            const char close = s[end] == '[' ? ']' : ')';
            size_t digits = end + 1;
            while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
            if (digits > end + 1 && digits < s.size() && s[digits] == close) end = digits + 1;
        }
        end = SkipBlanks(s, end);
        if (const size_t colon = ColonAt(s, end)) return end + colon - pos;
    }
    return 0;
}

size_t ListTagAt(std::string_view s, size_t pos) {
    if (pos >= s.size() || s[pos] != '[') return 0;
    const size_t close = s.find(']', pos + 1);
    if (close == std::string_view::npos || close - pos > kMaxListTag) return 0;
    return close + 1 - pos;
}

}  // namespace

namespace {

// Where the leading marks and list tags of `subject` end; `marked` tells
// whether a mark was among them.
size_t MarksEnd(std::string_view subject, SubjectMarks marks, bool& marked) {
    size_t pos = SkipBlanks(subject, 0);
    marked = false;
    for (;;) {
        if (const size_t mark = ReplyMarkAt(subject, pos, marks)) {
            marked = true;
            pos = SkipBlanks(subject, pos + mark);
        } else if (const size_t tag = ListTagAt(subject, pos)) {
            pos = SkipBlanks(subject, pos + tag);
        } else {
            return pos;
        }
    }
}

}  // namespace

std::string_view SubjectWithoutMarks(std::string_view subject, SubjectMarks marks) {
    bool marked = false;
    return subject.substr(MarksEnd(subject, marks, marked));
}

SubjectKey BaseSubject(std::string_view subject) {
    SubjectKey key;
    const size_t pos = MarksEnd(subject, SubjectMarks::kReplyAndForward, key.reply);
    std::string_view rest = subject.substr(pos);
    key.base.reserve(rest.size());
    for (size_t i = 0; i < rest.size();) {
        const size_t next = SkipBlanks(rest, i);
        if (next != i) {
            if (next < rest.size()) key.base += ' ';
            i = next;
            continue;
        }
        key.base += ToLowerAscii(rest[i++]);
    }
    return key;
}

std::vector<ThreadPlace> ReplyOrder(const std::vector<MessageRow>& rows) {
    const size_t n = rows.size();
    std::vector<size_t> byDate(n);
    std::iota(byDate.begin(), byDate.end(), size_t{0});
    std::sort(byDate.begin(), byDate.end(), [&](size_t a, size_t b) {
        return rows[a].date != rows[b].date ? rows[a].date < rows[b].date : rows[a].id < rows[b].id;
    });

    std::unordered_map<std::string_view, size_t> byId;
    for (const size_t i : byDate)
        if (!rows[i].messageId.empty()) byId.emplace(rows[i].messageId, i);

    constexpr size_t kNone = static_cast<size_t>(-1);
    std::vector<size_t> parent(n, kNone);
    // Rows are linked oldest first, so a row has children already only when a
    // reply is dated before what it answers; only then can a link close a loop.
    std::vector<bool> hasChildren(n, false);
    const auto closesLoop = [&](size_t child, size_t candidate) {
        if (!hasChildren[child]) return false;
        for (size_t up = candidate, steps = 0; up != kNone && steps <= n; up = parent[up], ++steps)
            if (up == child) return true;
        return false;
    };
    const auto tryParent = [&](size_t i, std::string_view id) {
        const auto found = byId.find(id);
        if (found == byId.end() || found->second == i || closesLoop(i, found->second)) return false;
        parent[i] = found->second;
        hasChildren[found->second] = true;
        return true;
    };
    for (const size_t i : byDate) {
        if (!rows[i].inReplyTo.empty() && tryParent(i, rows[i].inReplyTo)) continue;
        std::vector<std::string> refs = MessageIds(rows[i].references);
        for (auto r = refs.rbegin(); r != refs.rend(); ++r)
            if (tryParent(i, *r)) break;
    }

    // One root: the oldest row without a parent; the others hang under it.
    size_t root = kNone;
    for (const size_t i : byDate) {
        if (parent[i] != kNone) continue;
        if (root == kNone) {
            root = i;
        } else {
            parent[i] = root;
        }
    }

    std::vector<std::vector<size_t>> children(n);
    for (const size_t i : byDate)
        if (parent[i] != kNone) children[parent[i]].push_back(i);

    std::vector<ThreadPlace> order;
    order.reserve(n);
    if (root == kNone) return order;
    std::vector<std::pair<size_t, size_t>> stack{{root, 0}};  // row, next child to visit
    order.push_back({root, 0});
    while (!stack.empty()) {
        auto& [row, next] = stack.back();
        if (next == children[row].size()) {
            stack.pop_back();
            continue;
        }
        const size_t child = children[row][next++];
        order.push_back({child, static_cast<int>(stack.size())});
        stack.emplace_back(child, 0);
    }
    return order;
}

}  // namespace kovax::mailindex
