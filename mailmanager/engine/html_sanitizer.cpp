#include "mailmanager/engine/html_sanitizer.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "companions/sjis/sjis_convert.h"
#include "mailmanager/engine/content_info.h"
#include "mailmanager/engine/html_parse_input.h"
#include "platform/ascii_text.h"
#include "platform/shift_jis.h"
#include "platform/utf8_text.h"

namespace kovax::engine {

namespace {

constexpr std::array kAllowedElements = std::to_array<std::string_view>({
    "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "big", "blockquote", "br", "caption",
    "center", "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
    "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "i", "img",
    "ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "ruby", "s", "samp",
    "section", "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td", "tfoot",
    "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr",
});

// Gone with everything inside: what runs, loads, styles the page, or asks for input.
constexpr std::array kDroppedElements = std::to_array<std::string_view>({
    "applet", "area", "audio", "base", "basefont", "bgsound", "button", "canvas", "datalist", "embed",
    "frame", "frameset", "head", "iframe", "input", "keygen", "link", "map", "math", "meta", "noembed",
    "noframes", "noscript", "object", "optgroup", "option", "output", "param", "script", "select", "source",
    "style", "svg", "template", "textarea", "title", "track", "video",
});

constexpr std::array kVoidElements =
    std::to_array<std::string_view>({"br", "col", "hr", "img", "wbr"});

constexpr std::array kAllowedAttributes = std::to_array<std::string_view>({
    "abbr", "align", "bgcolor", "border", "cellpadding", "cellspacing", "clear", "color", "cols",
    "colspan", "dir", "face", "headers", "height", "hspace", "lang", "nowrap", "rowspan", "scope",
    "size", "span", "start", "style", "summary", "title", "type", "valign", "vspace", "width",
});

constexpr std::array kAllowedStyleProperties = std::to_array<std::string_view>({
    "background-color", "border", "border-bottom", "border-collapse", "border-color", "border-left",
    "border-radius", "border-right", "border-spacing", "border-style", "border-top", "border-width",
    "color", "direction", "font", "font-family", "font-size", "font-style", "font-variant", "font-weight",
    "height", "letter-spacing", "line-height", "list-style-type", "margin", "margin-bottom", "margin-left",
    "margin-right", "margin-top", "max-width", "min-width", "padding", "padding-bottom", "padding-left",
    "padding-right", "padding-top", "text-align", "text-decoration", "text-indent", "text-transform",
    "vertical-align", "white-space", "width", "word-break", "word-spacing",
});

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (ToLowerAscii(c) >= 'a' && ToLowerAscii(c) <= 'z'); }

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void AppendEscaped(std::string_view text, std::string& out) {
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '&' && c != '<' && c != '>' && c != '"' && c != '\0') continue;
        out.append(text.substr(copied, i - copied));
        out.append(c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : "");
        copied = i + 1;
    }
    out.append(text.substr(copied));
}

// The scheme of an address as a browser reads it: blanks and controls around
// and inside it do not count. Empty for a relative address.
std::string SchemeOf(std::string_view url) {
    std::string scheme;
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20) continue;
        if (c == ':') return scheme;
        if (c == '/' || c == '?' || c == '#') return {};
        scheme += ToLowerAscii(c);
    }
    return {};
}

bool IsSafeLink(std::string_view url) {
    const std::string scheme = SchemeOf(url);
    if (scheme == "http" || scheme == "https" || scheme == "mailto") return true;
    return scheme.empty() && !url.empty() && url.front() == '#';
}

bool IsDataImage(std::string_view url) {
    if (SchemeOf(url) != "data") return false;
    std::string type;
    for (const char c : url.substr(url.find(':') + 1)) {
        if (c == ';' || c == ',') break;
        type += ToLowerAscii(c);
    }
    return type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp" ||
           type == "image/bmp";
}

// A style value may call only colour functions: url(), expression(), var() and
// image-set() could load or compute anything. Backslashes (CSS escapes) could
// spell any of them, and comments could hide them.
bool IsSafeStyleValue(std::string_view value) {
    if (value.find('\\') != std::string_view::npos || value.find("/*") != std::string_view::npos ||
        value.find('<') != std::string_view::npos || value.find('@') != std::string_view::npos)
        return false;
    for (size_t open = value.find('('); open != std::string_view::npos; open = value.find('(', open + 1)) {
        size_t start = open;
        while (start > 0 && (IsAlnum(value[start - 1]) || value[start - 1] == '-')) --start;
        const std::string function = ToLower(value.substr(start, open - start));
        if (function != "rgb" && function != "rgba" && function != "hsl" && function != "hsla") return false;
    }
    return true;
}

