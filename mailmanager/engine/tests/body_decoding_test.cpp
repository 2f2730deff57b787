/*
 * Tests the line-by-line base64 and quoted-printable decoders. Base64 lines share one LineBuffer,
 * so characters short of a full group carry over to the next line. Random bytes encoded by a local
 * encoder and split at many widths must decode back to the same bytes. The quoted-printable cases
 * cover escapes in either case, soft breaks and malformed escapes.
 */
#include "mailmanager/engine/body_decoding.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovax::engine {
namespace {

// Decodes `lines` as the body of one base64 part: one LineBuffer for all lines.
std::string DecodeBase64Lines(const std::vector<std::string>& lines) {
    LineBuffer buffer;
    std::string out;
    for (const auto& line : lines) {
        buffer.line = line;
        const size_t before = out.size();
        const size_t written = DecodeBase64Line(buffer, out);
        // The returned count must match the number of bytes actually appended.
        EXPECT_EQ(written, out.size() - before);
    }
    return out;
}

std::string Encode(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Up to three bytes form 24 bits, which are read out as four 6-bit indexes; a group of one
        // byte ends in "==" and a group of two in "=".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::vector<std::string> Split(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    // The last line holds whatever is left and may be shorter.
    for (size_t i = 0; i < text.size(); i += width) lines.push_back(text.substr(i, width));
    return lines;
}

TEST(Base64, GroupsPaddingAndCarry) {
    struct Case {
        std::vector<std::string> lines;
        std::string bytes;
    };
    const Case cases[] = {
        {{"QUJD"}, "ABC"},
        {{"QQ=="}, "A"},
        {{"QUI="}, "AB"},
        {{"QUJ", "DRA=="}, "ABCD"},  // QUJ is carried to the next line
        {{"QU", "", "JD"}, "ABC"},   // an empty line keeps the carry
        {{"Q"}, ""},                 // a carry left at the end is dropped
        {{"QU*D"}, "AO\x83"},  // "*" counts as "+"
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeBase64Lines(c.lines), c.bytes) << c.lines.front();
}

TEST(Base64, AnyLineWidthDecodesTheSameBytes) {
    // A fixed seed makes the random bytes the same on every run.
    std::mt19937 random(7);
    std::string bytes(3000, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    const std::string encoded = Encode(bytes);
    // 75 leaves a carry on most lines; 4000 is one line far past any fixed area.
    for (size_t width : {1u, 2u, 3u, 75u, 76u, 77u, 104u, 105u, 4000u})
        EXPECT_EQ(DecodeBase64Lines(Split(encoded, width)), bytes) << "width " << width;
}

TEST(QuotedPrintable, DecodesEscapesSoftBreaksAndKeepsBadEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\n"},
        {"A=3DB", "A=B\n"},
        {"ABC=", "ABC"},
        {"=E3=81=82", "\xe3\x81\x82\n"},
        {"=e3=81=82", "\xe3\x81\x82\n"},
        {"a=ZZb", "a=ZZb\n"},
        {"a=4", "a=4\n"},
        {"a=4g", "a=4g\n"},
        {"a==41", "a=A\n"},
        {"=", ""},
    };
    for (const auto& [line, decoded] : cases) EXPECT_EQ(DecodeQuotedPrintableLine(line), decoded) << line;
}

}  // namespace
}  // namespace kovax::engine
