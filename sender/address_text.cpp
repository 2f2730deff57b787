/*
 * Turns To, Cc and Bcc text into mailboxes with a one-pass reader, and writes display names back
 * as header text. The reader walks the text byte by byte and, for the entry in progress, collects
 * its phrase words, its raw text without blanks, and any angle-bracket address. At each comma, at
 * a group's closing ';' and at the end of the text, that entry becomes a Mailbox. The first error
 * clears every mailbox and ends the read, while an address that is too long only ends the list and
 * keeps the entries before it. The writing side folds ASCII text at blanks and measures the folded
 * lines; a name holding high bytes, or too long for a line, goes as encoded words from the
 * composer.
 */
#include "sender/address_text.h"

#include <algorithm>

#include "platform/shift_jis.h"
#include "sender/composer.h"

namespace kovax::sender {
namespace {

// Only C0 controls and DEL count here, so Shift-JIS bytes of 0x80 and up pass this test.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One entry of the list while it is read.
struct Entry {
    std::vector<std::string> words;  // the phrase, unquoted
    std::string raw;                 // everything but blanks and comments, quotes kept
    std::string angle;               // the address in angle brackets
    // Set once an angle address was read; with it the entry is "phrase <address>" rather than a
    // bare address.
    bool hasAngle = false;

    // An entry of only blanks or comments, such as the one between two commas, is dropped and is
    // not an error.
    bool Empty() const { return raw.empty() && !hasAngle; }
};

// One instance reads one text, once, through Read(); it holds the cursor, the entry in progress
// and the result.
class ListReader {
public:
    explicit ListReader(std::string_view text) : text_(text) {}

    // Each branch moves at_ forward, so the loop ends at the end of the text, at the first error,
    // or when Finish() stops the list.
    AddressList Read() {
        // This check runs before any parsing, so a line break anywhere, even inside a quoted name
        // or a comment, refuses the whole text.
        if (std::any_of(text_.begin(), text_.end(), [](char c) { return c == '\r' || c == '\n'; }))
            return Failed("An address holds a line break.");
        // Pieces with no blank between them join into one word: for a"b"c the words go "a", then
        // "ab", then "abc".
        bool wordOpen = false;  // the last phrase word may grow
        while (at_ < text_.size() && result_.error.empty()) {
            const char c = text_[at_];
            if (IsBlank(c)) {
                ++at_;
                wordOpen = false;
            } else if (c == '(') {
                if (!SkipComment()) return Failed("A comment in the addresses is not closed.");
                wordOpen = false;
            } else if (c == '"') {
                std::string word;
                const size_t start = at_;
                if (!QuotedString(word)) return Failed("A quoted name in the addresses is not closed.");
                // raw keeps the quotes, so a quoted local part stays intact in a bare address,
                // while the phrase word gets the unquoted content.
                entry_.raw.append(text_.substr(start, at_ - start));
                AddWord(word, wordOpen);
                wordOpen = true;
            } else if (c == '<') {
                if (!AngleAddress()) return Failed("An address in angle brackets is not closed.");
                wordOpen = false;
            } else if (c == ',') {
                ++at_;
                if (!Finish()) break;
                wordOpen = false;
            } else if (c == ':' && !inGroup_ && !entry_.hasAngle) {
                // A group's name is no mailbox; its members follow.
                ++at_;
                // The name read so far is thrown away. A second ':' inside the group falls to the
                // last branch and becomes part of an address.
                entry_ = Entry{};
                inGroup_ = true;
                wordOpen = false;
            } else if (c == ';' && inGroup_) {
                ++at_;
                if (!Finish()) break;
                inGroup_ = false;
                wordOpen = false;
            } else if (c == '[') {
                // The literal runs up to the first ']' with no escapes, so commas and blanks
                // inside it neither split the entry nor get dropped.
                const size_t end = text_.find(']', at_);
                if (end == std::string_view::npos) return Failed("A domain literal in the addresses is not closed.");
                const std::string_view literal = text_.substr(at_, end + 1 - at_);
                entry_.raw.append(literal);
                AddWord(std::string(literal), wordOpen);
                wordOpen = true;
                at_ = end + 1;
            } else {
                // A Shift-JIS character is copied as both of its bytes, so a trail byte that looks
                // like a delimiter is never read as one.
                const size_t length = CharLength();
                const std::string_view piece = text_.substr(at_, length);
                entry_.raw.append(piece);
                AddWord(std::string(piece), wordOpen);
                wordOpen = true;
                at_ += length;
            }
        }
        // The last entry has no comma after it. It is skipped if Finish() already stopped the list
        // or an error cleared the result.
        if (result_.error.empty() && !stopped_) Finish();
        return std::move(result_);
    }

private:
    // Fail serves Finish, which must return a bool; Failed ends Read() and returns the cleared
    // result.
    AddressList Failed(const char* why) {
        Fail(why);
        return std::move(result_);
    }
    void Fail(const char* why) {
        // Entries already accepted are dropped too, because an error means the text is no address
        // list at all.
        result_.mailboxes.clear();
        result_.error = why;
    }

