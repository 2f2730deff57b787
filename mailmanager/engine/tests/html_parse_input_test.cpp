#include "mailmanager/engine/html_parse_input.h"

#include <gumbo.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovax::engine {
namespace {

const std::string kStandIn0 = "\xF4\x80\x80\x80";
const std::string kStandIn1 = "\xF4\x80\x80\x81";
const std::string kStandIn2 = "\xF4\x80\x80\x82";

std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST(PrepareParseInput, LongPlainTextStandsInAndNothingElse) {
    struct Case {
        const char* what;
        std::string in, html;
        std::vector<std::string> runs;
    };
    const Case cases[] = {
        {"a run of text", "<p>Hello, this is a long line</p>", "<p>" + kStandIn0 + "</p>",
         {"Hello, this is a long line"}},
        {"short text stays", "<p>Hi there</p>", "<p>Hi there</p>", {}},
        {"a reference stays whole", "&amp;amp and more text", "&amp;" + kStandIn0, {"amp and more text"}},
        {"attribute values stay, even with >", "<a title=\"x > long attribute text\">link text is long</a>",
         "<a title=\"x > long attribute text\">" + kStandIn0 + "</a>", {"link text is long"}},
        {"raw text stays", "<script>var longVariableName = 1;</script><style>p { color: red }</style>",
         "<script>var longVariableName = 1;</script><style>p { color: red }</style>", {}},
        {"comments and declarations stay", "<!DOCTYPE html><!-- a long comment text --><?xml long processing?>",
         "<!DOCTYPE html><!-- a long comment text --><?xml long processing?>", {}},
        {"line ends, controls and invalid UTF-8 end runs; a run never starts with a blank",
         "first line of text\r\nsecond line of text\x01 rest\xff more text here",
         kStandIn0 + "\r\n" + kStandIn1 + "\x01 rest\xff " + kStandIn2,
         {"first line of text", "second line of text", "more text here"}},
        {"UTF-8 text runs", "<b>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99</b>",
         "<b>" + kStandIn0 + "</b>", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99"}},
        {"a document holding a stand-in's code point keeps its text",
         "<p>some long text here</p>&#x100000;", "<p>some long text here</p>&#x100000;", {}},
        {"raw, too", "<p>some long text here \xF4\x80\x80\x81</p>", "<p>some long text here \xF4\x80\x80\x81</p>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ParseInput input = PrepareParseInput(c.in);
        EXPECT_EQ(input.html, c.html);
        // runs holds views; copying them into strings lets them compare with the expected list.
        EXPECT_EQ(std::vector<std::string>(input.runs.begin(), input.runs.end()), c.runs);
        // Nothing here nests deep enough to be left out.
        EXPECT_EQ(input.leftOut, 0u);
    }
}

// The tree as text: names, attributes, and text with each stand-in as its run.
void Serialize(const GumboNode& node, const std::vector<std::string_view>& runs, std::string& out) {
    if (node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE || node.type == GUMBO_NODE_CDATA) {
        AppendWithRuns(node.v.text.text, runs, [&](std::string_view text) { out.append(text); });
        out += '|';
        return;
    }
    // Comments are left out of the comparison.
    if (node.type == GUMBO_NODE_COMMENT) return;
    // The document node keeps its children in v.document; elements and templates switch to their
    // element's children below.
    const GumboVector* children = &node.v.document.children;
    if (node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE) {
        const GumboElement& element = node.v.element;
        GumboStringPiece name = element.original_tag;
        // gumbo_tag_from_original_text narrows the original tag text to its name, so unknown tags
        // are told apart by name as well as by tag number.
        gumbo_tag_from_original_text(&name);
        out += "<" + std::to_string(element.tag) + std::string(name.data, name.length);
        for (unsigned k = 0; k < element.attributes.length; ++k) {
            const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[k]);
            out += std::string(" ") + a->name + "=" + a->value;
        }
        out += ">";
        children = &element.children;
    }
    for (unsigned k = 0; k < children->length; ++k) Serialize(*static_cast<const GumboNode*>(children->data[k]), runs, out);
    // '/' closes every element and the document, so nesting must match too.
    out += "/";
}

std::string Tree(std::string_view html, const std::vector<std::string_view>& runs) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::string out;
    Serialize(*output->document, runs, out);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return out;
}

// Stand-ins are parsed into the place of their text, wherever that is.
TEST(PrepareParseInput, TreeIsTheSameWithStandIns) {
    const std::string text = "some plain text, long enough";
    // Each '%' becomes text below. The documents cover places where the parser moves, reopens or
    // treats text specially: before html, in the head, fostered out of tables, in select, pre and
    // textarea, and in misnested formatting. They also cover foreign content, framesets, raw text,
    // CDATA, plaintext and templates.
    const char* const documents[] = {
        "before the document <html><head><title>a title</title></head><body>%</body></html>",
        "<html><head>% in the head<meta charset=utf-8></head><body>b</body></html>",
        "<table>% fostered out<tr><td>% in a cell</td></tr>% after a row</table>",
        "<table><colgroup>% ends the group</colgroup></table>",
        "<select><option>% an option<option>%</select>",
        "<pre>%\n%</pre><textarea>%</textarea><listing>%</listing>",
        "<p>% <b>% <i>%</b>% </i>%</p>%",
        "<svg><title>%</title><desc>%</desc>%</svg><math><mi>%</mi></math>",
        "%<frameset>%</frameset>%",
        "<a href='x'>%</a><p title=\"%\" alt='%'>% &amp; %&copy;%&#x41;%</p>",
        "<div>%<div/>%<br/>%</div></span>%",
        "<body>%</body>%</html>%",
        "<p>%<script>%</script>%<style>%</style>%<!-- % -->%<?x %?>%",
        "%<![CDATA[ % ]]>%<svg><![CDATA[ %>% ]]></svg>%",
        "<p a=\"1\"b='2'c=3 d>% <p/a>%<p\tx=\"y\"/>%",
        "%<plaintext>% <b>%</b>",
        "<template>%</template><noscript>%</noscript><noembed>%</noembed>",
        "<ul><li>%<li>%</ul><dl><dt>%<dd>%</dl>",
        "<h1>%<h2>%</h1>%<button>%<button>%",
        "text with\ttabs\fand\vvertical %\x7f% \xC2\x85%",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        std::string html;
        for (const char* p = document; *p != '\0'; ++p) html += *p == '%' ? text : std::string(1, *p);
        const ParseInput input = PrepareParseInput(html);
        EXPECT_FALSE(input.runs.empty());
        EXPECT_EQ(Tree(input.html, input.runs), Tree(html, {}));
    }
}

TEST(PrepareParseInput, DeepStartTagsAreLeftOutWithTheirEndTagsAndTheTextStays) {
    // Fifty start tags past the limit must go, and as many end tags with them, while the text and
    // what follows stay.
    const size_t deep = kMaxParseNesting + 50;
    for (const std::string open : {"<div>", "<b>", "<span class=x>", "<font size=2>"}) {
        SCOPED_TRACE(open);
        // The element name runs from after '<' to the first blank or '>', as "span" from "<span
        // class=x>".
        const std::string name = open.substr(1, open.find_first_of(" >") - 1);
        const std::string html = Repeat(open, deep) + "deep text" + Repeat("</" + name + ">", deep) + "after";
        const ParseInput input = PrepareParseInput(html);
        EXPECT_EQ(input.leftOut, 50u);
        EXPECT_EQ(input.html, Repeat(open, kMaxParseNesting) + "deep text" +
                                  Repeat("</" + name + ">", kMaxParseNesting) + "after");
    }
    // What closes by itself does not nest.
    for (const std::string open : {"<p>", "<li>", "<td>", "<tr><td>", "<dt>", "<option>", "<a href=x>", "<br>",
                                   "<p><b>", "<h1>"}) {
        SCOPED_TRACE(open);
        // Twice the limit of these must come back unchanged, since they do not nest.
        const std::string html = Repeat(open + "text", 2 * kMaxParseNesting);
        EXPECT_EQ(PrepareParseInput(html).html, html);
    }
}

// The parser checks each attribute against those before it in its tag, so a
// tag of many attributes took time growing with their square.
TEST(PrepareParseInput, TagsKeepAtMostTheAttributeLimit) {
    std::string many;
    // many holds 30 attributes past the limit and kept the first kMaxParseAttributes of them, each
    // named a<i> with value i.
    for (size_t i = 0; i < kMaxParseAttributes + 30; ++i) many += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    std::string kept;
    for (size_t i = 0; i < kMaxParseAttributes; ++i) kept += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    struct Case {
        const char* what;
        std::string in, html;
        size_t attributesLeftOut;
    };
    // Cut attributes leave blanks, as the two before '>' show. An end tag's attributes all go and
    // count, here 2, as do those of html and body, 1 plus 2. A '/' inside a tag does not end it,
    // and a tag cut off by the document's end still keeps the first ones.
    const Case cases[] = {
        {"a start tag keeps the first ones", "<p" + many + ">x</p>", "<p" + kept + "  >x</p>", 30},
        {"up to the limit nothing changes", "<p" + kept + ">x</p>", "<p" + kept + ">x</p>", 0},
        {"self-closing stays so", "<br" + many + "/>", "<br" + kept + "  />", 30},
        {"a slash before the cut does not close it", "<p a/b c>x</p>", "<p a/b c>x</p>", 0},
        {"end tags keep none", "<p>x</p a=1 b=\">\">y", "<p>x</p  >y", 2},
        {"html and body keep none", "<html lang=ja><body onload=x bgcolor=red>y", "<html  ><body  >y", 3},
        {"a tag the document ends in", "<p" + many, "<p" + kept + " ", 30},
        {"raw text tags too", "<style" + many + ">a{}</style>", "<style" + kept + "  >a{}</style>", 30},
    };
    for (const Case& c : cases) {
        const ParseInput input = PrepareParseInput(c.in);
        EXPECT_EQ(input.html, c.html) << c.what;
        EXPECT_EQ(input.attributesLeftOut, c.attributesLeftOut) << c.what;
    }
}

}  // namespace
}  // namespace kovax::engine
