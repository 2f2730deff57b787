/*
 * Checks a send form, then writes the message as header and body text, in order, to a TextWriter.
 * CheckForm parses every address and id field so Compose can rely on them. Compose parses the
 * addresses again to build the recipient list, writes an optional Bcc line first and records its
 * size, then the fixed headers, the form's headers, the Message-ID and the body parts. Header text
 * is folded ASCII or ISO-2022-JP encoded words, body lines are converted one by one and cut to the
 * SMTP line limit, and attachments go out as base64, read in blocks. seed_ and counter_ change
 * with each boundary and Message-ID, and env_ supplies the clock, host name, process id and random
 * numbers.
 */
#include "sender/composer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/ascii_text.h"
#include "platform/file_descriptor.h"
#include "platform/file_name.h"
#include "platform/line_reader.h"
#include "platform/shift_jis.h"
#include "sender/iso2022jp.h"
#include "sender/send_limits.h"

namespace kovax::sender {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// RFC 2046's boundary characters but the blank: 74 of them. An index taken
// modulo 75 would reach the string's terminator and put a NUL into the
// boundary, which ends the header parameter early and loses every part.
constexpr std::string_view kBoundaryAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
// Every encoded word declares ISO-2022-JP with base64 ('B') encoding.
constexpr std::string_view kWordStart = "=?iso-2022-jp?B?";
constexpr std::string_view kWordEnd = "?=";

// A byte of 0x80 or more marks Shift-JIS text, which must be converted or encoded.
bool HasEightBit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A line break in a header text would end the field and start one of the
// sender's choosing; no other control character belongs there either.
std::string OneLine(std::string_view text) {
    // Control bytes other than tab, and DEL, become blanks instead of being removed, so the words
    // on either side stay apart.
    std::string line(text);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }, ' ');
    std::replace(line.begin(), line.end(), '\x7F', ' ');
    return line;
}

size_t CharLength(std::string_view text, size_t at) {
    // A lead byte that is the last byte counts alone, so callers never read past the end.
    return IsShiftJisLeadByte(static_cast<unsigned char>(text[at])) && at + 1 < text.size() ? 2 : 1;
}

// The longest prefix of `text`, cut between characters, no longer than `limit` bytes (at least one character).
size_t CharPrefix(std::string_view text, size_t limit) {
    // For "a", then a two-byte character, then "b": a limit of 3 stops at 3, and a limit of 2
    // stops at 1, because the two-byte character would reach 3.
    size_t at = 0;
    while (at < text.size()) {
        const size_t next = at + CharLength(text, at);
        // The first character is always taken, even past the limit, so non-empty text never gives
        // 0.
        if (next > limit && at > 0) break;
        at = next;
    }
    return at;
}

// The padded base64 size: 1 to 3 bytes make 4 characters, and 4 bytes make 8.
size_t Base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

std::tm LocalTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm fields{};
    ::localtime_r(&seconds, &fields);
    return fields;
}

// Characters that may stand in a file name of the box and in a Message-ID.
std::string NameSafe(std::string_view text) {
    std::string safe(text);
    for (char& c : safe)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '<' || c == '>' || c == 0x7F) c = '_';
    return safe;
}

