/*
 * Tests DecodeRequest, which turns a request into a list of name/value Parameters from a GET's
 * query or a POST's body, URL-encoded or multipart. Body bytes come first from the block's own
 * data, then from reads of at most kBodyReadSize, and the result must not depend on where those
 * pieces split. Uploaded files go under DecodeOptions' upload root, in a separate directory per
 * request, named by what UploadFileName keeps of the sender's name. The parameter's value is then
 * the stored file's path. DecodeRequestTo hands each parameter to a ParameterSink and reports why
 * decoding stopped.
 */
#include "bridge/request_decoder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/testing/fake_request.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::bridge {
namespace {

using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::ScopedTempDir;
using testing::FakeRequest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The decoded list as name/value pairs; uploads (values inside the upload root)
// show as "file:" and the stored content. Nothing when decoding failed.
std::optional<Pairs> Decode(FakeRequest& request, const std::string& uploadRoot) {
    std::vector<Parameter> parameters;
    if (!DecodeRequest(request, DecodeOptions{uploadRoot}, parameters)) return std::nullopt;
    Pairs pairs;
    for (const Parameter& p : parameters) {
        // Only values under uploadRoot followed by a slash count as uploads. An empty root turns
        // the check off, so query tests see the raw values.
        if (!uploadRoot.empty() && p.value.starts_with(uploadRoot + "/")) {
            pairs.emplace_back(p.name, "file:" + ReadWholeFile(p.value));
        } else {
            pairs.emplace_back(p.name, p.value);
        }
    }
    return pairs;
}

std::optional<Pairs> DecodeQuery(const std::string& query) {
    FakeRequest request = FakeRequest::Get(query);
    return Decode(request, "");
}

TEST(DecodeRequest, UrlEncodedQueries) {
    // name255 is the longest name that passes. One byte more fails the whole request, even when
    // the long name is the unfinished last one.
    const std::string name255(255, 'n');
    struct Case {
        std::string query;
        std::optional<Pairs> expected;
    } cases[] = {
        {"", Pairs{}},
        {"A=1&B=2", Pairs{{"A", "1"}, {"B", "2"}}},
        {"A=%41%2b+B", Pairs{{"A", "A+ B"}}},
        {"A=x%26y%3Dz", Pairs{{"A", "x&y=z"}}},            // escaped delimiters stay in a value
        {"A=%e3%E3", Pairs{{"A", "\xE3\xE3"}}},            // either case of hex digits
        {"=x", Pairs{{"", "x"}}},
        {"&A=1", Pairs{}},                                  // "&" first: multipart from then on
        {"A=1&&B=2", Pairs{{"A", "1"}}},
        {"A=1&B", Pairs{{"A", "1"}}},                       // a name cut off by the end
        {"A=1&B=", Pairs{{"A", "1"}, {"B", ""}}},
        {"A=1&A=2", Pairs{{"A", "1"}, {"A", "2"}}},        // duplicates are all kept
        {"A%zz=1&B=2", Pairs{}},                            // bad "%" in a name ends decoding
        {"A=1%zzB=2", Pairs{{"A", "1"}, {"zB", "2"}}},      // ... in a value ends the value
        {"A=1%4", Pairs{{"A", "1"}}},
        {"A%3D1=2", Pairs{{"A", "1"}}},                     // an escaped "=" ends a name too
        {"A=\xFF&B=\xFFx", Pairs{{"A", "\xFF"}, {"B", "\xFFx"}}},
        {"\r\n\"A=1", Pairs{{"A", "1"}}},
        {"Content-X=\"A\"\r\n\r\nvalue", Pairs{{"A", ""}}},  // a part before any boundary
        {name255 + "=v", Pairs{{name255, "v"}}},
        {name255 + "n=v", std::nullopt},                    // 256 bytes fail the request
        {"A=1&" + name255 + "nn", std::nullopt},
    };
    // nullopt stands for DecodeRequest returning false, as against an empty list for a request
    // that decodes to nothing. An empty pair, a name cut off by the end or a bad escape in a name
    // stops decoding quietly, keeping what came before.
    for (const Case& c : cases) EXPECT_EQ(DecodeQuery(c.query), c.expected) << c.query;
}

TEST(DecodeRequest, MethodDecidesTheInputIgnoringCase) {
    struct Case {
        const char* method;
        std::optional<Pairs> expected;
    } cases[] = {
        {"POST", Pairs{{"A", "body"}}},
        {"Post", Pairs{{"A", "body"}}},
        {"get", Pairs{{"A", "query"}}},
        {"HEAD", std::nullopt},
    };
    // Both the query and the body are set, so the result shows which one the method chose.
    for (const Case& c : cases) {
        FakeRequest request = FakeRequest::Post("A=body");
        request.query = "A=query";
        request.method = c.method;
        EXPECT_EQ(Decode(request, ""), c.expected) << c.method;
    }
}

TEST(DecodeRequest, PostReadsExactlyTheDeclaredLength) {
    // The first two bytes sit in the block. With 3 bytes declared, only A=1 is read and the rest
    // of the body is left alone.
    FakeRequest longer = FakeRequest::Post("A=1&B=2", 2);
    longer.declaredLength = 3;
    EXPECT_EQ(Decode(longer, ""), (Pairs{{"A", "1"}}));

    // The connection gives up before the declared length: what came is kept.
    FakeRequest shorter = FakeRequest::Post("A=1&B=22");
    shorter.declaredLength = 100;
    // The declared 100 bytes are more than the connection has; reading stops at the first read
    // that returns nothing, two reads in all.
    EXPECT_EQ(Decode(shorter, ""), (Pairs{{"A", "1"}, {"B", "22"}}));
    EXPECT_EQ(shorter.readAsked.size(), 2u) << "the empty read ends the body";
}

TEST(DecodeRequest, AtMostkMaxParametersAreDecoded) {
    struct Counter : ParameterSink {
        size_t count = 0;
        bool Add(Parameter&) override {
            ++count;
            return true;
        }
    };
    // One parameter over kMaxParameters still lets the sink receive exactly kMaxParameters before
    // the result reports kTooManyParameters. DecodeRequest turns that result into false.
    for (const size_t n : {kMaxParameters, kMaxParameters + 1}) {
        std::string query;
        for (size_t i = 0; i < n; ++i) query += "a=&";
        FakeRequest request = FakeRequest::Get(query);
        Counter counter;
        EXPECT_EQ(DecodeRequestTo(request, DecodeOptions{}, counter),
                  n > kMaxParameters ? DecodeResult::kTooManyParameters : DecodeResult::kDecoded);
        EXPECT_EQ(counter.count, kMaxParameters) << n;
        std::vector<Parameter> list;
        EXPECT_EQ(DecodeRequest(request, DecodeOptions{}, list), n <= kMaxParameters) << n;
    }
}

TEST(DecodeRequest, BodyIsReadInPiecesOfAtMost64KiB) {
    const std::string value(200000, 'v');
    // 1000 bytes are already in the block and the remaining 199006 are read. Each read asks for at
    // most kBodyReadSize, and the first asks for exactly that.
    FakeRequest request = FakeRequest::Post("A=" + value + "&B=2", 1000);
    std::vector<Parameter> parameters;
    ASSERT_TRUE(DecodeRequest(request, DecodeOptions{}, parameters));
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters[0].value, value);
    EXPECT_THAT(request.readAsked, ::testing::Each(::testing::Le(kBodyReadSize)));
    EXPECT_EQ(request.readAsked.front(), kBodyReadSize);
}

