/*
 * Tests the content header helpers. TableCode turns a type, subtype, encoding or disposition name
 * into a code. ParamValue picks one parameter out of a parameter text. ContentInfo::Parse fills
 * the fields and codes from a header block, using text/plain, charset=us-ascii and 7bit when
 * headers are missing or not read.
 */
#include "mailmanager/engine/content_info.h"

#include <gtest/gtest.h>

namespace kovax::engine {
namespace {

TEST(TableCode, LooksUpEachTable) {
    struct Case {
        const char* value;
        CodeTable table;
        int32_t code;
    } cases[] = {
        {"text", CodeTable::kMediaType, kTypeText},
        {"MULTIPART", CodeTable::kMediaType, kTypeMultipart},
        {"x-world", CodeTable::kMediaType, 0},
        {"X-anything", CodeTable::kSubtype, 0},
        {"model", CodeTable::kMediaType, -1},
        {"", CodeTable::kMediaType, -1},
        {"x", CodeTable::kMediaType, -1},
        {"Alternative", CodeTable::kSubtype, kSubAlternative},
        {"octet-stream", CodeTable::kSubtype, kSubOctetStream},
        {"related", CodeTable::kSubtype, -1},
        {"quoted-printable", CodeTable::kEncoding, kEncQuotedPrintable},
        {"x-uuencode", CodeTable::kEncoding, 0},
        {"Inline", CodeTable::kDisposition, kDispInline},
        {"form-data", CodeTable::kDisposition, -1},
    };
    // Names match in any case; a name beginning "x-" gives 0, while an unknown, empty or bare "x"
    // name gives -1.
    for (const auto& c : cases) EXPECT_EQ(TableCode(c.value, c.table), c.code) << c.value;
}

TEST(ParamValue, QuotingCaseAndNeighbours) {
    struct Case {
        const char* parameters;
        const char* name;
        std::string value;
    } cases[] = {
        {" boundary=\"abc\"; charset=us-ascii", "boundary", "abc"},
        {" charset=\"ISO-2022-JP\"", "CHARSET", "ISO-2022-JP"},  // value keeps its case
        {" CharSet=  \"  x y \" ", "charset=", "x y"},
        {" charset =us-ascii", "charset", ""},     // "charset =" is not "charset="
        {" name=a.txt; filename=b.txt", "name", "a.txt"},
        {" filename=b.txt", "name", "b.txt"},      // a substring match: filename= holds name=
        {" a=1", "b", ""},
        {"", "charset", ""},
        {" name=\"\"", "name", ""},
        {" name=\"", "name", "\""},
    };
    // Besides the noted cases, a name given with its '=' matches too, spaces after the '=' and
    // inside quotes are dropped, a lone opening quote stays as the value, and an absent parameter
    // gives an empty string.
    for (const auto& c : cases) EXPECT_EQ(ParamValue(c.parameters, c.name), c.value) << c.parameters;
}

TEST(ContentInfo, ParsesTypeEncodingAndDisposition) {
    struct Case {
        const char* block;
        const char* type;
        const char* subtype;
        const char* typeParameters;
        const char* encoding;
        const char* disposition;
        int32_t typeCode, subtypeCode, encodingCode, dispositionCode;
    } cases[] = {
        {"", "text", "plain", "charset=us-ascii", "7bit", "", 5, 1, 0, -1},
        {"Content-Type:text/html\n", "text", "plain", "charset=us-ascii", "7bit", "", 5, 1, 0, -1},
        {"Content-Type:\ttext/html\n", "text", "plain", "charset=us-ascii", "7bit", "", 5, 1, 0, -1},
        {"content-type: TEXT/HTML; charset=\"ISO-2022-JP\"\n", "text", "html", " charset=\"ISO-2022-JP\"",
         "7bit", "", 5, 3, 0, -1},
        {"Content-Type: x-world/x-vrml\n", "x-world", "x-vrml", "", "7bit", "", 0, 0, 0, -1},
        {"Content-Type: text\n", "text", "", "", "7bit", "", 5, -1, 0, -1},
        {"Content-Type: text/;a=b\n", "text", "", "a=b", "7bit", "", 5, -1, 0, -1},
        {"Content-Type: application/octet-stream\nContent-Transfer-Encoding: BASE64\n"
         "Content-Disposition: Attachment; filename=\"a b.pdf\"\n",
         "application", "octet-stream", "", "base64", "attachment", 0, 7, 3, 1},
        {"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable \n", "text", "plain", "",
         "quoted-printable", "", 5, 1, 2, -1},
        {"Content-Disposition: inline/odd; name=x\n", "text", "plain", "charset=us-ascii", "7bit", "inline",
         5, 1, 0, 2},
        {"Content-Type: multipart/mixed;\n boundary=\"b\"\n", "multipart", "mixed", "\n boundary=\"b\"",
         "7bit", "", 4, 9, 0, -1},
    };
    // Per the cases, a header whose colon is not followed by a space leaves the defaults. A header
    // that is read clears the default parameters, lower-cases type and encoding but not parameter
    // values, drops the encoding's trailing space and keeps a folded line's newline. A disposition
    // stops before its '/'.
    for (const auto& c : cases) {
        // A fresh ContentInfo is made for each case, so no field is left over from an earlier
        // block.
        ContentInfo info;
        info.Parse(c.block);
        SCOPED_TRACE(c.block);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.subtype, c.subtype);
        EXPECT_EQ(info.typeParameters, c.typeParameters);
        EXPECT_EQ(info.encoding, c.encoding);
        EXPECT_EQ(info.disposition, c.disposition);
        EXPECT_EQ(info.typeCode, c.typeCode);
        EXPECT_EQ(info.subtypeCode, c.subtypeCode);
        EXPECT_EQ(info.encodingCode, c.encodingCode);
        EXPECT_EQ(info.dispositionCode, c.dispositionCode);
    }
}

}  // namespace
}  // namespace kovax::engine