// A quoted-string parameter value of ASCII text.
std::string Quoted(std::string_view text) {
    // Only '"' and '\' are escaped; the caller passes OneLine text, so no line break gets in.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// RFC 2231 "name*=" (split into name*0*=, name*1*= ... when long) for
// ISO-2022-JP text, each segment on its own folded line.
std::string ExtendedParameter(std::string_view name, std::string_view jis) {
    // A new segment starts whenever the next encoded piece would take the current one past 60
    // characters.
    constexpr size_t kSegment = 60;
    std::vector<std::string> segments(1);
    for (const char& c : jis) {
        // Encoding one byte at a time means a segment break can fall only between the pieces that
        // come back.
        const std::string piece = PercentEncoded(std::string_view(&c, 1), IsAttrChar);
        if (segments.back().size() + piece.size() > kSegment) segments.emplace_back();
        segments.back() += piece;
    }
    std::string text;
    for (size_t i = 0; i < segments.size(); ++i) {
        // Only the first segment carries the charset and the empty language, and each '*' marks a
        // percent-encoded segment. Two segments give name*0*=iso-2022-jp''... and name*1*=....
        text += ";\n    " + std::string(name);
        if (segments.size() > 1) text += "*" + std::to_string(i);
        text += i == 0 ? "*=iso-2022-jp''" : "*=";
        text += segments[i];
    }
    return text;
}

// Lines of `jis` converted text no longer than SMTP allows.
void WriteLimitedLine(std::string_view sjisLine, bool convert, TextWriter& out) {
    // Unconverted text is cut into pieces of kMaxDataLine bytes, and the do-while still writes one
    // empty line for empty input.
    if (!convert) {
        do {
            const size_t take = std::min(sjisLine.size(), kMaxDataLine);
            out.Write(sjisLine.substr(0, take));
            out.Write("\n");
            sjisLine.remove_prefix(take);
        } while (!sjisLine.empty());
        return;
    }
    // Each piece is converted on its own, so the escape back to ASCII closes
    // it before the break and the next piece opens its own.
    do {
        size_t take = sjisLine.size();
        std::string jis = SjisToIso2022jp(sjisLine);
        // The Shift-JIS prefix shrinks by how far its conversion runs over, with a tenth to spare,
        // until it fits. With a limit of 998, 1000 bytes converting to 1100 give a prefix of at
        // most 1000*998/1100*9/10 = 816 bytes.
        while (jis.size() > kMaxDataLine) {
            // The max with 1 keeps the request non-zero, and CharPrefix always takes at least one
            // character, so each pass moves forward.
            take = CharPrefix(sjisLine, std::max<size_t>(1, take * kMaxDataLine / jis.size() * 9 / 10));
            jis = SjisToIso2022jp(sjisLine.substr(0, take));
        }
        out.Write(jis);
        out.Write("\n");
        sjisLine.remove_prefix(take);
    } while (!sjisLine.empty());
}

}  // namespace

ComposeEnvironment ComposeEnvironment::System() {
    ComposeEnvironment env;
    env.now = [] { return std::chrono::system_clock::now(); };
    char host[100] = {};
    // One byte is held back so the name stays terminated even if gethostname cuts it short; on
    // failure hostName keeps its default.
    if (::gethostname(host, sizeof host - 1) == 0) env.hostName = host;
    env.processId = static_cast<unsigned long>(::getpid());
    // The shared_ptr lets the copyable lambda own the random device, which cannot be copied
    // itself.
    env.random = [device = std::make_shared<std::random_device>()] { return uint32_t((*device)()); };
    return env;
}

void ExtractAddresses(std::string_view text, CAddressList& list) {
    // Only bare addresses are kept, and a text that fails to parse adds none.
    for (const Mailbox& mailbox : ParseAddressList(text).mailboxes) list.Append(mailbox.address);
}

namespace {

size_t LastLineLength(std::string_view text, size_t column) {
    const size_t newline = text.rfind('\n');
    // With no break, the line started at `column`; after a break, the last line starts at 0.
    return newline == std::string_view::npos ? column + text.size() : text.size() - newline - 1;
}

// "name <address>" or the bare address, starting at `column`.
std::string MailboxText(const Mailbox& mailbox, size_t column) {
    const std::string name = DisplayNameText(mailbox.displayName, column);
    if (name.empty()) return mailbox.address;
    // Counts " <", the address, '>' and one byte to spare. If that would pass kFoldColumn, the
    // angle address moves to its own continuation line.
    const bool fits = LastLineLength(name, column) + 2 + mailbox.address.size() + 2 <= kFoldColumn;
    return name + (fits ? " <" : "\n <") + mailbox.address + ">";
}

}  // namespace