TEST(UploadFileName, KeepsOnlyASafeLastComponent) {
    struct Case {
        const char* sender;
        const char* stored;
    } cases[] = {
        {"C:\\dir\\x.gif", "x.gif"},
        {"x.gif", "x.gif"},                  // what browsers send today
        {"../../etc/passwd", "passwd"},
        {"C:x.gif", "x.gif"},
        {"\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt"},
        {"\x95\x5C.txt", "\x95\x5C.txt"},  // Shift-JIS: the second byte of the kanji is 0x5C
        {"C:\\dir\\\x95\x5C.txt", "\x95\x5C.txt"},
        {"\x82/evil.txt", "evil.txt"},      // a slash is never a trail byte: it separates
        {"dir/", ""},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"C:\\..", ""},
        {"a\tb", ""},
        {"a\x7F", ""},
    };
    // Only the part after the last '/', '\' or drive ':' is kept. A 0x5C following the lead byte
    // 0x95 stays part of the character, while a '/' after 0x82 still separates. Empty, '.', '..'
    // and names containing a tab or DEL come back empty.
    for (const Case& c : cases) EXPECT_EQ(UploadFileName(c.sender), c.stored) << c.sender;
}

// A multipart body as browsers send it.
class Multipart {
public:
    static constexpr const char* kBoundary = "----KovaxBoundary7MA4YWxk";

