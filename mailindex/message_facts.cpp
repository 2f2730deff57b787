/*
 * Reads one stored message file into a MessageRow and, on request, its searchable text.
 * ReadMessageFacts opens the file through the engine, reads its header block a second time for the
 * fields the engine does not keep, and fills the row through the date parser, the message-id
 * extractor and the text converters. The converters turn engine text (Shift-JIS, with "&#x...;"
 * references for characters it lacks) into UTF-8. Any exception while reading makes the whole
 * message yield nothing instead of a partial row.
 */
#include "mailindex/message_facts.h"

#include <sys/stat.h>

#include <array>
#include <exception>

#include "companions/sjis/sjis_to_utf8.h"
#include "mailindex/tokenizer.h"
#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/header_fields.h"
#include "mailmanager/engine/html_sanitizer.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/nested_message.h"
#include "mailmanager/engine/text_part.h"
#include "mailmanager/mailbox/summary_page.h"
#include "platform/ascii_text.h"
#include "platform/line_reader.h"

namespace kovax::mailindex {

namespace {

// ASCII digits only, whatever the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the text of RFC 5322 date-time token by token; comments and folding
// count as white space.
class DateScanner {
public:
    // Holds a view: the scanned text must outlive the scanner. Every reader below skips blanks and
    // comments first, so tokens may be separated by folding or comments.
    explicit DateScanner(std::string_view text) : text_(text) {}