// Parses the raw text again, so a list that fails to parse writes an empty header value. column
// always holds the length of the line written so far.
std::string AddressHeaderText(std::string_view raw) {
    const AddressList list = ParseAddressList(raw);
    std::string out;
    size_t column = 4;  // after "To: " or "Cc: "
    for (size_t i = 0; i < list.mailboxes.size(); ++i) {
        std::string piece;
        if (i > 0) {
            out += ',';
            ++column;
            // The piece is first laid out as if it followed ", " on the current line. If its first
            // line, plus a byte for a following comma, would pass kFoldColumn, the break goes
            // after the comma and the piece is laid out again.
            piece = MailboxText(list.mailboxes[i], column + 1);
            const size_t firstLine = std::min(piece.find('\n'), piece.size());
            if (column + 1 + firstLine + 1 > kFoldColumn) {
                out += '\n';
                column = 0;
                // Column 1, because the blank written next starts the continuation line.
                piece = MailboxText(list.mailboxes[i], 1);
            }
            out += ' ';
            ++column;
        } else {
            piece = MailboxText(list.mailboxes[i], column);
        }
        out += piece;
        column = LastLineLength(piece, column);
    }
    return out;
}

std::string EncodeHeaderText(std::string_view raw, size_t column) {
    // Control characters become blanks first, so the text stays within one field.
    const std::string text = OneLine(raw);
    // Any high byte sends the whole text to encoded words; pure ASCII is folded as typed.
    if (HasEightBit(text)) return EncodeWords(text, column);
    std::string folded = FoldAtBlanks(text, column);
    // A word no line can hold goes as encoded words, which may break anywhere.
    if (LongestLine(folded, column) > kMaxHeaderLine) return EncodeWords(text, column);
    return folded;
}

// Blanks at either end stay outside the encoded words. Each word holds whole characters converted
// on their own, so it starts and ends in ASCII mode.
std::string EncodeWords(std::string_view raw, size_t column) {
    const std::string text = OneLine(raw);
    const size_t first = text.find_first_not_of(" \t");
    // Text of only blanks comes back as it is, with no encoded word.
    if (first == std::string::npos) return text;
    const size_t last = text.find_last_not_of(" \t");
    std::string out = text.substr(0, first);
    const std::string trail = text.substr(last + 1);
    std::string_view rest = std::string_view(text).substr(first, last + 1 - first);
    column += first;
    // room is what the first line has left after `column`. Near or past kMaxEncodedLine it is 0,
    // and the payload falls back to 8 characters.
    size_t room = kMaxEncodedLine > column + 1 ? kMaxEncodedLine - column : 0;
    bool firstWord = true;
    while (!rest.empty()) {
        // A word must end on a whole character, back in ASCII mode.
        const size_t budget = std::min(room, kMaxEncodedWord);
        // The payload is the budget less the 16-byte word start and the 2-byte word end, but never
        // less than 8 base64 characters.
        const size_t maxPayload = budget > kWordStart.size() + kWordEnd.size() + 8
                                      ? budget - kWordStart.size() - kWordEnd.size()
                                      : 8;
        size_t take = 0;
        std::string jis;
        // The prefix grows one character at a time and is converted again as a whole, because
        // escape sequences make converted sizes not add up. The first character is taken even if
        // it alone is over the limit.
        while (take < rest.size()) {
            const size_t next = take + CharLength(rest, take);
            std::string candidate = SjisToIso2022jp(rest.substr(0, next));
            if (take > 0 && Base64Length(candidate.size()) > maxPayload) break;
            jis = std::move(candidate);
            take = next;
        }
        // Each later word goes on a continuation line that starts with one blank, which is why
        // later lines get kMaxEncodedLine - 1.
        if (!firstWord) out += "\n ";
        firstWord = false;
        out += kWordStart;
        AppendBase64(out, jis);
        out += kWordEnd;
        rest.remove_prefix(take);
        room = kMaxEncodedLine - 1;
    }
    return out + trail;
}