    // Each part opens with '--' and the boundary on its own line, followed by its headers, an
    // empty line, the content and a CRLF the decoder must drop. Body adds the closing boundary
    // with its trailing '--'.
    Multipart& Field(const std::string& name, const std::string& value) {
        body_ += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                 "\"\r\n\r\n" + value + "\r\n";
        return *this;
    }
    Multipart& File(const std::string& name, const std::string& fileName, const std::string& content) {
        body_ += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                 "\"; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                 content + "\r\n";
        return *this;
    }
    std::string Body() const { return body_ + "--" + kBoundary + "--\r\n"; }

private:
    std::string body_;
};

class MultipartDecode : public ::testing::Test {
protected:
    // available is how many body bytes the block already holds, and piece limits each later read,
    // so a test can split the body anywhere. Uploads go under uploadtemp in the test's temporary
    // directory.
    std::optional<Pairs> DecodeBody(const std::string& body, size_t available = 0,
                                    size_t piece = std::numeric_limits<size_t>::max()) {
        FakeRequest request = FakeRequest::Post(body, available, piece);
        return Decode(request, root_.File("uploadtemp"));
    }
    ScopedTempDir root_;
};

TEST_F(MultipartDecode, TextFieldsKeepTheirLineBreaksButTheLastOne) {
    const std::string body = Multipart()
                                 .Field("USER", "taro")
                                 .Field("MEMO", "line 1\r\nline 2\r\n\r\n")
                                 .Field("EMPTY", "")
                                 .Field("LF", "a\nb\n")
                                 .Field("NEAR", "--" + std::string(Multipart::kBoundary).substr(0, 10) + "\r\nx")
                                 .Body();
    // Only the CRLF before each boundary is dropped. A value's own line breaks, bare LFs and a
    // line that begins like the boundary but stops after ten of its characters all stay.
    EXPECT_EQ(DecodeBody(body), (Pairs{{"USER", "taro"},
                                       {"MEMO", "line 1\r\nline 2\r\n\r\n"},
                                       {"EMPTY", ""},
                                       {"LF", "a\nb\n"},
                                       {"NEAR", "--" + std::string(Multipart::kBoundary).substr(0, 10) + "\r\nx"}}));
}

TEST_F(MultipartDecode, LfOnlyLineEndsLoseOnlyTheLineBreakBeforeTheBoundary) {
    const std::string b = Multipart::kBoundary;
    const std::string body = "--" + b + "\nContent-Disposition: form-data; name=\"A\"\n\nabc\n--" + b +
                             "\nContent-Disposition: form-data; name=\"B\"\n\nx\n\n--" + b + "--\n";
    EXPECT_EQ(DecodeBody(body), (Pairs{{"A", "abc"}, {"B", "x"}}));
}

TEST_F(MultipartDecode, UploadsAreStoredByteForByte) {
    std::string content = std::string(20000, 'a') + "\r\n" + std::string(9000, 'b');
    content += "\r\r\n\n\r\n\r\r\r\n\n\n";             // runs of CR and LF
    content += "--" + std::string(Multipart::kBoundary).substr(0, 12) + "\r\n";  // a near miss
    content += "x--" + std::string(Multipart::kBoundary) + "\r\n";               // not at a line start
    content += std::string(10000, '\n') + "end\r\n\r\n";
    std::string binary;
    for (int i = 0; i < 512; ++i) binary.push_back(static_cast<char>(i));
    // The content holds runs of CR and LF, a short prefix of the boundary after a line break and
    // the whole boundary not at a line start, none of which may end the file. binary holds every
    // byte value, each twice. A file part with neither name nor content yields an empty value, not
    // a file.
    const std::string body = Multipart()
                                 .Field("TYPE", "UPLOAD")
                                 .File("WIN", "C:\\dir\\x.gif", content)
                                 .File("BARE", "y.bin", binary)
                                 .File("EMPTY", "", "")
                                 .Field("AFTER", "z")
                                 .Body();
    EXPECT_EQ(DecodeBody(body), (Pairs{{"TYPE", "UPLOAD"},
                                       {"WIN", "file:" + content},
                                       {"BARE", "file:" + binary},
                                       {"EMPTY", ""},
                                       {"AFTER", "z"}}));
}

