#include "mailmanager/engine/html_parse_input.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>

#include "platform/ascii_text.h"

namespace kovax::engine {

namespace {

constexpr char32_t kStandInBase = 0x100000;
constexpr size_t kMaxRuns = 0xFFFE;
// Shorter text costs the parser little more than its stand-in.
constexpr size_t kMinRun = 12;

template <size_t N>
using Names = std::array<std::string_view, N>;

constexpr Names<19> kVoid = {"area", "base", "basefont", "bgsound", "br",    "col",   "embed",
                             "frame", "hr",  "image",    "img",     "input", "keygen", "link",
                             "meta", "param", "source",  "track",   "wbr"};
// Their content is text up to their end tag (the tokenizer's raw text states).
constexpr Names<10> kRawText = {"script", "style",    "xmp",   "iframe", "noembed",
                                "noframes", "noscript", "textarea", "title", "plaintext"};
// End tags do not close elements outside these.
constexpr Names<9> kScopes = {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"};
constexpr Names<14> kFormatting = {"a",      "b",     "big",    "code", "em", "font", "i",
                                   "nobr",   "s",     "small",  "strike", "strong", "tt", "u"};
// Blocks an end tag of a formatting element cannot close: the parser moves
// the formatting into them instead, keeping the depth.
constexpr Names<48> kBlocks = {
    "address", "article", "aside",   "blockquote", "body",   "button", "caption", "center", "dd",
    "details", "dir",     "div",     "dl",         "dt",     "fieldset", "figcaption", "figure", "footer",
    "form",    "h1",      "h2",      "h3",         "h4",     "h5",     "h6",      "header", "hgroup",
    "html",    "li",      "listing", "main",       "menu",   "nav",    "ol",      "p",      "pre",
    "section", "select",  "summary", "table",      "tbody",  "td",     "tfoot",   "th",     "thead",
    "tr",      "ul",      "object"};
// Start tags that close an open paragraph.
constexpr Names<34> kClosesParagraph = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",  "div",
    "dl",      "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
    "nav",     "ol",      "p",     "section",    "summary", "ul",     "h1",     "h2",   "h3",
    "h4",      "h5",      "h6",    "pre",        "listing"};

template <size_t N>
bool In(const Names<N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// Length of the character at `at` when the parser takes it as it is in text;
// 0 for markup, a reference, a line end, invalid UTF-8, a character the parser
// replaces (controls, C1, noncharacters) or a stand-in's code point.
size_t PlainLength(std::string_view s, size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) return (b >= 0x20 && b != 0x7F && b != '<' && b != '&') || b == '\t' || b == '\f' ? 1 : 0;
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t c;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3, c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4, c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at + need > s.size()) return 0;
    for (size_t k = 1; k < need; ++k) {
        const auto t = static_cast<unsigned char>(s[at + k]);
        if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
        c = c << 6 | (t & 0x3F);
    }
    if (c <= 0x9F || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c >= kStandInBase) return 0;
    return need;
}

// True when the text holds a stand-in's code point, raw or as a numeric
// reference: stand-ins could not be told from it.
bool HoldsStandInCodePoints(std::string_view s) {
    for (size_t i = s.find_first_of("&\xF4"); i != std::string_view::npos; i = s.find_first_of("&\xF4", i + 1)) {
        if (s[i] == '\xF4') {
            if (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xF0) == 0x80) return true;
            continue;
        }
        if (i + 1 >= s.size() || s[i + 1] != '#') continue;
        size_t k = i + 2;
        const bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
        if (hex) ++k;
        char32_t value = 0;
        for (; k < s.size(); ++k) {
            const int digit = hex ? HexDigitValue(s[k]) : (s[k] >= '0' && s[k] <= '9' ? s[k] - '0' : -1);
            if (digit < 0) break;
            value = value * (hex ? 16 : 10) + char32_t(digit);
            if (value > 0x10FFFF) break;
        }
        if (value >= kStandInBase && value <= 0x10FFFF) return true;
    }
    return false;
}

// Where a tag ends and where its attributes past a limit begin.
struct TagExtent {
    size_t end = std::string_view::npos;  // after its ">"; npos when the document ends first
    size_t cut = std::string_view::npos;  // where attribute number `keep` + 1 starts; npos if none
    size_t attributes = 0;                // attributes from `cut` on
    bool selfClosing = false;
};

