// Whole messages rendered through the exports and compared with golden pages and
// text files. KOVAX_UPDATE_GOLDEN=1 rewrites the golden files from the output;
// review the difference before committing it.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailmanager/engine/tests/mime_test_support.h"
#include "mailmanager/tessivar.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;
using testing::FixturePath;

// Golden files sit in the directory the KOVAX_GOLDEN macro names, for example "plain.htm" beside
// "plain.txt".
std::string GoldenPath(const std::string& name) { return std::string(KOVAX_GOLDEN) + "/" + name; }

void ExpectGolden(const std::string& name, const std::string& actual) {
    // When the variable is set at all, the output overwrites the golden file and nothing is
    // compared, so the test passes whatever was rendered.
    if (std::getenv("KOVAX_UPDATE_GOLDEN") != nullptr) {
        // Binary mode writes the output's CR LF line ends byte for byte.
        std::ofstream(GoldenPath(name), std::ios::binary) << actual;
        return;
    }
    EXPECT_EQ(actual, ReadWholeFile(GoldenPath(name))) << "golden file " << name;
}

// One parameter: a fixture message and the attachment file names the HTML export must write,
// listed in sorted order because they are compared with SortedNames.
struct Rendering {
    const char* message;
    std::vector<std::string> attachmentFiles;  // what the page writes beside it
};

class Render : public ::testing::TestWithParam<Rendering> {};

TEST_P(Render, PageAndTextMatchTheGoldenFiles) {
    const Rendering& r = GetParam();
    // The stem drops everything from the last dot, so "plain.eml" gives "plain"; a name without a
    // dot stays whole.
    const std::string stem = std::string(r.message).substr(0, std::string(r.message).rfind('.'));
    ScopedTempDir out;
    const std::string attachments = out.File("files") + "/";
    // The attachment directory must exist before the export runs; mkdir inside a fresh temporary
    // directory returns 0.
    ASSERT_EQ(::mkdir(attachments.c_str(), 0755), 0);

    MailMessage_MailToHtml(FixturePath(r.message).c_str(), out.File("page.htm").c_str(), attachments.c_str(),
                           "<h1>%s</h1>\n");
    // An empty last error is taken as success; ASSERT stops the test here, so no comparison runs
    // on a file that was never written.
    ASSERT_STREQ(Tessivar_LastError(), "");
    ExpectGolden(stem + ".htm", ReadWholeFile(out.File("page.htm")));
    EXPECT_EQ(SortedNames(attachments), r.attachmentFiles);

    MailMessage_MailToText(FixturePath(r.message).c_str(), out.File("text.txt").c_str());
    ASSERT_STREQ(Tessivar_LastError(), "");
    ExpectGolden(stem + ".txt", ReadWholeFile(out.File("text.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Render,
    ::testing::Values(Rendering{"plain.eml", {}}, Rendering{"alternative.eml", {}},
                      Rendering{"nested.eml", {"pic.jpg"}}, Rendering{"mixed.eml", {"data.zip"}},
                      Rendering{"image.eml", {"image.1.2.gif"}}, Rendering{"enriched.eml", {}},
                      Rendering{"japanese.eml",
                                {"photo.jpg", "qp.txt", "\x8b\x63\x8e\x96\x98\x5e.txt"}},
                      Rendering{"forward.eml", {"inner.bin"}}, Rendering{"flowed.eml", {}}),
    [](const ::testing::TestParamInfo<Rendering>& info) {
        // Test names take the text before the first dot, so each fixture needs a distinct first
        // segment.
        std::string name = info.param.message;
        return name.substr(0, name.find('.'));
    });

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one byte past each match, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Broken delimiters and nested alternative groups once made the walk over the
// parts go round for ever: the rendering must end, each part shown once.
TEST(RenderBrokenMail, NestedAlternativesWithBrokenDelimitersRenderOnce) {
    ScopedTempDir out;
    const std::string attachments = out.File("files") + "/";
    ASSERT_EQ(::mkdir(attachments.c_str(), 0755), 0);
    MailMessage_MailToHtml(FixturePath("render-hang.eml").c_str(), out.File("page.htm").c_str(),
                           attachments.c_str(), "");
    ASSERT_STREQ(Tessivar_LastError(), "");
    const std::string page = ReadWholeFile(out.File("page.htm"));
    // The closing tags show the page was written to its end.
    EXPECT_TRUE(page.ends_with("</body></html>")) << page;
    // The same count of part separators is required of the text rendering below.
    EXPECT_EQ(Count(page, "<hr>"), 13u) << page;
    EXPECT_EQ(Count(page, "Plain alternative."), 1u) << page;
    EXPECT_EQ(Count(page, "HTML alternative."), 1u) << page;

    MailMessage_MailToText(FixturePath("render-hang.eml").c_str(), out.File("text.txt").c_str());
    ASSERT_STREQ(Tessivar_LastError(), "");
    const std::string text = ReadWholeFile(out.File("text.txt"));
    EXPECT_EQ(Count(text, "---------------------------------------------------\r\n"), 13u) << text;
}

}  // namespace
}  // namespace kovax::engine