std::string FilteredStyle(std::string_view style) {
    std::string out;
    size_t pos = 0;
    while (pos <= style.size()) {
        size_t end = style.find(';', pos);
        if (end == std::string_view::npos) end = style.size();
        const std::string_view declaration = style.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string property = ToLower(Trim(declaration.substr(0, colon)));
        const std::string_view value = Trim(declaration.substr(colon + 1));
        if (value.empty() || !Contains(kAllowedStyleProperties, property) || !IsSafeStyleValue(value)) continue;
        if (!out.empty()) out += "; ";
        out += property;
        out += ": ";
        out.append(value);
    }
    return out;
}

std::string_view NameOf(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
    // An unknown element keeps its own name, which decides nothing but its fate.
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return {piece.data, piece.length};
}

class Writer {
public:
    Writer(const SanitizeOptions& options, const std::vector<std::string_view>& runs, std::string& out)
        : options_(options), runs_(runs), out_(out) {}

    // Walks the tree with a stack of its own: a document may nest deeper than
    // the thread's stack would take.
    void Write(const GumboVector& children) {
        open_.push_back(Open{&children, 0, {}});
        while (!open_.empty()) {
            Open& top = open_.back();
            if (top.next == top.children->length) {
                if (!top.close.empty()) {
                    out_ += "</";
                    out_ += top.close;
                    out_ += '>';
                }
                open_.pop_back();
                continue;
            }
            const auto& node = *static_cast<const GumboNode*>(top.children->data[top.next++]);
            switch (node.type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                    AppendWithRuns(node.v.text.text, runs_, [&](std::string_view text) { AppendEscaped(text, out_); });
                    break;
                case GUMBO_NODE_ELEMENT:
                    Element(node.v.element);
                    break;
                default:  // comments, CDATA, templates, the document
                    break;
            }
        }
    }

private:
    // An element whose children are being written, and the end tag after them.
    struct Open {
        const GumboVector* children;
        unsigned next;
        std::string close;
    };

    void Element(const GumboElement& element) {
        std::string name = ToLower(NameOf(element));
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML || Contains(kDroppedElements, name)) return;
        if (!Contains(kAllowedElements, name)) {
            open_.push_back(Open{&element.children, 0, {}});
            return;
        }
        if (name == "img") {
            Image(element);
            return;
        }
        out_ += '<';
        out_ += name;
        Attributes(element, name);
        out_ += '>';
        if (Contains(kVoidElements, name)) return;
        open_.push_back(Open{&element.children, 0, std::move(name)});
    }

    void Attributes(const GumboElement& element, std::string_view name) {
        for (unsigned k = 0; k < element.attributes.length; ++k) {
            const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[k]);
            const std::string attributeName = ToLower(attribute.name);
            std::string value = attribute.value;
            if (attributeName == "style") {
                value = FilteredStyle(value);
                if (value.empty()) continue;
            } else if (!Contains(kAllowedAttributes, attributeName)) {
                if (name != "a" || attributeName != "href" || !IsSafeLink(value)) continue;
                Attribute("href", value);
                Attribute("target", "_blank");
                Attribute("rel", "noopener noreferrer");
                continue;
            }
            Attribute(attributeName, value);
        }
    }

    void Attribute(std::string_view name, std::string_view value) {
        out_ += ' ';
        out_.append(name);
        out_ += "=\"";
        AppendEscaped(value, out_);
        out_ += '"';
    }

    void Image(const GumboElement& element) {
        const GumboAttribute* src = gumbo_get_attribute(&element.attributes, "src");
        if (src == nullptr) return;
        const std::string_view url = src->value;
        const std::string scheme = SchemeOf(url);
        // The src as attribute text: the part file's address already is, as
        // the attachment list writes it.
        std::string address;
        if (scheme == "cid" && options_.cidAddress) {
            address = options_.cidAddress(PercentDecoded(Trim(url.substr(url.find(':') + 1))));
        } else if (IsDataImage(url)) {
            AppendEscaped(url, address);
        } else if (scheme != "http" && scheme != "https" && scheme != "cid") {
            return;
        }
        if (address.empty()) {
            // Loading a remote image would tell the sender the mail was opened;
            // a cid: naming no part of the message shows as much as that does.
            out_ += "[image: ";
            AppendEscaped(url, out_);
            out_ += ']';
            return;
        }
        out_ += "<img src=\"";
        out_ += address;
        out_ += '"';
        for (unsigned k = 0; k < element.attributes.length; ++k) {
            const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[k]);
            const std::string attributeName = ToLower(attribute.name);
            if (attributeName == "alt") {
                Attribute("alt", attribute.value);
            } else if (attributeName != "src" && attributeName != "style" &&
                       Contains(kAllowedAttributes, attributeName)) {
                Attribute(attributeName, attribute.value);
            } else if (attributeName == "style") {
                const std::string style = FilteredStyle(attribute.value);
                if (!style.empty()) Attribute("style", style);
            }
        }
        out_ += '>';
    }

    const SanitizeOptions& options_;
    const std::vector<std::string_view>& runs_;
    std::string& out_;
    std::vector<Open> open_;
};

