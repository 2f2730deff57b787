#include "mailmanager/engine/mime_part.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/engine_limits.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/tests/mime_test_support.h"

namespace kovax::engine {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using testing::BodyText;
using testing::DescribeTree;
using testing::FixtureWithLineEnds;

// Every tree test runs on the fixture as stored (CR LF) and with LF line ends:
// both must give the same tree and the same bodies.
class PartTree : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<MailMessage> Load(const std::string& name) {
        auto message = std::make_unique<MailMessage>(FixtureWithLineEnds(name, GetParam(), dir_));
        message->ParseBody(0, -1);
        return message;
    }
    ScopedTempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(LineEnds, PartTree, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lf" : "CrLf"; });

std::vector<const MimePart*> Parts(const MimePart& root) {
    std::vector<const MimePart*> parts{&root};
    for (size_t i = 0; i < parts.size(); ++i) {
        std::vector<const MimePart*> children;
        for (const MimePart* c = parts[i]->FirstChild(); c; c = c->NextSibling()) children.push_back(c);
        parts.insert(parts.begin() + long(i) + 1, children.begin(), children.end());
    }
    return parts;
}

TEST_P(PartTree, SplitsNestedMultipartsWithNumbersAndOffsets) {
    auto message = Load("nested.eml");
    EXPECT_EQ(DescribeTree(*message), (std::vector<std::string>{
                                          "1. multipart/mixed",
                                          "1.1. text/plain",
                                          "1.2. multipart/alternative",
                                          "1.2.1. text/plain",
                                          "1.2.2. text/html",
                                          "1.3. image/jpeg",
                                      }));
    const auto parts = Parts(*message->RootPart());
    const std::string bytes = ReadWholeFile(message->FilePath().Text());

    // Each part's header block starts right after its delimiter line.
    const std::string nl = GetParam() ? "\n" : "\r\n";
    EXPECT_EQ(parts[0]->StartOffset(), 0);
    EXPECT_EQ(parts[0]->EndOffset(), int64_t(bytes.size()));
    EXPECT_EQ(parts[1]->StartOffset(), int64_t(bytes.find("--outer" + nl) + 7 + nl.size()));
    EXPECT_EQ(parts[3]->StartOffset(), int64_t(bytes.find("--alt-b" + nl) + 7 + nl.size()));
    EXPECT_EQ(parts[0]->BodyOffset(), int64_t(bytes.find(nl + nl) + 2 * nl.size()));

    // Bodies run from the first body line to the line end before the delimiter,
    // so the one-character last line "x" is kept.
    EXPECT_EQ(BodyText(*parts[1]), "First part.\nx");
    EXPECT_EQ(BodyText(*parts[3]), "Plain alternative.");
    EXPECT_EQ(BodyText(*parts[4]), "<p>HTML alternative.</p>");
    EXPECT_EQ(BodyText(*parts[5]), "/9j/4AAQSkZJRg==");
    EXPECT_EQ(BodyText(*parts[2]),
              "--alt-b\nContent-Type: text/plain\n\nPlain alternative.\n--alt-b\n"
              "Content-Type: text/html\n\n<p>HTML alternative.</p>\n--alt-b--");

    EXPECT_EQ(parts[5]->Info().encodingCode, kEncBase64);
    EXPECT_EQ(ParamValue(parts[5]->Info().dispositionParameters, "filename"), "pic.jpg");
    EXPECT_EQ(parts[5]->Classify(), kPresentInlineImage);
    EXPECT_EQ(parts[1]->Classify(), kPresentNone);
}

TEST_P(PartTree, LosesTheSegmentWithoutClosingDelimiter) {
    auto message = Load("unclosed.eml");
    EXPECT_EQ(DescribeTree(*message), (std::vector<std::string>{"1. multipart/mixed", "1.1. text/plain"}));
    // A part without headers is text/plain, us-ascii, 7bit.
    const MimePart* part = message->RootPart()->FirstChild();
    EXPECT_EQ(part->Info().typeParameters, "charset=us-ascii");
    EXPECT_EQ(BodyText(*part), "kept");
}

TEST_P(PartTree, SinglePartMessageIsOneLeaf) {
    auto message = Load("plain.eml");
    EXPECT_EQ(DescribeTree(*message), (std::vector<std::string>{"1. text/plain"}));
    const MimePart* root = message->RootPart();
    EXPECT_EQ(root->Info().typeCode, kTypeText);
    EXPECT_EQ(root->Info().subtypeCode, kSubPlain);
    EXPECT_EQ(root->Info().encodingCode, kEnc7bit);
    EXPECT_EQ(root->Info().dispositionCode, -1);
    EXPECT_EQ(BodyText(*root), "Just text.\n");  // a root part runs to the file's end
}

// The numbers of the parts a walk visits.
std::vector<std::string> Walk(const MailMessage& message, bool select, int32_t maxSubtype) {
    std::vector<std::string> visited;
    for (const MimePart& p : message.Leaves(select, maxSubtype)) visited.push_back(p.PartNumber());
    return visited;
}

TEST_P(PartTree, LeafWalksChooseOneAlternativeAndGoOnAfterTheGroup) {
    struct Case {
        const char* fixture;
        bool select;
        int32_t maxSubtype;
        std::vector<std::string> visited;
    } cases[] = {
        // The part after the alternative group is reached in every walk.
        {"nested.eml", true, 3, {"1.1.", "1.2.2.", "1.3."}},
        {"nested.eml", true, 1, {"1.1.", "1.2.1.", "1.3."}},
        {"nested.eml", true, -1, {"1.1.", "1.3."}},
        {"nested.eml", false, -1, {"1.1.", "1.2.1.", "1.2.2.", "1.3."}},
        // Plain (1), enriched (2), html (3): the last one within the limit.
        {"alternative.eml", true, 3, {"1.3."}},
        {"alternative.eml", true, 2, {"1.2."}},
        {"alternative.eml", true, 1, {"1.1."}},
        {"alternative.eml", true, -1, {"1.1."}},  // nothing qualifies: the first child
        {"alternative.eml", false, 0, {"1.1.", "1.2.", "1.3."}},
        {"plain.eml", true, 3, {"1."}},
    };
    for (const auto& c : cases) {
        auto message = Load(c.fixture);
        EXPECT_EQ(Walk(*message, c.select, c.maxSubtype), c.visited)
            << c.fixture << " select=" << c.select << " max=" << c.maxSubtype;
    }
}

// Trees that once sent the walk round in circles: a group whose chosen member
// is itself a group, followed in its own group by a member that does not
// qualify; and a mail with broken delimiters and nested groups.
TEST(PartTreeLimits, LeafWalksEndOnEveryTreeAndVisitEachPartOnce) {
    ScopedTempDir dir;
    const std::string groupInGroup = dir.Write(
        "g.eml",
        "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
        "--a\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b--\r\n"
        "--a\r\nContent-Type: image/gif\r\n\r\nGIF\r\n"
        "--a--\r\n");
    std::vector<std::string> hangLeaves;
    for (int i = 1; i <= 13; ++i) hangLeaves.push_back("1." + std::to_string(i) + ".");
    struct Case {
        std::string path;
        bool select;
        int32_t maxSubtype;
        std::vector<std::string> visited;
    } cases[] = {
        {groupInGroup, true, 3, {"1.1.1."}},
        {groupInGroup, true, 1, {"1.1.1."}},
        {groupInGroup, true, 5, {"1.2."}},
        {groupInGroup, false, 0, {"1.1.1.", "1.2."}},
        // Without a boundary every line starting "--" is a delimiter: thirteen
        // leaves, none split further, as nested splits end with their part.
        {testing::FixturePath("render-hang.eml"), true, 3, hangLeaves},
        {testing::FixturePath("render-hang.eml"), false, 0, hangLeaves},
    };
    for (const auto& c : cases) {
        MailMessage message(c.path);
        message.ParseBody(0, -1);
        EXPECT_EQ(Walk(message, c.select, c.maxSubtype), c.visited)
            << c.path << " select=" << c.select << " max=" << c.maxSubtype;
    }
}

// A part without an empty line ends its header block with the part: it neither
// takes its neighbour's Content-Type nor reads on through the file.
TEST(PartTreeLimits, HeaderBlocksAndNestedSplitsStopAtThePartEnd) {
    ScopedTempDir dir;
    MailMessage message(dir.Write("h.eml",
                                  "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                                  "--b\r\nX-Note: no empty line\r\n"
                                  "--b\r\nContent-Type: text/html\r\n\r\n<p>two</p>\r\n"
                                  "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
                                  "--c\r\n\r\nunclosed inner\r\n"
                                  "--b\r\n\r\nfour\r\n--c\r\n\r\nafter the end\r\n"
                                  "--b--\r\n"));
    message.ParseBody(0, -1);
    EXPECT_EQ(DescribeTree(message), (std::vector<std::string>{
                                         "1. multipart/mixed",
                                         "1.1. text/plain",
                                         "1.2. text/html",
                                         "1.3. multipart/mixed",
                                         "1.4. text/plain",
                                     }));
    const auto parts = Parts(*message.RootPart());
    EXPECT_EQ(BodyText(*parts[1]), "");
    EXPECT_EQ(BodyText(*parts[2]), "<p>two</p>");
    // The inner multipart's last segment is not closed before its end: no part.
    EXPECT_EQ(parts[3]->FirstChild(), nullptr);
    EXPECT_EQ(BodyText(*parts[4]), "four\n--c\n\nafter the end");
}

// An Outlook-style body: the HTML member is a related multipart with its logo.
TEST(PartTreeLimits, ChosenAlternativeMayBeAMultipart) {
    ScopedTempDir dir;
    const std::string path = dir.Write("m.eml",
                                       "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                                       "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
                                       "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                                       "--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
                                       "--r\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n"
                                       "--r\r\nContent-Type: image/png\r\n\r\nPNG\r\n--r--\r\n"
                                       "--a--\r\n"
                                       "--m\r\nContent-Type: application/pdf\r\n\r\nPDF\r\n--m--\r\n");
    MailMessage message(path);
    message.ParseBody(0, -1);
    const auto types = [&](int32_t maxSubtype) {
        std::vector<std::string> shown;
        for (const MimePart& part : message.Leaves(true, maxSubtype)) shown.push_back(part.MimeType());
        return shown;
    };
    // The related member counts as its HTML part and shows its leaves; the walk
    // goes on after the group.
    EXPECT_EQ(types(kSubHtml), (std::vector<std::string>{"text/html", "image/png", "application/pdf"}));
    EXPECT_EQ(types(kSubPlain), (std::vector<std::string>{"text/plain", "application/pdf"}));
}

TEST(PartTreeLimits, DeepNestingStopsAtTheLimit) {
    ScopedTempDir dir;
    std::string text;
    const int levels = 200;
    // Boundaries end in "z" so that none is a prefix of another.
    auto boundary = [](int i) { return "b" + std::to_string(i) + "z"; };
    for (int i = 0; i < levels; ++i)
        text += "Content-Type: multipart/mixed; boundary=" + boundary(i) + "\r\n\r\n--" + boundary(i) + "\r\n";
    text += "\r\ninnermost\r\n";
    for (int i = levels - 1; i >= 0; --i) text += "--" + boundary(i) + "--\r\n";
    MailMessage message(dir.Write("deep.eml", text));
    message.ParseBody(0, -1);
    int depth = 0;
    const MimePart* p = message.RootPart();
    while (p->FirstChild()) {
        p = p->FirstChild();
        ++depth;
    }
    EXPECT_EQ(depth, 64);
    EXPECT_EQ(p->MimeType(), "multipart/mixed");  // kept whole as a leaf
}

TEST(PartTreeLimits, PartsStopAtTheLimitAndTheLastKeepsTheRest) {
    ScopedTempDir dir;
    std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < kMaxMimeParts + 10; ++i) text += "--b\r\n\r\npart " + std::to_string(i) + "\r\n";
    text += "--b--\r\n";
    MailMessage message(dir.Write("many.eml", text));
    message.ParseBody(0, -1);
    int parts = 0;
    const MimePart* last = nullptr;
    for (const MimePart* c = message.RootPart()->FirstChild(); c != nullptr; c = c->NextSibling(), ++parts) last = c;
    EXPECT_EQ(parts + 1, kMaxMimeParts) << "the root counts too";
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(BodyText(*last).starts_with("part " + std::to_string(kMaxMimeParts - 2) + "\n--b\n"));
    EXPECT_TRUE(BodyText(*last).ends_with("--b--\n"));
}

TEST(PartTreeLimits, MissingFileRaisesTheEngineError) {
    ScopedTempDir dir;
    MimePart part(nullptr, PathName(dir.File("gone.eml")), 0, -1);
    EXPECT_THROW(part.Parse(), EngineError);
    EXPECT_THROW(MailMessage(dir.File("gone.eml")), EngineError);
}

TEST(PartTreeLimits, ParseBodyCopiesTheSettingsInForce) {
    AssignSettingsForCall("/tmp/pages/", "show?FILE=%s");
    MailMessage message(testing::FixturePath("nested.eml"));
    message.ParseBody(0, -1);
    AssignSettingsForCall("", "%s");
    EXPECT_EQ(message.Settings()->attachmentDirectory, "/tmp/pages/");
    EXPECT_EQ(message.Settings()->attachmentLinkFormat, "show?FILE=%s");
}

TEST(Classify, ByTypeThenDisposition) {
    struct Case {
        std::string headers;
        int32_t code;
    } cases[] = {
        {"Content-Type: application/pdf\nContent-Disposition: inline\n", kPresentAttachment},
        {"Content-Type: x-world/x-vrml\n", kPresentAttachment},  // x- types count as application
        {"Content-Type: image/gif\n", kPresentInlineImage},
        {"Content-Type: image/JPEG\nContent-Disposition: attachment\n", kPresentInlineImage},
        {"Content-Type: image/png\nContent-Disposition: attachment\n", kPresentAttachment},
        {"Content-Type: text/plain\nContent-Disposition: inline; filename=a.txt\n", kPresentInline},
        {"Content-Type: text/plain\nContent-Disposition: x-special\n", kPresentXDisposition},
        {"Content-Type: text/plain\nContent-Disposition: strange\n", kPresentNone},
        {"Content-Type: text/plain\n", kPresentNone},
    };
    ScopedTempDir dir;
    for (const auto& c : cases) {
        std::string crlf;
        for (char ch : c.headers) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        MimePart part(nullptr, PathName(dir.Write("p.eml", crlf + "\r\nbody\r\n")), 0, -1);
        part.Parse();
        EXPECT_EQ(part.Classify(), c.code) << c.headers;
    }
}

}  // namespace
}  // namespace kovax::engine