// "Ma" (0x4D 0x61) gives "TWE=", and the single byte "M" gives "TQ==".
void AppendBase64(std::string& out, std::string_view bytes) {
    size_t i = 0;
    // Each full 3-byte group is a 24-bit value, written as four 6-bit characters, high bits first.
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16 |
                           uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16 |
                           (two ? uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8 : 0);
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += two ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

AttachmentKind ClassifyAttachment(const std::string& path) {
    // Only the text after the last dot is compared, by prefix and ignoring case, so ".GIFX" counts
    // as GIF; a path with no dot is compared whole.
    if (path.empty()) return kOther;
    const size_t dot = path.rfind('.');
    const std::string_view extension = dot == std::string::npos ? std::string_view(path)
                                                                : std::string_view(path).substr(dot + 1);
    const auto startsWith = [&](std::string_view word) {
        return StartsWithIgnoreCase(extension, word);
    };
    if (startsWith("gif")) return kGif;
    if (startsWith("jpg") || startsWith("jpeg")) return kJpeg;
    if (startsWith("fwd")) return kForwarded;
    // Other names are checked by content: a readable file starting with "GIF" is a GIF whatever
    // its name, and a file that cannot be opened is kOther.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char head[10];
    if (fd.Valid() && ReadFull(fd.Get(), head, sizeof head) >= 3 && std::string_view(head, 3) == "GIF") return kGif;
    return kOther;
}

// Each call moves seed_ through 17 linear congruential steps and mixes in the current millisecond,
// so calls on one composer start from different seeds.
std::string Composer::MakeBoundary() {
    const auto now = env_.now();
    const int millisecond = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::string boundary = "=_ Boundary ";
    for (int i = 12; i < 29; ++i) {
        seed_ = seed_ * 214013u + 2531011u;
        const uint32_t r = (seed_ >> 16) & 0x7FFF;
        boundary += kBoundaryAlphabet[(millisecond + 3 * (r % 100) + 2 * i) % kBoundaryAlphabet.size()];
    }
    return boundary;
}

std::string Composer::FormatDateHeader() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm t = LocalTime(env_.now());
    // The offset in force at this moment, summer time included; Greenwich is "+0000".
    const long offset = t.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[80];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d  %c%02ld%02ld", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    return text;
}

std::string Composer::MakeMessageId(std::string_view server) {
    const std::tm t = LocalTime(env_.now());
    std::string digits;
    // Up to five bytes of the host name each become two decimal digits, the byte value modulo 100,
    // so "ab" gives "9798".
    for (size_t i = 0; i < env_.hostName.size() && i < 5; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, "%02d", static_cast<unsigned char>(env_.hostName[i]) % 100);
        digits += two;
    }
    char text[160];
    // counter_ goes up with each id from this composer; the process id and the random value tell
    // processes apart.
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d.%lu.%lu.%08x.%s@", t.tm_mon + 1, t.tm_mday,
                  t.tm_year, t.tm_hour, t.tm_min, t.tm_sec, counter_++, env_.processId,
                  static_cast<unsigned>(env_.random()), digits.c_str());
    // The server name follows the '@', with bytes that cannot stand in an id replaced.
    return text + NameSafe(server);
}

// Returns an empty Refusal when the form may be sent. Otherwise it returns the first problem,
// checked in this order: To, Cc, Bcc, no destination, ids, sender, files.
Refusal CheckForm(const SendForm& form) {
    const AddressList to = ParseAddressList(form.to);
    const AddressList cc = ParseAddressList(form.cc);
    if (!to.error.empty()) return {"Can't Send Message", "To: " + to.error};
    if (!cc.error.empty()) return {"Can't Send Message", "Cc: " + cc.error};
    const AddressList bcc = ParseAddressList(form.bcc);
    if (!bcc.error.empty()) return {"Can't Send Message", "Bcc: " + bcc.error};
    // Parsed mailboxes are counted, not text, so a field of only blanks or comments counts as no
    // destination.
    if (to.mailboxes.empty() && cc.mailboxes.empty() && bcc.mailboxes.empty())
        return {"Can't Send Message", "You must supply at least one destination address."};
    // Empty or blank text passes, because it parses to an empty list.
    if (!ParseMessageIds(form.inReplyTo)) return {"Can't Send Message", "In-Reply-To is not a list of message ids."};
    if (!ParseMessageIds(form.references)) return {"Can't Send Message", "References is not a list of message ids."};
    // The sender's address goes into MAIL FROM and the From line as it stands.
    for (const char c : form.senderAddress) {
        const auto byte = static_cast<unsigned char>(c);
        // Blanks, controls, high bytes and characters that would end or split an address are
        // refused.
        if (byte <= 0x20 || byte >= 0x7F || c == '<' || c == '>' || c == '"' || c == '(' || c == ')' || c == ',' ||
            c == ';' || c == '\\')
            return {"Can't Send Message", "The sender's address is not a plain address."};
    }
    struct stat info {};
    // stat only checks that each attachment path exists.
    for (const std::string& file : form.Files())
        if (::stat(file.c_str(), &info) != 0) return {"Can't Send Message", "Attachment file can't be opened."};
    return {};
}