    size_t CharLength() const {
        // A lead byte that is the last byte counts as one byte, so the cursor never passes the end
        // of the text.
        return IsShiftJisLeadByte(static_cast<unsigned char>(text_[at_])) && at_ + 1 < text_.size() ? 2 : 1;
    }

    void AddWord(const std::string& piece, bool open) {
        // With open set, the piece joins the last word; after a blank, a comment or an angle
        // address, it starts a new word.
        if (open && !entry_.words.empty()) entry_.words.back() += piece;
        else entry_.words.push_back(piece);
    }

    // At '(': skips the comment, nested ones and escapes included.
    bool SkipComment() {
        // Depth starts at 0 and the opening '(' raises it to 1. For "(a(b)c)" it goes 1, 2, 1, 0,
        // and the method returns after the last ')'.
        int depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\\') {
                // An escape skips the next byte whatever it is. A backslash as the last byte puts
                // at_ past the end, and the loop ends with false.
                at_ += 2;
                continue;
            }
            at_ += CharLength();
            if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) return true;
        }
        return false;
    }

    // At '"': the content, escapes undone; `at_` after the closing quote.
    bool QuotedString(std::string& word) {
        ++at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            // The backslash is dropped and the character after it is kept as it is, whether a
            // quote, a backslash or a two-byte character.
            if (c == '\\' && at_ + 1 < text_.size()) ++at_;
            const size_t length = CharLength();
            word.append(text_.substr(at_, length));
            at_ += length;
        }
        return false;
    }

    // At '<': the address up to '>', blanks and comments dropped, a source
    // route ("@a,@b:") dropped.
    bool AngleAddress() {
        ++at_;
        std::string address;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '>') {
                ++at_;
                // For "<@a,@b:u@h>" everything up to the first ':' is removed, leaving "u@h"; a
                // ':' in an address that does not start with '@' stays.
                if (const size_t colon = address.find(':'); !address.empty() && address[0] == '@' &&
                                                            colon != std::string::npos)
                    address.erase(0, colon + 1);
                entry_.angle = address;
                entry_.hasAngle = true;
                return true;
            }
            if (c == '(') {
                if (!SkipComment()) return false;
            } else if (c == '"') {
                const size_t start = at_;
                std::string ignored;
                if (!QuotedString(ignored)) return false;
                // A quoted local part keeps its quotes and inner blanks in the address, as in
                // <"john doe"@host>.
                address.append(text_.substr(start, at_ - start));
            } else if (IsBlank(c)) {
                ++at_;
            } else {
                // Bytes are copied one at a time here; a high byte is kept, and Finish() refuses
                // it later.
                address += c;
                ++at_;
            }
        }
        return false;
    }

    // Ends the entry read; false when the list stops here.
    bool Finish() {
        // entry_ is reset before any return, so the next entry always starts empty, even after a
        // failure.
        Entry entry = std::move(entry_);
        entry_ = Entry{};
        if (entry.Empty()) return true;
        Mailbox mailbox;
        if (entry.hasAngle) {
            // Phrase words are joined by one blank, however many blanks or comments stood between
            // them.
            mailbox.address = entry.angle;
            for (const std::string& word : entry.words) {
                if (!mailbox.displayName.empty()) mailbox.displayName += ' ';
                mailbox.displayName += word;
            }
        } else {
            // Without angle brackets the raw text is the address, its blanks and comments already
            // gone, so "a @ b" gives "a@b".
            mailbox.address = entry.raw;
        }
        // An empty "<>" gives no mailbox and no error.
        if (mailbox.address.empty()) return true;
        // This ends the list without failing it: mailboxes already pushed stay, and Read() skips
        // its last Finish().
        if (mailbox.address.size() >= kMaxAddressElement) {
            stopped_ = true;
            return false;
        }
        const bool badByte = std::any_of(mailbox.address.begin(), mailbox.address.end(), [](char c) {
            return IsControl(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
        });
        bool quoted = false;
        // The quote state lets a blank stand inside "john doe" but not outside it; inside quotes
        // an escape skips the next byte.
        for (size_t i = 0; i < mailbox.address.size(); ++i) {
            const char c = mailbox.address[i];
            if (quoted && c == '\\') {
                ++i;
                continue;
            }
            if (c == '"') quoted = !quoted;
            // Blanks belong only in a quoted local part ("john doe"@host).
            if (badByte || (IsBlank(c) && !quoted) || c == '<' || c == '>') {
                Fail("An address holds a character that no address may hold.");
                return false;
            }
        }
        result_.mailboxes.push_back(std::move(mailbox));
        return true;
    }

    // A view into the caller's text, so the reader must not outlive that text.
    std::string_view text_;
    size_t at_ = 0;
    Entry entry_;
    bool inGroup_ = false;
    bool stopped_ = false;
    AddressList result_;
};

}  // namespace

