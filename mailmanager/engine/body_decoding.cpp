/*
 * Decodes the body lines of a MIME part into a byte sink. DecodeBody reads the part's file line by
 * line from its body offset toward its end offset. It picks a decoder from the part's transfer
 * encoding: quoted-printable lines go through AppendQuotedPrintableLine, and base64 lines through
 * DecodeBase64Line when the caller asks. Anything else is copied with the caller's line end.
 * Base64 uses tables built at compile time, and the LineBuffer carries groups split across lines,
 * so one buffer must serve all lines of a body.
 */
#include "mailmanager/engine/body_decoding.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/mime_part.h"
#include "platform/ascii_text.h"
#include "platform/line_reader.h"

namespace kovax::engine {

namespace {

constexpr std::array<uint8_t, 256> MakeBase64Values() {
    std::array<uint8_t, 256> values{};
    // '+' keeps this default, which is its own value. '=' is given 63, so padding decodes to bits
    // that are trimmed later.
    for (auto& v : values) v = 62;  // every character outside the alphabet
    for (int i = 0; i < 26; ++i) {
        values['A' + i] = static_cast<uint8_t>(i);
        values['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<uint8_t>(52 + i);
    values['/'] = 63;
    values['='] = 63;
    return values;
}
constexpr std::array<uint8_t, 256> kBase64Values = MakeBase64Values();

// The six bits of a character at each place of a group, in the top three bytes.
constexpr std::array<uint32_t, 256> MakePlaced(int shift) {
    std::array<uint32_t, 256> placed{};
    // Shifts 26, 20, 14 and 8 put the four six-bit values at bits 31-26, 25-20, 19-14 and 13-8.
    // OR-ing them gives a group's three bytes from the top, with the low byte zero.
    for (size_t c = 0; c < placed.size(); ++c) placed[c] = uint32_t{kBase64Values[c]} << shift;
    return placed;
}
constexpr std::array<uint32_t, 256> kPlaced0 = MakePlaced(26), kPlaced1 = MakePlaced(20),
                                    kPlaced2 = MakePlaced(14), kPlaced3 = MakePlaced(8);

}  // namespace

size_t DecodeBase64Line(LineBuffer& buffer, std::string& out) {
    // Characters left over from the previous line (fewer than four) start this one.
    if (!buffer.carry.empty()) {
        // In place: the line's storage is reused from line to line.
        buffer.line.insert(0, buffer.carry);
        buffer.carry.clear();
    }
    std::string_view text = buffer.line;
    const size_t rest = text.size() % 4;
    // A trailing partial group waits in carry for the next line. A 10-character line decodes 8
    // characters and carries 2.
    if (rest != 0) {
        buffer.carry.assign(text.substr(text.size() - rest));
        text.remove_suffix(rest);
    }
    if (text.empty()) return 0;

    const size_t before = out.size();
    // Each group is stored as four bytes, the fourth overwritten by the next
    // group: one byte of room past the end.
    out.resize(before + text.size() / 4 * 3 + 1);
    char* dest = out.data() + before;
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size(); i += 4, dest += 3) {
        uint32_t v = kPlaced0[in[i]] | kPlaced1[in[i + 1]] | kPlaced2[in[i + 2]] | kPlaced3[in[i + 3]];
        // The byte swap on little-endian hosts makes memcpy write the top byte first, in output
        // order.
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
        std::memcpy(dest, &v, sizeof v);
    }
    size_t padding = 0;
    // "QQ==" writes four bytes. The resize drops the spare byte and two padded ones, leaving
    // 16<<2|16>>4 = 65, "A".
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(out.size() - 1 - padding);
    return out.size() - before;
}

void AppendQuotedPrintableLine(std::string_view line, std::string& out) {
    size_t i = 0;
    while (i < line.size()) {
        const size_t eq = line.find('=', i);
        if (eq == std::string_view::npos) {
            out.append(line.substr(i));
            break;
        }
        out.append(line.substr(i, eq - i));
        // Returning here skips the newline, so the next line's text joins this one.
        if (eq + 1 == line.size()) return;  // soft line break (RFC 2045 6.7 rule 5)
        const int high = eq + 2 < line.size() ? HexDigitValue(line[eq + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(line[eq + 2]) : -1;
        // An '=' without two hex digits after it stays a literal '=', and scanning resumes right
        // after it. "=4" at a line end decodes to "=4".
        if (low < 0) {
            out += '=';
            i = eq + 1;
            continue;
        }
        // "=3D" gives 0x3D, '='.
        out += static_cast<char>(high << 4 | low);
        i = eq + 3;
    }
    out += '\n';
}

std::string DecodeQuotedPrintableLine(std::string_view line) {
    std::string out;
    AppendQuotedPrintableLine(line, out);
    return out;
}

void DecodeBody(const MimePart& part, ByteSink& sink, const BodyDecoding& how) {
    LineReader reader;
    const std::string& path = part.FilePath().Text();
    OpenMessageFile(reader, path);
    int64_t position = part.BodyOffset();
    reader.Seek(position);
    const int32_t encoding = part.Info().encodingCode;
    LineBuffer buffer;
    std::string decoded;
    int64_t taken = 0;
    // taken is the byte count of each read, so position tracks the file offset. A line that starts
    // before EndOffset is read whole.
    while (position < part.EndOffset() && reader.ReadLine(buffer.line, &taken)) {
        position += taken;
        decoded.clear();
        if (encoding == kEncQuotedPrintable) {
            AppendQuotedPrintableLine(buffer.line, decoded);
        } else if (encoding == kEncBase64 && how.base64) {
            DecodeBase64Line(buffer, decoded);
        } else {
            decoded.append(buffer.line);
            decoded.append(how.lineEnd);
        }
        sink.Put(decoded);
    }
    ThrowIfReadFailed(reader, path);
}

}  // namespace kovax::engine
