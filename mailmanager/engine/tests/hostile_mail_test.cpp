// Hostile mail through the box build: whatever a message holds, no page the
// build writes can run script, load from elsewhere or send anything, and no
// file it writes lands outside the box or has a control character in its name.
#include <gumbo.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mailmanager/tessivar.h"
#include "platform/ascii_text.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;

// Pages and attachments are linked by their bare names, relative to the box
// (the formats the engine starts with, so no later test sees other ones).
constexpr const char* kLinkFormat = "%s";

std::string HostileDir() { return std::string(KOVAX_FIXTURES) + "/hostile"; }

// A browser ignores blanks and controls in a scheme.
std::string CompactLower(std::string_view value) {
    std::string out;
    for (const char c : value)
        if (static_cast<unsigned char>(c) > 0x20) out += ToLowerAscii(c);
    return out;
}

// A relative address naming a file of the box itself; "" for none.
std::string OwnFile(std::string_view value) {
    if (value.empty() || value.find_first_of("/\\:?#") != std::string_view::npos) return {};
    std::string name;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && HexDigitValue(value[i + 1]) >= 0 &&
            HexDigitValue(value[i + 2]) >= 0) {
            name += static_cast<char>(HexDigitValue(value[i + 1]) << 4 | HexDigitValue(value[i + 2]));
            i += 2;
        } else {
            name += value[i];
        }
    }
    return name;
}

bool IsSafeAddress(std::string_view attribute, std::string_view value, const std::string& box) {
    const std::string v = CompactLower(value);
    if (v.starts_with("http://") || v.starts_with("https://") || v.starts_with("mailto:") || v.starts_with("#"))
        return true;
    if (const std::string own = OwnFile(value); !own.empty()) return std::filesystem::is_regular_file(box + own);
    if (attribute == "src")
        for (const char* type : {"image/png", "image/gif", "image/jpeg", "image/webp", "image/bmp"})
            if (v.starts_with(std::string("data:") + type + ";") || v.starts_with(std::string("data:") + type + ","))
                return true;
    return false;
}

constexpr std::string_view kForbiddenElements[] = {
    "script", "iframe", "frame", "frameset", "object", "embed", "applet", "form", "input", "button",
    "textarea", "select", "base", "meta", "link", "style", "svg", "math", "template", "noscript",
    "video", "audio", "source", "isindex", "param",
};
constexpr std::string_view kForbiddenAttributes[] = {
    "action", "formaction", "srcdoc", "background", "ping", "xlink:href", "http-equiv", "data", "code",
};
// Markup that must not appear as such anywhere in a page (as text it is escaped).
constexpr std::string_view kForbiddenMarkup[] = {
    "<script", "<iframe", "<frame", "<object", "<embed", "<applet", "<form", "<base", "<meta", "<link",
    "<style", "<svg", "<math", "<template", "<noscript", "<input", "<button", "<isindex",
};

void CheckElement(const GumboNode& node, const std::string& page, const std::string& box,
                  std::vector<std::string>& faults) {
    if (node.type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& element = node.v.element;
    std::string name = element.tag == GUMBO_TAG_UNKNOWN
                           ? ToLower(std::string_view(element.original_tag.data, element.original_tag.length))
                           : gumbo_normalized_tagname(element.tag);
    if (std::find(std::begin(kForbiddenElements), std::end(kForbiddenElements), name) != std::end(kForbiddenElements))
        faults.push_back(page + ": element " + name);
    for (unsigned k = 0; k < element.attributes.length; ++k) {
        const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[k]);
        const std::string attributeName = ToLower(attribute.name);
        const std::string_view value = attribute.value;
        const std::string where = page + ": <" + name + " " + attributeName + "=\"" + std::string(value) + "\">";
        if (attributeName.starts_with("on") ||
            std::find(std::begin(kForbiddenAttributes), std::end(kForbiddenAttributes), attributeName) !=
                std::end(kForbiddenAttributes))
            faults.push_back(where);
        if ((attributeName == "href" || attributeName == "src") && !IsSafeAddress(attributeName, value, box))
            faults.push_back(where);
        if (attributeName == "style") {
            const std::string style = CompactLower(value);
            for (const char* bad : {"url(", "expression", "@import", "\\", "javascript", "behavior", "binding"})
                if (style.find(bad) != std::string::npos) faults.push_back(where);
        }
    }
    for (unsigned k = 0; k < element.children.length; ++k)
        CheckElement(*static_cast<const GumboNode*>(element.children.data[k]), page, box, faults);
}

// What in a page of the box directory `box` could run, load or send.
std::vector<std::string> PageFaults(const std::string& name, const std::string& html, const std::string& box) {
    std::vector<std::string> faults;
    const std::string lower = ToLower(html);
    for (const std::string_view markup : kForbiddenMarkup)
        if (lower.find(markup) != std::string::npos) faults.push_back(name + ": markup " + std::string(markup));
    GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    CheckElement(*parsed->root, name, box, faults);
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
    return faults;
}

std::vector<std::string> HostileMessages() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(HostileDir()))
        if (entry.path().extension() == ".eml") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The check itself must catch what it is there for.
TEST(HostileMail, TheCheckFindsWhatCouldRun) {
    ScopedTempDir box;
    box.Write("a b.txt", "a");
    const std::string dir = box.Path() + "/";
    const char* const bad[] = {
        "<p onclick=\"x()\">", "<a href=\" java\tscript:x()\">", "<SCRIPT>x()</SCRIPT>",
        "<img src=\"data:text/html,x\">", "<div style=\"background: URL(x)\">", "<a href=\"//evil.example/\">",
        "<META http-equiv=refresh content=0>", "<a href=\"missing.htm\">", "<a href=\"../a%20b.txt\">",
        "<form action=x>",
    };
    for (const char* html : bad) EXPECT_FALSE(PageFaults("t", html, dir).empty()) << html;
    EXPECT_TRUE(PageFaults("t", "<a href=\"a%20b.txt\">a</a><a href=\"https://x.jp/\">b</a>"
                                "<img src=\"data:image/png;base64,AA==\"><p style=\"color: red\">&lt;script&gt;</p>", dir)
                    .empty());
}

TEST(HostileMail, BoxBuildWritesNothingThatRunsOrLoads) {
    ScopedTempDir box;
    const std::string dir = box.Path() + "/";
    const std::vector<std::string> messages = HostileMessages();
    ASSERT_GE(messages.size(), 6u);
    for (const std::string& name : messages)
        std::filesystem::copy_file(HostileDir() + "/" + name, dir + name);

    EXPECT_EQ(Tessivar_GenerateHTML(dir.c_str(), dir.c_str(), "*.eml", "<h2>%s</h2>", kLinkFormat, kLinkFormat),
              static_cast<int32_t>(messages.size()))
        << Tessivar_LastError();

    std::vector<std::string> pages = {"summary.htm"};
    for (const std::string& name : messages) pages.push_back(name.substr(0, name.rfind('.')) + ".htm");
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        const std::string html = ReadWholeFile(dir + page);
        ASSERT_TRUE(html.starts_with("<html><body")) << "written by the box build";
        for (const std::string& fault : PageFaults(page, html, dir)) ADD_FAILURE() << fault;
    }

    // Every other file the build wrote: a plain file in the box, named without
    // controls. (Names may hold markup characters: pages escape them.)
    for (const auto& entry : std::filesystem::directory_iterator(box.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".eml") || std::find(pages.begin(), pages.end(), name) != pages.end()) continue;
        SCOPED_TRACE(name);
        EXPECT_TRUE(entry.is_regular_file());
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    }
}

}  // namespace
}  // namespace kovax::engine