// Meant for a form that passed CheckForm; an address field that fails to parse here adds no
// recipients.
Composer::Result Composer::Compose(const SendForm& form, TextWriter& out, std::string_view extraHeaders) {
    Result result;
    CAddressList to;
    CAddressList cc;
    CAddressList bcc;
    ExtractAddresses(form.to, to);
    ExtractAddresses(form.cc, cc);
    ExtractAddresses(form.bcc, bcc);
    // Recipients come in order: To, then Cc, then Bcc.
    for (CAddressList* list : {&to, &cc, &bcc})
        for (const char* a = list->First(); a; a = list->Next()) result.recipients.Append(a);

    // First, so the delivery can start after it: no recipient ever sees it.
    if (!form.bcc.empty()) {
        const std::string lines = "Bcc: " + AddressHeaderText(form.bcc) + "\n";
        out.Write(lines);
        // deliveredFrom is the size of the Bcc line plus one byte for each line break, so each
        // break counts as two bytes.
        result.deliveredFrom = int64_t(lines.size() + size_t(std::count(lines.begin(), lines.end(), '\n')));
    }
    out.Write("Date: " + FormatDateHeader() + "\n");
    // The name is only ever a name: quoted or encoded, never read as an address.
    const std::string name = DisplayNameText(form.senderName, 6);
    // 6 is the length of "From: ". An empty name never moves the address to a new line.
    const bool fits = LastLineLength(name, 6) + 2 + form.senderAddress.size() + 2 <= kFoldColumn;
    out.Write("From: " + name + (fits || name.empty() ? " <" : "\n <") + OneLine(form.senderAddress) + ">\n");
    out.Write("X-Mailer: Plorvent 2.0\n");
    out.Write("MIME-Version: 1.0\n");
    out.Write("To: " + AddressHeaderText(form.to) + "\n");
    // To and Cc are written even when their fields are empty, unlike Bcc and Subject.
    out.Write("Cc: " + AddressHeaderText(form.cc) + "\n");
    // 9 is the length of "Subject: ".
    if (!form.subject.empty()) out.Write("Subject: " + EncodeHeaderText(form.subject, 9) + "\n");
    // CheckForm has refused what is no id list; anything else writes nothing.
    if (const auto ids = ParseMessageIds(form.inReplyTo); ids && !ids->empty())
        out.Write("In-Reply-To: " + MessageIdsText(*ids, 13) + "\n");
    if (const auto ids = ParseMessageIds(form.references); ids && !ids->empty())
        out.Write("References: " + MessageIdsText(*ids, 12) + "\n");
    // extraHeaders goes out unchanged, after the form's headers and before the Message-ID.
    out.Write(extraHeaders);

    // The id is returned without angle brackets; the header adds them.
    result.messageId = MakeMessageId(form.server);
    out.Write("Message-ID: <" + result.messageId + ">\n");
    // WriteParts writes Content-Type and the blank line that ends the header, so it must come
    // after every other header.
    WriteParts(form, out);
    return result;
}