// Gumbo's memory for one parse: blocks of power-of-two sizes cut from large
// chunks, reused when gumbo frees them, and all given back with the arena.
// Gumbo's own teardown walks the tree recursively, as deep as the document
// nests, and would overflow the stack on a deeply nested one.
class ParseArena {
public:
    GumboOptions Options() {
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &ParseArena::Allocate;
        options.deallocator = &ParseArena::Deallocate;
        options.userdata = this;
        options.max_errors = 0;  // nothing reads them
        return options;
    }

private:
    // Before each block, keeping blocks aligned as malloc's are.
    struct alignas(std::max_align_t) Header {
        unsigned sizeClass;
    };
    static constexpr size_t kChunk = 64 * 1024;

    static void* Allocate(void* self, size_t size) { return static_cast<ParseArena*>(self)->Get(size); }
    static void Deallocate(void* self, void* block) {
        if (block != nullptr) static_cast<ParseArena*>(self)->Put(block);
    }

    void* Get(size_t size) {
        // Room for the link of a freed block, too.
        unsigned sizeClass = 1;
        while ((size_t{sizeof(Header)} << sizeClass) < size + sizeof(Header)) ++sizeClass;
        if (void* block = free_[sizeClass]) {
            free_[sizeClass] = *static_cast<void**>(block);
            return block;
        }
        const size_t bytes = size_t{sizeof(Header)} << sizeClass;
        if (left_ < bytes) {
            left_ = std::max(bytes, kChunk);
            chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(left_));
            next_ = chunks_.back().get();
        }
        auto* header = new (next_) Header{sizeClass};
        next_ += bytes;
        left_ -= bytes;
        return header + 1;
    }

    void Put(void* block) {
        const unsigned sizeClass = (static_cast<Header*>(block) - 1)->sizeClass;
        *static_cast<void**>(block) = free_[sizeClass];
        free_[sizeClass] = block;
    }

    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::array<void*, 64> free_{};  // freed blocks of each size class, linked through themselves
    std::byte* next_ = nullptr;
    size_t left_ = 0;
};

