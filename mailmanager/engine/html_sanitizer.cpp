#include "mailmanager/engine/html_sanitizer.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <memory>

#include "mailmanager/engine/content_info.h"
#include "platform/ascii_text.h"

namespace kovax::engine {

namespace {

// Deeper elements are left out: the walk recurses, and no mail nests this deep.
constexpr int kMaxDepth = 400;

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
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\0': break;
            default: out += c;
        }
    }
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
    Writer(const SanitizeOptions& options, std::string& out) : options_(options), out_(out) {}

    void Children(const GumboVector& children, int depth) {
        for (unsigned k = 0; k < children.length; ++k) Node(*static_cast<const GumboNode*>(children.data[k]), depth);
    }

private:
    void Node(const GumboNode& node, int depth) {
        switch (node.type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
                AppendEscaped(node.v.text.text, out_);
                break;
            case GUMBO_NODE_ELEMENT:
                if (depth < kMaxDepth) Element(node.v.element, depth);
                break;
            default:  // comments, CDATA, templates, the document
                break;
        }
    }

    void Element(const GumboElement& element, int depth) {
        const std::string name = ToLower(NameOf(element));
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML || Contains(kDroppedElements, name)) return;
        if (!Contains(kAllowedElements, name)) {
            Children(element.children, depth + 1);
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
        Children(element.children, depth + 1);
        out_ += "</";
        out_ += name;
        out_ += '>';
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
    std::string& out_;
};

struct OutputDeleter {
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

const GumboNode* BodyOf(const GumboNode* root) {
    const GumboVector& children = root->v.element.children;
    for (unsigned k = 0; k < children.length; ++k) {
        const auto* child = static_cast<const GumboNode*>(children.data[k]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
    }
    return nullptr;
}

}  // namespace

std::string SanitizeHtml(std::string_view html, const SanitizeOptions& options) {
    std::unique_ptr<GumboOutput, OutputDeleter> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
    std::string out;
    if (!output) return out;
    const GumboNode* body = BodyOf(output->root);
    if (body == nullptr) return out;
    Writer(options, out).Children(body->v.element.children, 0);
    return out;
}

bool IsAllowedElement(std::string_view name) { return Contains(kAllowedElements, name); }

bool IsAllowedAttribute(std::string_view element, std::string_view attribute) {
    if (Contains(kAllowedAttributes, attribute)) return true;
    if (element == "a") return attribute == "href" || attribute == "target" || attribute == "rel";
    return element == "img" && (attribute == "src" || attribute == "alt");
}

}  // namespace kovax::engine
