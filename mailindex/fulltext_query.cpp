/*
 * Splits a search query into space-separated terms, each an optional field prefix and a quoted or
 * bare value. The query is cut to kMaxQueryBytes and run through PrepareIndexText, as indexed text
 * is. Terms for box:, after:, before: and has:attachment fill the ParsedQuery filters. Every other
 * term becomes an FTS5 phrase of its tokens, limited to one column for from:, to: and subject:,
 * and the phrases are joined by AND. At most kMaxSearchTerms terms are read, and each phrase holds
 * at most that many tokens.
 */
#include "mailindex/fulltext_query.h"

#include <algorithm>

#include "mailindex/message_facts.h"
#include "mailindex/search.h"
#include "mailindex/tokenizer.h"

namespace kovax::mailindex {

namespace {

enum class Field { kNone, kFrom, kTo, kSubject, kBox, kAfter, kBefore, kHas };

Field FieldNamed(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(c | 0x20);
    if (lower == "from") return Field::kFrom;
    if (lower == "to") return Field::kTo;
    if (lower == "subject") return Field::kSubject;
    if (lower == "box") return Field::kBox;
    if (lower == "after") return Field::kAfter;
    if (lower == "before") return Field::kBefore;
    if (lower == "has") return Field::kHas;
    return Field::kNone;
}

bool IsAsciiLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Quote marks: the ASCII one (full-width ones are it after NFKC) and the
// curly pair an input method may give.
size_t QuoteAt(std::string_view text, size_t i) {
    // Returns the quote's length in bytes, 0 for none: each curly mark is three bytes in UTF-8,
    // and near the end substr yields fewer bytes, so it cannot match.
    if (text[i] == '"') return 1;
    if (text.substr(i, 3) == "\u201C" || text.substr(i, 3) == "\u201D") return 3;
    return 0;
}

// YYYY-MM-DD (one-digit month and day too) as the UTC second its day starts
// in `zoneMinutes`; nothing when it is no date.
std::optional<int64_t> DayStart(std::string_view text, int32_t zoneMinutes) {
    int parts[3] = {0, 0, 0};
    size_t digits[3] = {0, 0, 0};
    size_t part = 0;
    for (const char c : text) {
        // A dash moves to the next part only after a digit and at most twice, and each part takes
        // at most four digits, so "2024--1" and "20245-1-1" both fail here.
        if (c == '-' && part < 2 && digits[part] > 0) {
            ++part;
        } else if (c >= '0' && c <= '9' && digits[part] < 4) {
            parts[part] = parts[part] * 10 + (c - '0');
            ++digits[part];
        } else {
            return std::nullopt;
        }
    }
    if (part != 2 || digits[0] != 4 || digits[1] > 2 || digits[2] == 0 || digits[2] > 2) return std::nullopt;
    const int year = parts[0], month = parts[1], day = parts[2];
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // kDays allows 29 for February; the leap test then refuses February 29 in other years, so
    // 2023-2-29 fails and 2024-2-29 passes.
    if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    // The zone's offset is subtracted: at zoneMinutes 60 the day starts 3600 seconds before the
    // value computed for UTC.
    return DaysFromCivil(year, month, day) * 86400 - int64_t{zoneMinutes} * 60;
}

// The phrase of `text`'s tokens as FTS5 reads it: each token quoted, one after
// the other; a lone CJK character asked as a prefix, so it is found inside
// the pairs of longer runs too. Empty when `text` has no token.
std::string Phrase(std::string_view text) {
    std::string phrase;
    size_t count = 0;
    Tokenize(text, TokenMode::kQuery, [&](const Token& t) {
        if (!phrase.empty()) phrase += " + ";
        phrase += '"';
        for (const char c : t.text) {
            // A quote inside a token is doubled, as FTS5 strings need, so ab"c is written "ab""c".
            if (c == '"') phrase += '"';
            phrase += c;
        }
        phrase += '"';
        if (t.single) phrase += " *";
        return ++count < kMaxSearchTerms;
    });
    return phrase;
}

}  // namespace

ParsedQuery ParseSearchQuery(std::string_view query, int32_t zoneMinutes) {
    ParsedQuery parsed;
    const std::string text = PrepareIndexText(query.substr(0, kMaxQueryBytes), kMaxQueryBytes);
    size_t terms = 0;
    size_t i = 0;
    while (i < text.size() && terms < kMaxSearchTerms) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const size_t termStart = i;
        Field field = Field::kNone;
        // A known field name right before a colon with something after it.
        size_t name = i;
        while (name < text.size() && IsAsciiLetter(text[name])) ++name;
        // The name needs at least one letter, then a colon that is neither last nor followed by a
        // space. An unknown name such as foo:bar leaves i where it was, so the whole text becomes
        // the value.
        if (name > i && name + 1 < text.size() && text[name] == ':' && text[name + 1] != ' ') {
            field = FieldNamed(std::string_view(text).substr(i, name - i));
            if (field != Field::kNone) i = name + 1;
        }
        std::string_view value;
        if (const size_t quote = QuoteAt(text, i)) {
            size_t end = i + quote;
            while (end < text.size() && QuoteAt(text, end) == 0) ++end;
            value = std::string_view(text).substr(i + quote, end - i - quote);
            // A quote of any kind ends the value, and an unclosed one runs to the end of the text;
            // i then steps past the closing quote.
            i = end < text.size() ? end + QuoteAt(text, end) : end;
        } else {
            const size_t end = std::min(text.find(' ', i), text.size());
            value = std::string_view(text).substr(i, end - i);
            i = end;
        }
        ++terms;

        std::string column;
        switch (field) {
            case Field::kBox:
                parsed.boxes.emplace_back(value);
                continue;
            case Field::kAfter:
            case Field::kBefore:
                if (const std::optional<int64_t> day = DayStart(value, zoneMinutes)) {
                    if (field == Field::kAfter) {
                        // Several after: terms keep the latest day and several before: terms the
                        // earliest, so each added term can only narrow the range.
                        parsed.after = std::max(parsed.after.value_or(*day), *day);
                    } else {
                        // Before the day itself: its start is the bound.
                        parsed.before = std::min(parsed.before.value_or(*day), *day);
                    }
                    continue;
                }
                // A value that is no date is searched as text, with the field name and colon
                // included, so after:soon looks for those words.
                value = std::string_view(text).substr(termStart, i - termStart);
                break;
            case Field::kHas: {
                std::string lower(value);
                for (char& c : lower) c = static_cast<char>(c | 0x20);
                if (lower == "attachment" || lower == "attachments") {
                    parsed.hasAttachment = true;
                    continue;
                }
                value = std::string_view(text).substr(termStart, i - termStart);
                break;
            }
            case Field::kFrom: column = kSenderColumn; break;
            case Field::kTo: column = kRecipientsColumn; break;
            case Field::kSubject: column = kSubjectColumn; break;
            case Field::kNone: break;
        }
        const std::string phrase = Phrase(value);
        // A value with no token, such as an empty quoted pair, adds nothing to the match.
        if (phrase.empty()) continue;
        if (!parsed.match.empty()) parsed.match += " AND ";
        // The brace form is FTS5's column filter, so from:x matches only in the sender column.
        if (!column.empty()) parsed.match += "{" + column + "} : ";
        parsed.match += phrase;
    }
    return parsed;
}

}  // namespace kovax::mailindex