const GumboNode* BodyOf(const GumboNode* root) {
    const GumboVector& children = root->v.element.children;
    for (unsigned k = 0; k < children.length; ++k) {
        const auto* child = static_cast<const GumboNode*>(children.data[k]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
    }
    return nullptr;
}

// Shift-JIS goes through the parser, which reads UTF-8, without a table: each
// character becomes the private-use code point U+F0000 + its code, and comes
// back by arithmetic. Only codes of valid Shift-JIS form come back as bytes, so
// no reference in the document can bring back a lone byte or markup.
constexpr char32_t kShiftJisBase = 0xF0000;

bool IsKanaByte(unsigned char b) { return b >= 0xA1 && b <= 0xDF; }
bool IsTrailByte(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// Bytes that form no Shift-JIS character become "?", as the page's conversion
// of any other text makes them.
std::string ShiftJisAsCodePoints(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else if (IsKanaByte(b)) {
            AppendUtf8(out, kShiftJisBase + b);
            ++i;
        } else if (IsShiftJisLeadByte(b) && i + 1 < text.size() &&
                   IsTrailByte(static_cast<unsigned char>(text[i + 1]))) {
            AppendUtf8(out, kShiftJisBase + (char32_t{b} << 8 | static_cast<unsigned char>(text[i + 1])));
            i += 2;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

// The Shift-JIS bytes a code point of ShiftJisAsCodePoints stands for; 0 bytes
// for any other code point.
int ShiftJisBytes(char32_t c, char bytes[2]) {
    if (c < kShiftJisBase || c > kShiftJisBase + 0xFFFF) return 0;
    const unsigned code = c - kShiftJisBase;
    if (code <= 0xFF) {
        if (!IsKanaByte(code)) return 0;
        bytes[0] = static_cast<char>(code);
        return 1;
    }
    if (!IsShiftJisLeadByte(code >> 8) || !IsTrailByte(code & 0xFF)) return 0;
    bytes[0] = static_cast<char>(code >> 8);
    bytes[1] = static_cast<char>(code & 0xFF);
    return 2;
}

// The parser's UTF-8 in Shift-JIS, `missing` for what it lacks, the code
// points ShiftJisAsCodePoints made being their bytes again.
std::string CodePointsAsShiftJis(std::string_view utf8, sjis::Missing missing) {
    std::string out;
    out.reserve(utf8.size());
    size_t copied = 0;   // the text before is in `out`
    bool ascii = true;   // the text from `copied` on is ASCII, itself in Shift-JIS
    const auto flush = [&](size_t end) {
        const std::string_view text = utf8.substr(copied, end - copied);
        if (ascii) {
            out.append(text);
        } else {
            sjis::AppendFromUtf8(text, out, missing);
        }
    };
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        char bytes[2];
        int length = 0;
        if (b >= 0xF0 && i + 4 <= utf8.size()) {
            const char32_t c = (char32_t{b} & 0x07) << 18 | (char32_t(utf8[i + 1]) & 0x3F) << 12 |
                               (char32_t(utf8[i + 2]) & 0x3F) << 6 | (char32_t(utf8[i + 3]) & 0x3F);
            length = ShiftJisBytes(c, bytes);
        }
        if (length == 0) {
            ascii = false;
            i += b >= 0xF0 ? 4 : 1;
            continue;
        }
        flush(i);
        out.append(bytes, length);
        i += 4;
        copied = i;
        ascii = true;
    }
    flush(utf8.size());
    return out;
}

// The parser's UTF-8 for a document in `encoding` in Shift-JIS.
std::string ParserTextAsShiftJis(std::string_view utf8, HtmlEncoding encoding, sjis::Missing missing) {
    if (encoding == HtmlEncoding::kShiftJis) return CodePointsAsShiftJis(utf8, missing);
    std::string out;
    sjis::AppendFromUtf8(utf8, out, missing);
    return out;
}

// A document parsed, its tree living as long as this.
class ParsedHtml {
public:
    explicit ParsedHtml(std::string_view html)
        : input_(PrepareParseInput(html)),
          options_(arena_.Options()),
          output_(gumbo_parse_with_options(&options_, input_.html.data(), input_.html.size())) {}

    // The children of the body; null when there is no body (a frame set).
    const GumboVector* Body() const {
        const GumboNode* body = output_ == nullptr ? nullptr : BodyOf(output_->root);
        return body == nullptr ? nullptr : &body->v.element.children;
    }
    const std::vector<std::string_view>& Runs() const { return input_.runs; }

private:
    ParseInput input_;
    ParseArena arena_;
    GumboOptions options_;
    const GumboOutput* output_;
};

// Blocks: on lines of their own, the first ones apart by an empty line.
constexpr std::array kParagraphBlocks = std::to_array<std::string_view>({
    "blockquote", "dl", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "ol", "p", "pre", "table", "ul",
});
constexpr std::array kLineBlocks = std::to_array<std::string_view>({
    "address", "article", "aside", "caption", "center", "dd", "details", "div", "dt", "fieldset", "figcaption",
    "figure", "footer", "form", "header", "li", "main", "nav", "section", "summary", "tr",
});

// The text a reader sees in a parsed document, as UTF-8.
class TextWalker {
public:
    TextWalker(const std::vector<std::string_view>& runs, std::string& out) : runs_(runs), out_(out) {}

    void Walk(const GumboVector& children) {
        open_.push_back(Open{&children, 0, 0, false});
        while (!open_.empty()) {
            Open& top = open_.back();
            if (top.next == top.children->length) {
                Break(top.lines);
                open_.pop_back();
                continue;
            }
            const auto& node = *static_cast<const GumboNode*>(top.children->data[top.next++]);
            const bool pre = top.pre;
            if (node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE) {
                AppendWithRuns(node.v.text.text, runs_, [&](std::string_view text) { Text(text, pre); });
            } else if (node.type == GUMBO_NODE_ELEMENT) {
                Element(node.v.element, pre);
            }
        }
        if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    }

private:
    struct Open {
        const GumboVector* children;
        unsigned next;
        int lines;  // line ends after the element
        bool pre;   // white space kept
    };

    void Element(const GumboElement& element, bool pre) {
        const std::string name = ToLower(NameOf(element));
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML || Contains(kDroppedElements, name)) return;
        if (name == "br") {
            ++lines_;
            space_ = false;
            return;
        }
        if (name == "td" || name == "th") space_ = true;  // cells apart
        const int lines = Contains(kParagraphBlocks, name) ? 2 : Contains(kLineBlocks, name) ? 1 : 0;
        Break(lines);
        open_.push_back(Open{&element.children, 0, lines, pre || name == "pre"});
    }

    void Break(int lines) {
        if (lines == 0) return;
        lines_ = std::max(lines_, lines);
        space_ = false;
    }

    // What is pending goes out before the next character.
    void Settle() {
        if (out_.empty()) {
            lines_ = 0;
            space_ = false;
            return;
        }
        if (lines_ > 0) {
            out_.append(std::min(lines_, 2), '\n');
        } else if (space_ && out_.back() != '\n') {
            out_ += ' ';
        }
        lines_ = 0;
        space_ = false;
    }

    void Text(std::string_view text, bool pre) {
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (!pre && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
                space_ = true;
                continue;
            }
            Settle();
            // A no-break space is a space Shift-JIS has.
            if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
                out_ += ' ';
                ++i;
            } else {
                out_ += c;
            }
        }
    }

    const std::vector<std::string_view>& runs_;
    std::string& out_;
    std::vector<Open> open_;
    int lines_ = 0;
    bool space_ = false;
};

}  // namespace