void Composer::WriteParts(const SendForm& form, TextWriter& out) {
    // The single attachment goes before the list, and the forwarded message goes before both.
    std::vector<std::string> files;
    if (!form.attachment.empty()) files.push_back(form.attachment);
    files.insert(files.end(), form.attachments.begin(), form.attachments.end());
    // With nothing attached, the text part is the whole message, with no multipart wrapper.
    if (files.empty() && form.forward.empty()) {
        WriteTextPart(form.body, out);
        return;
    }
    const std::string boundary = MakeBoundary();
    // After the boundary parameter, one break ends that line, one ends the header, and one leaves
    // an empty preamble.
    out.Write("Content-Type: multipart/mixed;\n    boundary=\"" + boundary + "\"\n\n\n");
    out.Write("--" + boundary + "\n");
    WriteTextPart(form.body, out);
    if (!form.forward.empty()) {
        out.Write("\n--" + boundary + "\n");
        // The form's forward part is labelled by its bytes, while a ".fwd" attachment below always
        // keeps 7bit.
        WriteForwarded(form.forward, out, true);
    }
    for (const std::string& file : files) {
        out.Write("\n--" + boundary + "\n");
        const AttachmentKind kind = ClassifyAttachment(file);
        if (kind == kForwarded) WriteForwarded(file, out);
        else WriteAttachment(file, kind, out);
    }
    out.Write("\n--" + boundary + "--\n");
}

// Accepts blank-separated ids of the form <left@right>. Anything else fails the whole text: other
// text, an empty side of the first '@', or a blank, control or high byte. Empty or blank text
// gives an empty list.
std::optional<std::vector<std::string>> ParseMessageIds(std::string_view text) {
    std::vector<std::string> ids;
    size_t at = 0;
    for (;;) {
        at = text.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        if (text[at] != '<') return std::nullopt;
        const size_t close = text.find('>', at);
        // The first '>' ends an id, and an id longer than kMaxMessageIdLength fails the text.
        if (close == std::string_view::npos || close - at + 1 > kMaxMessageIdLength) return std::nullopt;
        const std::string_view id = text.substr(at, close - at + 1);
        const std::string_view inner = id.substr(1, id.size() - 2);
        const size_t atSign = inner.find('@');
        if (atSign == 0 || atSign == std::string_view::npos || atSign + 1 == inner.size()) return std::nullopt;
        for (const char c : inner)
            if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '<')
                return std::nullopt;
        ids.emplace_back(id);
        at = close + 1;
        // Ids must be separated by a blank, so "<a@b><c@d>" fails.
        if (at < text.size() && text[at] != ' ' && text[at] != '\t') return std::nullopt;
    }
    // Too many ids keep the first and the last kMaxMessageIds - 1. With a limit of 3, ids 1 to 5
    // become 1, 4, 5.
    if (ids.size() > kMaxMessageIds) ids.erase(ids.begin() + 1, ids.end() - long(kMaxMessageIds - 1));
    return ids;
}

// Ids are never split. An id moves to a new line when the blank before it and the id would pass
// kFoldColumn, and that blank starts the continuation line.
std::string MessageIdsText(const std::vector<std::string>& ids, size_t column) {
    std::string text;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            if (column + 1 + ids[i].size() > kFoldColumn) {
                text += "\n";
                column = 0;
            }
            text += ' ';
            ++column;
        }
        text += ids[i];
        column += ids[i].size();
    }
    return text;
}

