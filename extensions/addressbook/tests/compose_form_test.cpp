/*
 * Tests the two halves of the compose page. ReadChoice turns the posted recipient checkboxes and
 * hidden address fields into an ordered list of chosen addresses. FillComposeTemplate copies a
 * page template to a sink and writes those addresses into its To and Cc fields. Choose and Fill
 * adapt a plain map and a string to the lookup callback and the sink that these functions take.
 */
#include "extensions/addressbook/compose_form.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovax::addressbook {
namespace {

using Params = std::map<std::string, std::string>;

// An absent parameter comes back as an empty string, so ReadChoice cannot tell a missing field
// from an empty one. The tables below rely on this to leave a row unticked or without an address.
std::vector<ChosenAddress> Choose(const Params& params) {
    return ReadChoice([&](const std::string& name) {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    });
}

std::string Fill(std::string_view tmpl, const std::vector<ChosenAddress>& choice) {
    std::string out;
    // The sink appends into out, so the whole page written by FillComposeTemplate comes back as
    // one string and can be compared byte for byte.
    StringSink sink(out);
    FillComposeTemplate(tmpl, choice, sink);
    return out;
}

// In the first case, row 2 has an address but no tick, so it is skipped and reading goes on to row
// 3. In the third case, row 2 is ticked but has no EMAIL field, which ends the scan even though
// row 3 is complete. A row with both TO and CC ticked becomes one entry of kind Both.
TEST(ReadChoice, TakesTickedRowsInOrderUntilTheFirstRowWithoutAnAddress) {
    struct Case {
        const char* what;
        Params params;
        std::vector<ChosenAddress> choice;
    } const cases[] = {
        {"rows 1 To, 2 nothing, 3 both",
         {{"TO0001", "TO"}, {"EMAIL0001", "a1"}, {"EMAIL0002", "a2"},
          {"TO0003", "TO"}, {"CC0003", "CC"}, {"EMAIL0003", "a3"}},
         {{"a1", RecipientKind::To}, {"a3", RecipientKind::Both}}},
        {"Cc alone",
         {{"CC0001", "CC"}, {"EMAIL0001", "c1"}},
         {{"c1", RecipientKind::Cc}}},
        {"row 2 has no address: row 3 is not read",
         {{"TO0001", "TO"}, {"EMAIL0001", "a1"}, {"TO0002", "TO"},
          {"TO0003", "TO"}, {"EMAIL0003", "a3"}},
         {{"a1", RecipientKind::To}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Choose(c.params), c.choice) << c.what;
    }
}

TEST(ReadChoice, StopsAtTheLimitOfChosenAddresses) {
    Params params;
    for (size_t row = 1; row <= kMaxChosenAddresses + 5; ++row) {
        // Dropping the leading 1 gives a zero-padded four-digit row number, matching the TO0001
        // naming of the form: row 7 gives 10007, then 0007.
        const std::string digits = std::to_string(10000 + row).substr(1);
        params["TO" + digits] = "TO";
        params["EMAIL" + digits] = "a" + std::to_string(row);
    }
    const auto choice = Choose(params);
    ASSERT_EQ(choice.size(), kMaxChosenAddresses);
    // Every row is ticked and rows are taken in order, so the last one kept is row
    // kMaxChosenAddresses. Expecting a1000 ties that limit to 1000.
    EXPECT_EQ(choice.back().address, "a1000");
}

TEST(FillComposeTemplate, PutsTheChosenAddressesAfterEachFieldName) {
    // The To field gets the To and Both addresses and the Cc field gets the Cc and Both ones, each
    // in choice order and joined by a comma and a space, as in a1@x, b3@x.
    const std::vector<ChosenAddress> choice = {
        {"a1@x", RecipientKind::To}, {"c2@x", RecipientKind::Cc}, {"b3@x", RecipientKind::Both}};
    struct Case {
        const char* what;
        const char* tmpl;
        const char* page;
    } const cases[] = {
        {"both fields",
         "<INPUT NAME=\"TO\" SIZE=60>\r\n<INPUT NAME=\"CC\" SIZE=60>",
         "<INPUT NAME=\"TO\" VALUE=\"a1@x, b3@x\" SIZE=60>\r\n<INPUT NAME=\"CC\" VALUE=\"c2@x, b3@x\" SIZE=60>"},
        {"the tag's end right after the name stays",
         "<INPUT NAME=\"TO\"><INPUT NAME=\"CC\">",
         "<INPUT NAME=\"TO\" VALUE=\"a1@x, b3@x\" ><INPUT NAME=\"CC\" VALUE=\"c2@x, b3@x\" >"},
        {"a name at the very end", "NAME=\"CC\"", "NAME=\"CC\" VALUE=\"c2@x, b3@x\" "},
        {"every field of the name is filled",
         "\"TO\" \"TO\" ", "\"TO\" VALUE=\"a1@x, b3@x\" \"TO\" VALUE=\"a1@x, b3@x\" "},
        {"only the whole quoted upper-case names",
         "NAME=\"to\" VALUE=\"TOKYO\" \"CCC\" \"TO", "NAME=\"to\" VALUE=\"TOKYO\" \"CCC\" \"TO"},
        {"no field", "<P>plain</P>", "<P>plain</P>"},
        {"empty", "", ""},
    };
    // Each matched quoted name is followed by the inserted VALUE attribute and a trailing space.
    // Matching is case-sensitive and needs the closing quote, so "to", "TOKYO", "CCC" and an
    // unclosed "TO are copied unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(Fill(c.tmpl, choice), c.page) << c.what;
    }
    // With nothing chosen, the fields still get an empty VALUE attribute rather than being left
    // alone.
    EXPECT_EQ(Fill("<INPUT NAME=\"TO\" ><INPUT NAME=\"CC\" >", {}),
              "<INPUT NAME=\"TO\" VALUE=\"\" ><INPUT NAME=\"CC\" VALUE=\"\" >");
}

TEST(FillComposeTemplate, AddressesAreEscapedInTheAttribute) {
    const std::vector<ChosenAddress> choice = {{"\"><script>alert(1)</script>&", RecipientKind::To}};
    // Quote, angle brackets and ampersand are replaced by entities, so the address cannot end the
    // attribute or open a tag.
    EXPECT_EQ(Fill("<INPUT NAME=\"TO\" >", choice),
              "<INPUT NAME=\"TO\" VALUE=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;\" >");
}

// A style sheet of 20 KB before the fields and a long tail after them: nothing
// of the page may be lost, wherever the fields stand.
TEST(FillComposeTemplate, LargeTemplateWithFieldsNearItsEndIsWrittenWhole) {
    const std::string style = "<STYLE>" + std::string(20000, 's') + "</STYLE>\r\n";
    const std::string tail = "\r\n" + std::string(5000, 't') + "</FORM></BODY></HTML>\r\n";
    const std::string tmpl = style + "<INPUT NAME=\"TO\" SIZE=60>" + "<INPUT NAME=\"CC\" SIZE=60>" + tail;
    // The whole page is compared, so any piece of the style or tail that is dropped or written
    // twice fails the test.
    const std::string page = Fill(tmpl, {{"a@x", RecipientKind::Both}});
    EXPECT_EQ(page, style + "<INPUT NAME=\"TO\" VALUE=\"a@x\" SIZE=60>" +
                        "<INPUT NAME=\"CC\" VALUE=\"a@x\" SIZE=60>" + tail);
    const std::string noField = std::string(30000, 'x');
    // A template with no field at all must come back unchanged, whatever its length.
    EXPECT_EQ(Fill(noField, {}), noField);
}

}  // namespace
}  // namespace kovax::addressbook
