// The HTML sanitizer on arbitrary bytes: whatever comes in, what comes out must
// parse into allowlisted elements and attributes only, with no script element,
// no event handler attribute and no javascript: address.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailmanager/engine/html_sanitizer.h"
#include "platform/ascii_text.h"

namespace {

using kovax::engine::IsAllowedAttribute;
using kovax::engine::IsAllowedElement;

// What a browser makes of an address's scheme: blanks and controls do not count.
bool IsScriptAddress(std::string_view value) {
    std::string compact;
    for (const char c : value)
        if (static_cast<unsigned char>(c) > 0x20) compact += kovax::ToLowerAscii(c);
    return compact.starts_with("javascript:") || compact.starts_with("vbscript:");
}

[[noreturn]] void Fail(std::string_view what, std::string_view name) {
    std::fprintf(stderr, "sanitizer let through %.*s \"%.*s\"\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
}

void Check(const GumboNode& node, bool inBody) {
    if (node.type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& element = node.v.element;
    const std::string name = element.tag == GUMBO_TAG_UNKNOWN
                                 ? std::string(element.original_tag.data, element.original_tag.length)
                                 : gumbo_normalized_tagname(element.tag);
    // The parser adds html, head and body around any fragment.
    const bool frame = element.tag == GUMBO_TAG_HTML || element.tag == GUMBO_TAG_HEAD || element.tag == GUMBO_TAG_BODY;
    if (name == "script" || (inBody && !frame && !IsAllowedElement(name))) Fail("element", name);
    for (unsigned k = 0; k < element.attributes.length; ++k) {
        const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[k]);
        const std::string attributeName = kovax::ToLower(attribute.name);
        // Addresses: a title may well read "javascript:", an href or src may not.
        const bool address = attributeName == "href" || attributeName == "src" || attributeName == "action" ||
                             attributeName == "background" || attributeName == "formaction";
        if (attributeName.starts_with("on") || (address && IsScriptAddress(attribute.value)))
            Fail("attribute", attribute.value);
        if (!frame && !IsAllowedAttribute(name, attributeName)) Fail("attribute", attributeName);
    }
    for (unsigned k = 0; k < element.children.length; ++k)
        Check(*static_cast<const GumboNode*>(element.children.data[k]), inBody || element.tag == GUMBO_TAG_BODY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovax::engine::SanitizeOptions options;
    options.cidAddress = [](std::string_view id) { return id.empty() ? std::string() : std::string("part.png"); };
    const std::string out =
        kovax::engine::SanitizeHtml(std::string_view(reinterpret_cast<const char*>(data), size), options);
    GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, out.data(), out.size());
    Check(*parsed->root, false);
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
    return 0;
}