AddressList ParseAddressList(std::string_view text) { return ListReader(text).Read(); }

// Walks the text in runs, each being the blanks before a word plus the word itself. A break goes
// before a run only when the run starts with a blank, the line already holds text, and the run
// would pass kFoldColumn. A word is never split.
std::string FoldAtBlanks(std::string_view text, size_t column) {
    std::string out;
    size_t lineLength = column;
    // When `column` is above 0, a header name already stands on the line, so the first word may
    // move to a new line.
    bool lineHasText = column > 0;
    size_t at = 0;
    while (at < text.size()) {
        // The next run: blanks, then the word after them.
        size_t wordStart = at;
        while (wordStart < text.size() && IsBlank(text[wordStart])) ++wordStart;
        size_t end = wordStart;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        const size_t length = end - at;
        // Starting at column 70, the run " example" (8 bytes) reaches 78, which is not past
        // kFoldColumn, so it stays; " examples" breaks.
        if (wordStart > at && lineHasText && lineLength + length > kFoldColumn) {
            // The blanks stay at the start of the new line, so removing the break gives back the
            // original text.
            out += '\n';
            lineLength = 0;
            lineHasText = false;
        }
        out.append(text.substr(at, length));
        lineLength += length;
        lineHasText = lineHasText || end > wordStart;
        at = end;
    }
    return out;
}

size_t LongestLine(std::string_view folded, size_t column) {
    size_t longest = 0;
    size_t start = 0;
    for (;;) {
        // find returns npos on the last line, and min turns that into the end of the text.
        const size_t end = std::min(folded.find('\n', start), folded.size());
        // Only the first line adds the starting column; later lines start at 0.
        longest = std::max(longest, end - start + (start == 0 ? column : 0));
        if (end == folded.size()) return longest;
        start = end + 1;
    }
}

// Tabs count as control characters and are removed with the rest, so only spaces need trimming.
std::string DisplayNameText(std::string_view name, size_t column) {
    std::string clean;
    for (const char c : name)
        if (!IsControl(static_cast<unsigned char>(c))) clean += c;
    const size_t first = clean.find_first_not_of(' ');
    // A name made only of blanks or controls gives empty text, which MailboxText takes as no name.
    if (first == std::string::npos) return {};
    clean = clean.substr(first, clean.find_last_not_of(' ') + 1 - first);
    // A single byte of 0x80 or more sends the whole name to encoded words, since a quoted-string
    // here is ASCII only.
    if (std::any_of(clean.begin(), clean.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return EncodeWords(clean, column);
    std::string quoted = "\"";
    for (const char c : clean) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The opening quote folds as part of the first word, and the closing quote as part of the
    // last.
    std::string folded = FoldAtBlanks(quoted, column);
    // A word no line can hold goes as encoded words, which may break anywhere.
    if (LongestLine(folded, column) > kMaxHeaderLine - 2) return EncodeWords(clean, column);
    return folded;
}

}  // namespace kovax::sender