TEST_F(MultipartDecode, StoredUnderTheSendersLastNameInADirectoryOfTheRequest) {
    const std::string body = Multipart().File("F", "C:\\dir\\x.gif", "one").Body();
    FakeRequest first = FakeRequest::Post(body);
    FakeRequest second = FakeRequest::Post(Multipart().File("F", "x.gif", "two").Body());
    const std::string root = root_.File("uploadtemp");
    std::vector<Parameter> a, b;
    ASSERT_TRUE(DecodeRequest(first, DecodeOptions{root}, a));
    ASSERT_TRUE(DecodeRequest(second, DecodeOptions{root}, b));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    const std::filesystem::path pa(a[0].value), pb(b[0].value);
    EXPECT_EQ(pa.filename(), "x.gif");
    EXPECT_EQ(pb.filename(), "x.gif");
    // Both requests send x.gif, and each file keeps that name in its own directory one level under
    // the root, so the second does not overwrite the first.
    EXPECT_EQ(pa.parent_path().parent_path(), root);
    EXPECT_NE(pa.parent_path(), pb.parent_path());
    EXPECT_EQ(ReadWholeFile(a[0].value), "one");
    EXPECT_EQ(ReadWholeFile(b[0].value), "two");
}

TEST_F(MultipartDecode, AShiftJisNameEndingInByte5CIsStoredWhole) {
    FakeRequest request = FakeRequest::Post(Multipart().File("F", "\x95\x5C.txt", "kanji").Body());
    std::vector<Parameter> parameters;
    ASSERT_TRUE(DecodeRequest(request, DecodeOptions{root_.File("uploadtemp")}, parameters));
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(std::filesystem::path(parameters[0].value).filename(), "\x95\x5C.txt");
    EXPECT_EQ(ReadWholeFile(parameters[0].value), "kanji");
}

TEST_F(MultipartDecode, SameResultForEverySplitOfTheBody) {
    const std::string body = Multipart()
                                 .Field("USER", "taro")
                                 .Field("MEMO", "a\r\n\r\nb")
                                 .File("F", "C:\\x.txt", "line\r\n\r\n--not the boundary\r\n")
                                 .Field("LAST", "")
                                 .Body();
    const auto whole = DecodeBody(body, body.size());
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), 4u);
    // Every count of bytes already in the block, from none to the whole body, is combined with
    // reads of 1 or 7 bytes. This splits the boundaries and part headers at each possible point.
    for (size_t available = 0; available <= body.size(); ++available) {
        for (const size_t piece : {size_t{1}, size_t{7}}) {
            ASSERT_EQ(DecodeBody(body, available, piece), whole) << available << "/" << piece;
        }
    }
}

TEST_F(MultipartDecode, APartCutOffByTheEndIsNotRecorded) {
    const std::string b = Multipart::kBoundary;
    const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"A\"\r\n\r\n1\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"B\"";
    // B's headers never reach their empty line, so B is not recorded at all.
    EXPECT_EQ(DecodeBody(head + "\r\nContent-Type: text/plain\r\n"), (Pairs{{"A", "1"}}));
    // Content that simply stops still forms the value.
    EXPECT_EQ(DecodeBody(head + "\r\n\r\nhalf"), (Pairs{{"A", "1"}, {"B", "half"}}));
    // A final CRLF is dropped as if a boundary followed.
    EXPECT_EQ(DecodeBody(head + "\r\n\r\nline\r\n"), (Pairs{{"A", "1"}, {"B", "line"}}));
}

TEST_F(MultipartDecode, UploadFailsWhenTheRootIsNotARealDirectoryOfOurs) {
    const std::string body = Multipart().File("F", "x.gif", "data").Body();
    const std::string elsewhere = root_.File("elsewhere");
    std::filesystem::create_directory(elsewhere);
    const std::string link = root_.File("link");
    std::filesystem::create_directory_symlink(elsewhere, link);
    FakeRequest request = FakeRequest::Post(body);
    std::vector<Parameter> parameters;
    // The root is a symbolic link to another directory: decoding fails, and the target stays
    // empty, so no upload was written through the link.
    EXPECT_FALSE(DecodeRequest(request, DecodeOptions{link}, parameters));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    FakeRequest again = FakeRequest::Post(body);
    // A root whose parent does not exist fails as well.
    EXPECT_FALSE(DecodeRequest(again, DecodeOptions{root_.File("missing/deeper")}, parameters));
}

}  // namespace
}  // namespace kovax::bridge
