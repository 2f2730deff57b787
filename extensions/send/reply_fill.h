#pragma once
// The compose page filled from a stored message: a reply, a reply to all, a
// forward, or a draft opened again. Texts are Shift-JIS in which a character
// Shift-JIS lacks stands as a numeric character reference, as the message
// page shows it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/send/compose_page.h"
#include "mailmanager/engine/mail_message.h"
#include "sender/address_text.h"

namespace kovax::send {

// A quote (or a forwarded text) longer than this is cut after a whole line.
inline constexpr size_t kMaxQuoteBytes = 1'000'000;
// References of a reply keep the first id (the thread's start) and the last
// ones (the nearest ancestors), this many in all.
inline constexpr size_t kMaxReferenceIds = 20;

// What a reply or forward takes from the original.
struct OriginalMail {
    std::string subject;  // decoded
    std::string date;     // the Date header as sent
    std::vector<sender::Mailbox> from, replyTo, to, cc, bcc;  // display names decoded
    std::string toText, ccText, bccText;  // the fields decoded, as written
    std::string messageId;   // without angle brackets; empty when it is no usable id
    std::string inReplyTo;   // header values, unfolded
    std::string references;
    std::string draftLine;   // X-Kovax-Draft
    std::string text;        // the text a reader sees of its text parts
    bool textCut = false;    // the text was longer than kMaxQuoteBytes
};

// Reads `message` (body parsed). Throws engine::EngineError when its file
// cannot be read.
OriginalMail ReadOriginal(const engine::MailMessage& message);

// "Re: " or "Fwd: " before the subject without the marks it carries already
// (Re:, RE:, Re[2]:, Re(2):, 返信:, Fwd:, FW:, 転送:, full-width colons, list
// tags); a forward keeps a "Re:".
std::string ReplySubject(std::string_view subject);
std::string ForwardSubject(std::string_view subject);

// The References of a reply: the original's References and its Message-ID,
// each id once, capped at kMaxReferenceIds; ids in angle brackets, one blank
// apart. Ids that are none (blanks inside, too long) are dropped.
std::string ReplyReferences(std::string_view references, std::string_view messageId);

// The recipients of a reply: To is Reply-To, else From (the original's To when
// that is the user's own, as for a mail from the out box); to all, Cc is the
// original's To and Cc. The user's own addresses and every address already
// chosen are dropped (the domain compared in any case).
struct ReplyAddresses {
    std::vector<sender::Mailbox> to, cc;
};
ReplyAddresses ReplyRecipients(const OriginalMail& original, bool toAll, const std::vector<std::string>& ownAddresses);

// Mailboxes as a To or Cc field holds them: "Name <a@b>" (the name quoted
// when it holds what an address list reads otherwise) or "a@b", ", " apart.
std::string MailboxesText(const std::vector<sender::Mailbox>& mailboxes);

// "2026年12月11日(金) 14:05 佐藤 健 <ken.sato@example.jp>:" with the date in
// the zone `utcOffsetMinutes` from UTC; without the date when it cannot be read.
std::string Attribution(const OriginalMail& original, int utcOffsetMinutes);

// Every line of `text` after "> " (">" alone for an empty line), with a note
// line when `cut` or when the quote would pass kMaxQuoteBytes (then cut after
// a whole line).
std::string QuotedText(std::string_view text, bool cut);

// The forwarded block: "---------- 転送メッセージ ----------", the From, Date,
// Subject, To (and Cc) lines, an empty line, the text (cut as a quote is).
std::string ForwardedText(const OriginalMail& original);

// The fills. `ownAddresses` are the account's and every identity's; `identities`
// pairs each identity's id with its address, to choose the one the original
// was sent to.
struct UserAddresses {
    std::vector<std::string> own;
    std::vector<std::pair<uint32_t, std::string>> identities;
};
ComposeFill ReplyFill(const OriginalMail& original, bool toAll, const UserAddresses& user, int utcOffsetMinutes);
ComposeFill ForwardFill(const OriginalMail& original, const std::vector<KeptAttachment>& attachments);
// A draft as it was saved: its fields, its X-Kovax-Draft line read back, its
// text unquoted, its attachments.
ComposeFill DraftFill(const OriginalMail& draft, const std::vector<KeptAttachment>& attachments);

}  // namespace kovax::send