    void SkipBlanks() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (IsSpace(c) || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '(') {
                SkipComment();
            } else {
                return;
            }
        }
    }
    // Consumes `c` only when it is the next non-blank character; otherwise only the blanks are
    // consumed.
    bool Take(char c) {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Up to `maxDigits` digits; -1 when there is none.
    int64_t Number(size_t maxDigits, size_t* digits = nullptr) {
        SkipBlanks();
        int64_t value = 0;
        size_t n = 0;
        while (pos_ < text_.size() && IsDigit(text_[pos_]) && n < maxDigits) {
            value = value * 10 + (text_[pos_++] - '0');
            ++n;
        }
        if (digits) *digits = n;
        return n ? value : -1;
    }
    // ASCII letters only (the 0x20 bit folds case); an empty view when the next character is no
    // letter.
    std::string_view Word() {
        SkipBlanks();
        const size_t start = pos_;
        while (pos_ < text_.size() && ((text_[pos_] | 0x20) >= 'a' && (text_[pos_] | 0x20) <= 'z')) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // '\0' at the end, which no caller mistakes for a digit or sign.
    char Peek() {
        SkipBlanks();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

private:
    // Starts on the '(' so the first character makes depth 1; nested parentheses count, a
    // backslash skips the next character, and an unclosed comment eats the rest of the text.
    void SkipComment() {
        int depth = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '\\' && pos_ < text_.size()) {
                ++pos_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return;
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// The first three letters decide, any case: "September" and "sep" both give 9; 0 for anything
// shorter or unknown.
int MonthNumber(std::string_view word) {
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() < 3) return 0;
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (EqualsIgnoreCase(word.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
    return 0;
}

// Obsolete zone names (RFC 5322 section 4.3); military letters and unknown
// names mean an unknown zone, taken as UTC.
int32_t NamedZoneMinutes(std::string_view name) {
    struct Zone {
        std::string_view name;
        int32_t minutes;
    };
    static constexpr Zone kZones[] = {{"UT", 0},         {"UTC", 0},        {"GMT", 0},        {"Z", 0},
                                      {"EST", -5 * 60},  {"EDT", -4 * 60},  {"CST", -6 * 60},  {"CDT", -5 * 60},
                                      {"MST", -7 * 60},  {"MDT", -6 * 60},  {"PST", -8 * 60},  {"PDT", -7 * 60},
                                      {"JST", 9 * 60}};
    // Case-insensitive linear scan; an empty name matches nothing and gives 0.
    for (const Zone& z : kZones)
        if (EqualsIgnoreCase(name, z.name)) return z.minutes;
    return 0;
}

// Removes one pair only when both ends are present: "<a@b>" gives "a@b", "<a@b" stays as it is.
std::string_view StripBrackets(std::string_view id) {
    id = Trim(id);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return id;
}

// Does no range check; its only caller passes values Reference has accepted.
void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point of the reference "&#x...;" at `at`, and its length; 0 when
// there is none or it names no character.
size_t Reference(std::string_view text, size_t at, uint32_t& cp) {
    // "&#x3042;" gives 0x3042 and length 8.
    if (text.compare(at, 3, "&#x") != 0) return 0;
    size_t end = at + 3;
    uint32_t value = 0;
    // At most six hex digits; a seventh leaves `end` on a digit instead of ';', so the text is no
    // reference.
    while (end < text.size() && end - at < 3 + 6 && HexDigitValue(text[end]) >= 0)
        value = value * 16 + static_cast<uint32_t>(HexDigitValue(text[end++]));
    if (end == at + 3 || end >= text.size() || text[end] != ';') return 0;
    // Zero, values past Unicode and surrogates are left as literal text.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    cp = value;
    return end + 1 - at;
}

}  // namespace

// Worked example: "Tue, 1 Jul 2003 10:52:37 +0200" reads day 1, month 7, year 2003 and zone +120
// minutes, and gives utc = local seconds - 7200.
std::optional<MailDate> ParseMailDate(std::string_view text) {
    DateScanner s(text);
    // An optional day name and its comma.
    if (!IsDigit(s.Peek())) {
        s.Word();
        s.Take(',');
    }
    const int64_t day = s.Number(2);
    const int month = MonthNumber(s.Word());
    size_t yearDigits = 0;
    int64_t year = s.Number(4, &yearDigits);
    // Only ranges are checked here; the day is not compared with the month's length.
    if (day < 1 || day > 31 || month == 0 || year < 0) return std::nullopt;
    // RFC 5322 section 4.3: two digits below 50 are 20xx, other two- and
    // three-digit years add 1900.
    if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
    else if (yearDigits == 3) year += 1900;
    const int64_t hour = s.Number(2);
    if (hour < 0 || !s.Take(':')) return std::nullopt;
    const int64_t minute = s.Number(2);
    if (minute < 0) return std::nullopt;
    int64_t second = 0;
    // Seconds are optional; a colon with no digits after it gives -1 and is rejected below. A
    // second of 60 admits a leap second.
    if (s.Take(':')) second = s.Number(2);
    if (hour > 23 || minute > 59 || second < 0 || second > 60) return std::nullopt;

    int32_t zone = 0;
    const char sign = s.Peek();
    // Only exactly four digits with hours below 24 and minutes below 60 count: "-0330" gives -210.
    // Anything else leaves the zone at 0 (UTC) instead of failing the date.
    if (sign == '+' || sign == '-') {
        s.Take(sign);
        size_t digits = 0;
        const int64_t hhmm = s.Number(4, &digits);
        if (digits == 4 && hhmm % 100 < 60 && hhmm / 100 < 24) {
            zone = static_cast<int32_t>(hhmm / 100 * 60 + hhmm % 100);
            if (sign == '-') zone = -zone;
        }
    } else {
        // With no sign, the next word is the zone name; none or an unknown one means UTC.
        zone = NamedZoneMinutes(s.Word());
    }
    // Seconds since 1970 as if the wall time were UTC; subtracting the offset gives true UTC, so
    // 12:00 +0900 becomes 03:00.
    const int64_t local = DaysFromCivil(year, month, static_cast<int>(day)) * 86400 + hour * 3600 + minute * 60 +
                          second;
    return MailDate{local - int64_t{zone} * 60, zone};
}

// Scans each "<...>" pair; an id that is empty, longer than kMaxIdBytes, or holds a control byte,
// space or '<' is dropped and scanning goes on after its '>'. "<a@b> x <c d> <e@f>" gives a@b and
// e@f.
std::vector<std::string> MessageIds(std::string_view value) {
    std::vector<std::string> ids;
    size_t pos = 0;
    while ((pos = value.find('<', pos)) != std::string_view::npos) {
        const size_t close = value.find('>', pos + 1);
        if (close == std::string_view::npos) break;
        const std::string_view id = value.substr(pos + 1, close - pos - 1);
        bool clean = !id.empty() && id.size() <= kMaxIdBytes;
        for (const char c : id)
            if (static_cast<unsigned char>(c) <= ' ' || c == '<') clean = false;
        if (clean) ids.emplace_back(id);
        pos = close + 1;
    }
    return ids;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, counting years from March so the leap
// day comes last. Trace of (1970, 1, 1): y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
// 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    // Floor division, so negative years fall into the right era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

namespace {

// Engine text (Shift-JIS with references for what it lacks) as UTF-8, the
// references turned back into their characters; `plain` appends the bytes at
// `i` that are no reference and returns where it stopped.
template <typename Plain>
std::string EngineTextToUtf8(std::string_view sjis, Plain plain) {
    // The whole text is made UTF-8 first; the scan below then finds references among plain ASCII.
    const std::string utf8 = sjis::ShiftJisToUtf8(sjis);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        // A reference becomes its character, e.g. "&#x1F600;" appends four bytes. `plain` must
        // return an index past `i` or the loop would not advance.
        if (const size_t length = Reference(utf8, i, cp); length > 0) {
            AppendUtf8(cp, out);
            i += length;
        } else {
            i = plain(utf8, i, out);
        }
    }
    return out;
}

}  // namespace

// Each run of bytes up to 0x20 or 0x7F becomes one space, with leading and trailing runs dropped:
// " Re:\r\n\tHi " gives "Re: Hi".
std::string HeaderTextToUtf8(std::string_view sjis) {
    std::string out = EngineTextToUtf8(sjis, [](const std::string& utf8, size_t i, std::string& text) {
        const auto isBlank = [&](size_t at) {
            const unsigned char c = static_cast<unsigned char>(utf8[at]);
            return c <= 0x20 || c == 0x7F;
        };
        if (!isBlank(i)) {
            text += utf8[i];
            return i + 1;
        }
        // Folding, tabs and stray control characters: one space for a run.
        while (i < utf8.size() && isBlank(i)) ++i;
        // Nothing written yet means a leading run, which adds no space.
        if (!text.empty()) text += ' ';
        return i;
    });
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

// Engine text as UTF-8, lines kept.
std::string BodyTextToUtf8(std::string_view sjis) {
    // Copies every byte, line ends included.
    return EngineTextToUtf8(sjis, [](const std::string& utf8, size_t i, std::string& text) {
        text += utf8[i];
        return i + 1;
    });
}

// Appends the text parts of `message` the text rendering shows, until `out`
// holds kMaxBodyTextBytes.
void AppendBodyText(const engine::MailMessage& message, std::string& out) {
    // Fetched once and handed to each nested message opened below.
    const engine::SharedSettings settings = message.Settings();
    for (const engine::MimePart& part : message.Leaves(true, engine::kSubPlain)) {
        // Checked before each part, so the last part read may carry the text past
        // kMaxBodyTextBytes.
        if (out.size() >= kMaxBodyTextBytes) return;
        const engine::ContentInfo& info = part.Info();
        if (info.subtypeCode == engine::kSubRfc822) {
            // When no more nesting is allowed, the attached message is skipped entirely; the guard
            // covers the recursive call below.
            if (!engine::MayOpenNestedMessage()) continue;
            engine::NestingGuard guard;
            const auto nested = engine::OpenNestedMessage(part, settings);
            // Its sender and subject as text, without the labels of a header block.
            const engine::HeaderFields& f = nested->Fields();
            // Subject, sender name and recipient name, one line each.
            for (const std::string* field : {&f.subject, &f.fromName, &f.toName}) {
                out += HeaderTextToUtf8(*field);
                out += '\n';
            }
            AppendBodyText(*nested, out);
            continue;
        }
        // Only text parts not marked as attachments give body text.
        if (info.typeCode != engine::kTypeText || info.dispositionCode == engine::kDispAttachment) continue;
        std::string sjis;
        // HTML declared UTF-8 is rendered from its decoded bytes; any other charset is first
        // converted to Shift-JIS.
        if (info.subtypeCode == engine::kSubHtml) {
            const bool utf8 = EqualsIgnoreCase(engine::ParamValue(info.typeParameters, "charset"), "utf-8") ||
                              EqualsIgnoreCase(engine::ParamValue(info.typeParameters, "charset"), "utf8");
            sjis = utf8 ? engine::HtmlAsShiftJisText(engine::DecodedText(part), engine::HtmlEncoding::kUtf8,
                                                     sjis::Missing::kReference)
                        : engine::HtmlAsShiftJisText(engine::ConvertedText(part, sjis::Missing::kReference),
                                                     engine::HtmlEncoding::kShiftJis, sjis::Missing::kReference);
        } else {
            // Characters Shift-JIS lacks become references, which BodyTextToUtf8 turns back.
            sjis = engine::ConvertedText(part, sjis::Missing::kReference);
        }
        out += BodyTextToUtf8(sjis);
        out += '\n';
    }
}

}  // namespace

// A message that cannot be opened or parsed throws inside and yields nothing, so callers can skip
// it.
std::optional<MessageRow> ReadMessageFacts(int dirFd, const std::string& dirPath, std::string_view box,
                                           const std::string& name, MessageText* text) {
    try {
        const std::string path = dirPath + "/" + name;
        engine::MailMessage message(path, dirFd);
        // The header block once more for the fields the engine does not keep.
        std::string block;
        {
            LineReader reader;
            engine::OpenMessageFile(reader, path, dirFd);
            engine::ReadHeaderBlock(reader, block);
            // A failed read throws and ends in nothing below.
            engine::ThrowIfReadFailed(reader, path);
        }
        const engine::HeaderFields& f = message.Fields();

        MessageRow row;
        row.box = std::string(box);
        row.file = name;
        row.page = mailbox::PageFileName(name);
        row.size = message.FileSize();
        if (const std::optional<MailDate> date = ParseMailDate(f.date)) {
            row.date = date->utc;
            row.zoneMinutes = date->zoneMinutes;
        } else {
            // Without a readable Date the message is placed by when it arrived.
            struct stat st {};
            // Relative to `dirFd`; if the stat fails too, the date stays 0.
            if (fstatat(dirFd, name.c_str(), &st, 0) == 0) row.date = st.st_mtime;
        }
        row.fromName = HeaderTextToUtf8(f.fromName);
        row.fromAddress = HeaderTextToUtf8(StripBrackets(f.fromAddress));
        // To is decoded from the raw header, since the engine's fields do not keep it.
        row.to = HeaderTextToUtf8(engine::DecodeHeaderText(engine::HeaderValue(block, "To:", true),
                                                           engine::Missing::kReference));
        row.cc = HeaderTextToUtf8(f.cc);
        row.subject = HeaderTextToUtf8(f.subject);

        const std::string rawId = engine::HeaderValue(block, "Message-ID:", true);
        // The first well-formed id wins; failing that, the whole value without one bracket pair is
        // kept, decoded, when short enough, so "abc@def" without brackets still has an id, and a
        // too long one leaves it empty.
        std::vector<std::string> ids = MessageIds(rawId);
        if (!ids.empty()) {
            row.messageId = ids.front();
        } else if (const std::string_view bare = StripBrackets(rawId); bare.size() <= kMaxIdBytes) {
            row.messageId = HeaderTextToUtf8(bare);
        }
        ids = MessageIds(engine::HeaderValue(block, "In-Reply-To:", true));
        if (!ids.empty()) row.inReplyTo = ids.front();
        ids = MessageIds(engine::HeaderValue(block, "References:", true));
        // Only the last kMaxReferences ids are kept: with three more than that, the first three
        // are dropped.
        const size_t first = ids.size() > kMaxReferences ? ids.size() - kMaxReferences : 0;
        for (size_t i = first; i < ids.size(); ++i) {
            if (!row.references.empty()) row.references += ' ';
            row.references += '<' + ids[i] + '>';
        }

        // The attachments its page lists: the part tree with the box build's
        // settings' defaults; nothing is written.
        message.ParseBody(0, -1, std::make_shared<const engine::EngineSettings>());
        const std::string names = message.AttachmentNames();
        // The names text holds one line per attachment; counting its line feeds gives the number.
        for (const char c : names) row.attachments += c == '\n';
        if (text) {
            text->attachments = BodyTextToUtf8(names);
            text->body.clear();
            // A body failure is caught here so the row is still returned; `body` may hold what was
            // read before it.
            try {
                AppendBodyText(message, text->body);
            } catch (const std::exception&) {
                // A body that cannot be read leaves the header fields searchable.
            }
        }
        return row;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kovax::mailindex