// The extent of a tag whose name ends at `at`, as the tokenizer's attribute
// states find it (a quoted value may hold ">"), keeping `keep` attributes.
TagExtent TagEnd(std::string_view s, size_t at, size_t keep) {
    enum { kBeforeName, kName, kAfterName, kBeforeValue, kQuoted, kUnquoted, kAfterQuoted, kSlash } state = kBeforeName;
    char quote = 0;
    TagExtent tag;
    size_t attributes = 0;
    const auto newAttribute = [&](size_t i) {
        if (attributes++ == keep) tag.cut = i;
        if (attributes > keep) ++tag.attributes;
    };
    for (size_t i = at; i < s.size(); ++i) {
        const char c = s[i];
        switch (state) {
            case kBeforeName:
                if (c == '/') {
                    state = kSlash;
                } else if (c == '>') {
                    tag.end = i + 1;
                    return tag;
                } else if (!IsHtmlSpace(c)) {
                    newAttribute(i);
                    state = kName;
                }
                break;
            case kName:
            case kAfterName:
                if (c == '/') {
                    state = kSlash;
                } else if (c == '=') {
                    state = kBeforeValue;
                } else if (c == '>') {
                    tag.end = i + 1;
                    return tag;
                } else if (IsHtmlSpace(c)) {
                    state = kAfterName;
                } else {
                    if (state == kAfterName) newAttribute(i);
                    state = kName;
                }
                break;
            case kBeforeValue:
                if (c == '"' || c == '\'') {
                    quote = c;
                    state = kQuoted;
                } else if (c == '>') {
                    tag.end = i + 1;
                    return tag;
                } else if (!IsHtmlSpace(c)) {
                    state = kUnquoted;
                }
                break;
            case kQuoted:
                if (c == quote) state = kAfterQuoted;
                break;
            case kUnquoted:
                if (c == '>') {
                    tag.end = i + 1;
                    return tag;
                }
                if (IsHtmlSpace(c)) state = kBeforeName;
                break;
            case kAfterQuoted:
            case kSlash:
                if (c == '>') {
                    tag.selfClosing = state == kSlash;
                    tag.end = i + 1;
                    return tag;
                }
                if (c == '/') {
                    state = kSlash;
                } else {
                    state = kBeforeName;
                    if (!IsHtmlSpace(c)) --i;  // read again as the start of a name
                }
                break;
        }
    }
    return tag;
}

// The index after a comment that starts at `at` (after "<!--").
size_t CommentEnd(std::string_view s, size_t at) {
    if (s.substr(at, 1) == ">") return at + 1;
    if (s.substr(at, 2) == "->") return at + 2;
    for (size_t k = s.find("--", at); k != std::string_view::npos; k = s.find("--", k + 1)) {
        size_t e = k + 2;
        while (e < s.size() && s[e] == '-') ++e;
        if (s.substr(e, 1) == ">") return e + 1;
        if (s.substr(e, 2) == "!>") return e + 2;
    }
    return std::string_view::npos;
}