std::string SanitizeHtml(std::string_view html, const SanitizeOptions& options) {
    const ParsedHtml parsed(html);
    std::string out;
    if (const GumboVector* body = parsed.Body()) Writer(options, parsed.Runs(), out).Write(*body);
    return out;
}

bool IsAllowedElement(std::string_view name) { return Contains(kAllowedElements, name); }

bool IsAllowedAttribute(std::string_view element, std::string_view attribute) {
    if (Contains(kAllowedAttributes, attribute)) return true;
    if (element == "a") return attribute == "href" || attribute == "target" || attribute == "rel";
    return element == "img" && (attribute == "src" || attribute == "alt");
}

std::string SanitizeHtmlToShiftJis(std::string_view html, HtmlEncoding encoding, const SanitizeOptions& options) {
    if (encoding == HtmlEncoding::kShiftJis)
        return ParserTextAsShiftJis(SanitizeHtml(ShiftJisAsCodePoints(html), options), encoding,
                                    sjis::Missing::kReference);
    return ParserTextAsShiftJis(SanitizeHtml(html, options), encoding, sjis::Missing::kReference);
}

std::string HtmlAsShiftJisText(std::string_view html, HtmlEncoding encoding, sjis::Missing missing) {
    const bool shiftJis = encoding == HtmlEncoding::kShiftJis;
    // The runs the parse keeps point into the text it was given.
    const std::string carried = shiftJis ? ShiftJisAsCodePoints(html) : std::string();
    const ParsedHtml parsed(shiftJis ? std::string_view(carried) : html);
    std::string text;
    if (const GumboVector* body = parsed.Body()) TextWalker(parsed.Runs(), text).Walk(*body);
    return ParserTextAsShiftJis(text, encoding, missing);
}

}  // namespace kovax::engine