void Composer::WriteTextPart(const std::string& body, TextWriter& out) {
    // Any high byte marks the whole body as Shift-JIS to convert; otherwise it goes unchanged as
    // us-ascii.
    const bool japanese = HasEightBit(body);
    out.Write(japanese ? "Content-Type: text/plain; charset=iso-2022-jp\n"
                       : "Content-Type: text/plain; charset=us-ascii\n");
    out.Write("Content-Transfer-Encoding: 7bit\n\n");
    std::string_view rest = body;
    // Lines are split at LF only, so a CR before it stays in the line. A body ending in LF writes
    // one more, empty, line.
    for (;;) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        WriteLimitedLine(line, japanese, out);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

void Composer::WriteAttachment(const std::string& path, AttachmentKind kind, TextWriter& out) {
    const std::string name(LastNameComponent(path));
    // This table is indexed by kind, so kOther, kGif and kJpeg must be 0, 1 and 2; WriteParts
    // sends kForwarded elsewhere.
    static constexpr const char* kTypes[] = {"application/octet-stream", "image/gif", "image/jpeg"};
    // GIF and JPEG are shown inline, and anything else is an attachment.
    const char* disposition = kind == kOther ? "attachment" : "inline";
    if (HasEightBit(name)) {
        // Raw 8-bit bytes are no header text; readers take RFC 2231 from the
        // disposition, older ones the encoded word in the type's name.
        out.Write(std::string("Content-Type: ") + kTypes[kind] + ";\n    name=\"" + EncodeHeaderText(name, 10) +
                  "\"\n");
        out.Write("Content-Transfer-Encoding: base64\n");
        out.Write(std::string("Content-Disposition: ") + disposition +
                  ExtendedParameter("filename", SjisToIso2022jp(name)) + "\n\n");
    } else {
        // An ASCII name goes as the same quoted-string in both headers, its control characters
        // turned into blanks first.
        const std::string quoted = Quoted(OneLine(name));
        out.Write(std::string("Content-Type: ") + kTypes[kind] + "; name=" + quoted + "\n");
        out.Write("Content-Transfer-Encoding: base64\n");
        out.Write(std::string("Content-Disposition: ") + disposition + "; filename=" + quoted + "\n\n");
    }
    // Encoded as read: the attachment never sits in memory whole.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return;
    // A block holds a whole number of base64 lines, so only the last line of the file can be
    // short.
    constexpr size_t kBlock = kBase64LineBytes * 1280;
    std::vector<char> buffer(kBlock);
    std::string lines;
    lines.reserve(kBlock / kBase64LineBytes * 70);
    for (;;) {
        const ssize_t got = ReadFull(fd.Get(), buffer.data(), kBlock);
        if (got <= 0) break;
        lines.clear();
        for (size_t at = 0; at < size_t(got); at += kBase64LineBytes) {
            AppendBase64(lines, std::string_view(buffer.data() + at, std::min(kBase64LineBytes, size_t(got) - at)));
            // These lines end in CR LF and go through WriteRaw, unlike the LF-ended lines written
            // elsewhere.
            lines += "\r\n";
        }
        out.WriteRaw(lines);
        // A short read means the end of the file, and a read of 0 or less also ends the loop.
        if (size_t(got) < kBlock) break;
    }
}

namespace {

// Whether the file holds a byte of 0x80 or more; read in blocks, never whole.
bool FileHasEightBit(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that cannot be opened counts as having no high byte.
    if (!fd.Valid()) return false;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = ReadFull(fd.Get(), buffer.data(), buffer.size());
        if (got <= 0) return false;
        if (HasEightBit(std::string_view(buffer.data(), size_t(got)))) return true;
        if (size_t(got) < buffer.size()) return false;
    }
}

}  // namespace

void Composer::WriteForwarded(const std::string& path, TextWriter& out, bool labelEightBit) {
    // RFC 2046 5.2.1: a message part is 7bit or 8bit as its bytes are. The
    // old ".fwd" attachment keeps its fixed label.
    const bool eightBit = labelEightBit && FileHasEightBit(path);
    out.Write(std::string("Content-Type: message/rfc822\nContent-Transfer-Encoding: ") + (eightBit ? "8bit" : "7bit") +
              "\nContent-Disposition: inline\n\n");
    // Line by line, so CR LF and LF files alike end up with CR LF, and no line
    // outgrows what SMTP carries.
    LineReader reader;
    // If the file cannot be opened, the part has its headers and no content.
    if (!reader.Open(path)) return;
    std::string line;
    while (reader.ReadLine(line)) {
        // NUL bytes are removed before the line is cut, so they do not count toward its length.
        std::erase(line, '\0');
        // false: the lines go unconverted, only cut at kMaxDataLine.
        WriteLimitedLine(line, false, out);
    }
}

}  // namespace kovax::sender