// The index of the end tag that ends raw text `name` started at `at`; npos if none.
size_t RawTextEnd(std::string_view s, size_t at, std::string_view name) {
    for (size_t k = s.find("</", at); k != std::string_view::npos; k = s.find("</", k + 2)) {
        const size_t after = k + 2 + name.size();
        if (after <= s.size() && EqualsIgnoreCase(s.substr(k + 2, name.size()), name) &&
            (after == s.size() || IsHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>'))
            return k;
    }
    return std::string_view::npos;
}

// The open elements as the tree builder would keep them, roughly: enough to
// tell how deep a start tag would nest, erring on the deep side.
class Nesting {
public:
    // False when the start tag `name` is to be left out.
    bool Start(const std::string& name, bool selfClosing) {
        if (In(kVoid, name) || name == "html" || name == "body" || name == "head") return true;
        if (foreign_ > 0 && selfClosing) return true;
        // A tag left out is not seen at all: it closes nothing either.
        if (open_.size() >= kMaxParseNesting) {
            dropped_.push_back(name);
            return false;
        }
        CloseImplied(name);
        open_.push_back(name);
        kinds_.push_back(Kind{In(kScopes, name), In(kBlocks, name)});
        ++openCount_[name];
        if (name == "svg" || name == "math") ++foreign_;
        return true;
    }

    // False when the end tag `name` belongs to a start tag left out.
    bool End(const std::string& name) {
        if (!dropped_.empty() && dropped_.back() == name) {
            dropped_.pop_back();
            return false;
        }
        const size_t at = Find(name);
        if (at == kNone) return true;
        if (In(kFormatting, name)) {
            for (size_t k = at + 1; k < open_.size(); ++k)
                if (kinds_[k].block) return true;
        }
        PopTo(at);
        return true;
    }

private:
    static constexpr size_t kNone = size_t(-1);

    // The open element `name` that an end tag would reach.
    size_t Find(const std::string& name) const {
        // Most end tags name nothing open: no walk down the open elements.
        if (const auto it = openCount_.find(name); it == openCount_.end() || it->second == 0) return kNone;
        for (size_t k = open_.size(); k-- > 0;) {
            if (open_[k] == name) return k;
            if (kinds_[k].scope || (name == "p" && open_[k] == "button") ||
                (name == "li" && (open_[k] == "ol" || open_[k] == "ul")))
                return kNone;
        }
        return kNone;
    }

    // The nearest open element of `names` inside the innermost table.
    size_t FindInTable(std::initializer_list<std::string_view> names) const {
        for (size_t k = open_.size(); k-- > 0 && open_[k] != "table";)
            if (std::find(names.begin(), names.end(), open_[k]) != names.end()) return k;
        return kNone;
    }

    void PopTo(size_t at) {
        for (size_t k = at; k < open_.size(); ++k) {
            if (open_[k] == "svg" || open_[k] == "math") --foreign_;
            --openCount_[open_[k]];
        }
        open_.resize(at);
        kinds_.resize(at);
    }

    void CloseImplied(const std::string& name) {
        if (In(kClosesParagraph, name) || name == "li" || name == "dd" || name == "dt" || name == "table") {
            if (const size_t p = Find("p"); p != kNone) PopTo(p);
        }
        if (name == "li" || name == "dd" || name == "dt" || name == "option" || name == "optgroup" || name == "a" ||
            name == "nobr" || name == "button") {
            const size_t same = name == "dd" || name == "dt" ? std::min(Find("dd"), Find("dt")) : Find(name);
            if (same != kNone) PopTo(same);
        }
        if (name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") {
            // A new cell, row or row group ends the one open in the same table.
            const bool group = name == "tbody" || name == "thead" || name == "tfoot";
            size_t open = group ? FindInTable({"tbody", "thead", "tfoot"}) : kNone;
            if (open == kNone && name != "td" && name != "th") open = FindInTable({"tr"});
            if (open == kNone) open = FindInTable({"td", "th"});
            if (open != kNone) PopTo(open);
        }
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !open_.empty()) {
            const std::string& top = open_.back();
            if (top.size() == 2 && top[0] == 'h' && top[1] >= '1' && top[1] <= '6') PopTo(open_.size() - 1);
        }
    }

    // What the open elements are, kept beside them: end tags walk down them.
    struct Kind {
        bool scope;  // in kScopes
        bool block;  // in kBlocks
    };
    std::vector<std::string> open_;
    std::vector<Kind> kinds_;
    std::unordered_map<std::string, int> openCount_;  // of each name in open_
    std::vector<std::string> dropped_;
    int foreign_ = 0;
};

// Longer names are no element's.
std::string LowerName(std::string_view name) { return ToLower(name.substr(0, 32)); }

class Preparer {
public:
    Preparer(std::string_view html, ParseInput& input)
        : s_(html), out_(input.html), runs_(input.runs), leftOut_(input.leftOut),
          attributesLeftOut_(input.attributesLeftOut),
          standIns_(!HoldsStandInCodePoints(html)) {
        out_.reserve(html.size());
    }

    void Run() {
        size_t i = 0;
        while (i < s_.size()) {
            const char c = s_[i];
            if (c == '<') {
                i = Markup(i);
            } else if (c == '&') {
                // A reference stays whole: its name must not start a run.
                size_t end = i + 1;
                while (end < s_.size() && (IsAsciiAlnum(s_[end]) || s_[end] == '#')) ++end;
                if (end < s_.size() && s_[end] == ';') ++end;
                out_.append(s_.substr(i, end - i));
                i = end;
            } else if (!standIns_) {
                const size_t end = std::min(s_.find_first_of("<&", i), s_.size());
                out_.append(s_.substr(i, end - i));
                i = end;
            } else {
                i = Text(i);
            }
        }
    }

private:
    size_t Text(size_t i) {
        size_t length = IsHtmlSpace(s_[i]) ? 0 : PlainLength(s_, i);
        if (length == 0) {
            out_ += s_[i];
            return i + 1;
        }
        size_t end = i + length;
        while (end < s_.size()) {
            const auto b = static_cast<unsigned char>(s_[end]);
            if (b >= 0x20 && b < 0x7F && b != '<' && b != '&') {
                ++end;
            } else if ((length = PlainLength(s_, end)) > 0) {
                end += length;
            } else {
                break;
            }
        }
        if (end - i < kMinRun || runs_.size() >= kMaxRuns) {
            out_.append(s_.substr(i, end - i));
            return end;
        }
        const char32_t c = kStandInBase + char32_t(runs_.size());
        out_ += static_cast<char>(0xF0 | (c >> 18));
        out_ += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out_ += static_cast<char>(0x80 | (c & 0x3F));
        runs_.push_back(s_.substr(i, end - i));
        return end;
    }

    // Copies the markup starting with "<" at `at`; returns where text resumes.
    size_t Markup(size_t at) {
        const std::string_view rest = s_.substr(at);
        if (rest.starts_with("<!--")) return CopyTo(at, CommentEnd(s_, at + 4));
        if (rest.size() > 1 && IsAsciiLetter(rest[1])) return StartTag(at);
        if (rest.size() > 2 && rest[1] == '/' && IsAsciiLetter(rest[2])) return EndTag(at);
        if (rest.starts_with("<![CDATA[") && foreignText_) return CopyTo(at, FindAfter(at, "]]>"));
        if (rest.starts_with("<!") || rest.starts_with("<?") || rest.starts_with("</"))
            return CopyTo(at, FindAfter(at, ">"));  // a bogus comment, a doctype, or "</>"
        out_ += '<';
        return at + 1;
    }

    size_t FindAfter(size_t at, std::string_view end) const {
        const size_t found = s_.find(end, at);
        return found == std::string_view::npos ? found : found + end.size();
    }

    // Copies up to `end` (npos: the rest) and returns it.
    size_t CopyTo(size_t at, size_t end) {
        end = std::min(end, s_.size());
        out_.append(s_.substr(at, end - at));
        return end;
    }

    struct Tag : TagExtent {
        std::string name;  // lower case
    };

    // The tag whose name starts at `at`, keeping `keep` attributes.
    Tag ReadTag(size_t at, size_t keep) const {
        size_t nameEnd = at;
        while (nameEnd < s_.size() && !IsHtmlSpace(s_[nameEnd]) && s_[nameEnd] != '/' && s_[nameEnd] != '>') ++nameEnd;
        Tag tag;
        tag.name = LowerName(s_.substr(at, nameEnd - at));
        static_cast<TagExtent&>(tag) = TagEnd(s_, nameEnd, keep);
        return tag;
    }

    // Copies the tag at `at` without its attributes past the cut; returns its end.
    size_t CopyTag(size_t at, const Tag& tag) {
        if (tag.cut == std::string_view::npos) return CopyTo(at, tag.end);
        attributesLeftOut_ += tag.attributes;
        CopyTo(at, tag.cut);
        // A tag the document ends inside is dropped by the parser anyway. The
        // blank keeps a "/" before the cut from making the tag self-closing.
        if (tag.end != std::string_view::npos) out_ += tag.selfClosing ? " />" : " >";
        return std::min(tag.end, s_.size());
    }

    size_t StartTag(size_t at) {
        // Read with the limit of an ordinary tag, then again for html or body.
        Tag tag = ReadTag(at + 1, kMaxParseAttributes);
        if (tag.name == "html" || tag.name == "body") tag = ReadTag(at + 1, 0);
        const size_t end = tag.end;
        if (end == std::string_view::npos) return CopyTag(at, tag);
        if (In(kRawText, tag.name)) {
            CopyTag(at, tag);
            if (tag.name == "plaintext") return CopyTo(end, std::string_view::npos);
            return CopyTo(end, RawTextEnd(s_, end, tag.name));
        }
        if (nesting_.Start(tag.name, tag.selfClosing)) {
            CopyTag(at, tag);
            foreignText_ = foreignText_ || tag.name == "svg" || tag.name == "math";
            // Frame sets keep the blanks of their text alone.
            standIns_ = standIns_ && tag.name != "frameset";
        } else {
            ++leftOut_;
        }
        return end;
    }

    size_t EndTag(size_t at) {
        const Tag tag = ReadTag(at + 2, 0);
        if (tag.end == std::string_view::npos) return CopyTag(at, tag);
        if (nesting_.End(tag.name)) CopyTag(at, tag);
        return tag.end;
    }

    std::string_view s_;
    std::string& out_;
    std::vector<std::string_view>& runs_;
    size_t& leftOut_;
    size_t& attributesLeftOut_;
    bool standIns_;
    Nesting nesting_;
    bool foreignText_ = false;  // CDATA sections may follow
};

}  // namespace

ParseInput PrepareParseInput(std::string_view html) {
    ParseInput input;
    Preparer(html, input).Run();
    return input;
}

}  // namespace kovax::engine
