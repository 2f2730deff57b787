#pragma once
// Addresses and display names as typed into the compose form, read as RFC 5322
// address lists and written back as header text that says only what was meant:
// a display name is one quoted-string or one run of RFC 2047 encoded words,
// never something a reader could take for an address.
#include <string>
#include <string_view>
#include <vector>

namespace kovax::sender {

// RFC 5322 2.1.1: a header line may hold 998 characters; it should hold 78.
inline constexpr size_t kMaxHeaderLine = 998;
inline constexpr size_t kFoldColumn = 78;
// An address of this many characters ends the list.
inline constexpr size_t kMaxAddressElement = 80;

struct Mailbox {
    std::string displayName;  // the phrase's words, unquoted; Shift-JIS as typed
    std::string address;      // the bare address, as it goes into RCPT TO
};

struct AddressList {
    std::vector<Mailbox> mailboxes;
    std::string error;  // why the text is no address list; empty when it is
};

// Reads a To or Cc text as an RFC 5322 address list: commas inside quoted
// strings, comments, angle brackets and domain literals do not split; comments
// are dropped; group syntax ("Team: a@b, c@d;") gives its members. An entry
// without angle brackets is a bare address, its blanks removed. An address
// holding a control character, a blank, an angle bracket or a byte of 0x80 or
// more, an unclosed quote, comment or bracket, or a line break anywhere make the
// text no address list. An address of kMaxAddressElement characters or more
// ends the list there (the entries before it stay).
AddressList ParseAddressList(std::string_view text);

// The display name for a header: control characters removed and blanks trimmed;
// empty stays empty; ASCII becomes one quoted-string (`"` and `\` escaped),
// folded at its blanks; anything else, or a word too long for a header line,
// becomes RFC 2047 encoded words. `column` is where it starts on its line.
std::string DisplayNameText(std::string_view name, size_t column);

// `text` with a line break put before blanks wherever its line would pass
// kFoldColumn (never making a line of blanks only). `column` is where it starts.
std::string FoldAtBlanks(std::string_view text, size_t column);

// The longest line of folded header text starting at `column`.
size_t LongestLine(std::string_view folded, size_t column);

}  // namespace kovax::sender
