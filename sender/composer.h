#pragma once
// Composition of the outgoing mail: the send form becomes one RFC 822 / MIME
// message with CR LF line ends, Japanese text as ISO-2022-JP (headers as
// RFC 2047 encoded words), an attachment in base64 or a forwarded message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_writer.h"
#include "sender/address_list.h"
#include "sender/address_text.h"
#include "sender/send_form.h"

namespace kovax::sender {

// RFC 2047: an encoded word is at most 75 characters, its line at most 76.
inline constexpr size_t kMaxEncodedWord = 75;
inline constexpr size_t kMaxEncodedLine = 76;
// Attachment bytes per base64 line (68 characters).
inline constexpr size_t kBase64LineBytes = 51;

// In-Reply-To and References: at most this many ids of at most this many
// characters each (angle brackets included). A longer References list keeps
// its first id and the last ones (RFC 5322 3.6.4), so a thread's root stays.
inline constexpr size_t kMaxMessageIds = 20;
inline constexpr size_t kMaxMessageIdLength = 250;

enum AttachmentKind { kOther = 0, kGif = 1, kJpeg = 2, kForwarded = 3 };

// Everything composition takes from the machine, so tests can fix it.
struct ComposeEnvironment {
    std::function<std::chrono::system_clock::time_point()> now;
    std::string hostName;
    unsigned long processId = 0;
    std::function<uint32_t()> random;

    // The clock, host name, process id and a random source of this process.
    static ComposeEnvironment System();
};

// Appends the addresses of a To or Cc text ("Name <a@b>, c@d", see
// ParseAddressList) to `list`; nothing when the text is no address list.
void ExtractAddresses(std::string_view text, CAddressList& list);

// The To or Cc text for its header line: each mailbox as a display name
// (DisplayNameText) and its address in angle brackets, or the bare address,
// separated by ", " and folded between mailboxes. Empty for a text that is no
// address list.
std::string AddressHeaderText(std::string_view text);

// An unstructured header text (the subject): ASCII folded at its blanks; else,
// or when a word is too long for any line, RFC 2047 encoded words of
// ISO-2022-JP, each ending on a whole character, joined by folds. Line breaks
// and control characters become blanks. `column` is where the text starts.
std::string EncodeHeaderText(std::string_view text, size_t column);
// `text` (blanks at its ends kept outside) as RFC 2047 encoded words, whatever it holds.
std::string EncodeWords(std::string_view text, size_t column);

// Standard base64 (RFC 2045 alphabet, "=" padding) appended to `out`.
void AppendBase64(std::string& out, std::string_view bytes);

// The ids of an In-Reply-To or References text: "<left@right>" each, blanks
// between, every character printable ASCII. Nothing when the text holds
// anything else or an id is longer than kMaxMessageIdLength; an empty text
// gives no ids. More than kMaxMessageIds are cut as said above.
std::optional<std::vector<std::string>> ParseMessageIds(std::string_view text);
// `ids` one blank apart, folded before an id that would pass kFoldColumn;
// `column` is where the text starts.
std::string MessageIdsText(const std::vector<std::string>& ids, size_t column);

// Kind of the attachment at `path`: by its extension, else by its first bytes.
AttachmentKind ClassifyAttachment(const std::string& path);

class Composer {
public:
    explicit Composer(ComposeEnvironment environment) : env_(std::move(environment)) {}

    // "=_ Boundary " and 17 characters of RFC 2046's boundary alphabet (no
    // blank) drawn from the clock and a generator that starts at the same
    // seed in every run.
    std::string MakeBoundary();
    // "Mon, 14 Dec 2026 10:00:00  +0900": local time and its zone offset.
    std::string FormatDateHeader();
    // Unique per mail: time, counter, process id, a random part, the host, `server`.
    std::string MakeMessageId(std::string_view server);

    struct Result {
        std::string messageId;  // without angle brackets
        CAddressList recipients;  // To, then Cc, then Bcc
        // Bytes of the "Bcc:" lines that open the file: the mail delivered
        // starts after them, the sender's own copy keeps them.
        int64_t deliveredFrom = 0;
    };
    // Writes the whole message for `form` to `out`, `extraHeaders` (whole
    // lines, each ending in LF) among its header lines. The caller has checked
    // the form (CheckForm).
    Result Compose(const SendForm& form, TextWriter& out, std::string_view extraHeaders = {});

private:
    void WriteTextPart(const std::string& body, TextWriter& out);
    void WriteAttachment(const std::string& path, AttachmentKind kind, TextWriter& out);
    void WriteForwarded(const std::string& path, TextWriter& out, bool labelEightBit = false);
    void WriteParts(const SendForm& form, TextWriter& out);

    ComposeEnvironment env_;
    uint32_t seed_ = 1;
    unsigned long counter_ = 0;
};

// Why a form cannot be sent, or empty when it can: no destination address, a
// To, Cc or Bcc text that is no address list, a sender address that is no
// plain address, In-Reply-To or References that are no list of ids, or an
// attachment path that names no file. Messages as shown to the user.
struct Refusal {
    std::string caption;
    std::string text;
    bool Empty() const { return text.empty(); }
};
Refusal CheckForm(const SendForm& form);

}  // namespace kovax::sender
