/*
 * Turns a stored message into the fills of the compose page for a reply, a forward or a reopened
 * draft. ReadOriginal reads the header block and the readable text parts once into an
 * OriginalMail, with decoded text converted to Shift-JIS and missing characters kept as numeric
 * references; ReplyFill, ForwardFill and DraftFill each build a ComposeFill from it. The helpers
 * keep quoted and forwarded bodies within kMaxQuoteBytes, drop the user's own addresses from reply
 * recipients, and write address lists back in a form the address parser reads again.
 */
#include "extensions/send/reply_fill.h"

#include <algorithm>
#include <ctime>

#include "companions/sjis/sjis_convert.h"
#include "mailindex/message_facts.h"
#include "mailindex/threading.h"
#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/header_fields.h"
#include "mailmanager/engine/text_part.h"
#include "common/identities.h"
#include "platform/line_reader.h"
#include "platform/shift_jis.h"

namespace kovax::send {

namespace {

using sjis::Missing;

// Characters Shift-JIS cannot hold become numeric references instead of being dropped, so the page
// can still show them.
std::string SjisFromUtf8(std::string_view utf8) {
    std::string out;
    sjis::AppendFromUtf8(utf8, out, Missing::kReference);
    return out;
}

// A decoded header text on one line: folds, tabs and control characters one
// blank, characters Shift-JIS lacks as references.
std::string OneLine(std::string_view sjisText) { return SjisFromUtf8(mailindex::HeaderTextToUtf8(sjisText)); }

// CR and LF are removed outright (a folded line joins with the blank that starts its
// continuation), tabs become blanks, and leading and trailing blanks go. Example: "a,\r\n\tb "
// gives "a, b".
std::string Unfolded(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value)
        if (c != '\r' && c != '\n') out += c == '\t' ? ' ' : c;
    const size_t start = out.find_first_not_of(' ');
    const size_t end = out.find_last_not_of(' ');
    return start == std::string::npos ? std::string() : out.substr(start, end + 1 - start);
}

// An address field read as a list; when the raw text is none (a name an old
// mailer wrote unencoded with a comma in it, ...), its decoded form is tried.
std::vector<sender::Mailbox> Mailboxes(const std::string& raw) {
    if (raw.empty()) return {};
    // The raw text is parsed first, so encoded names keep their quoting; only a parse error falls
    // back to the decoded single line.
    sender::AddressList list = sender::ParseAddressList(raw);
    if (!list.error.empty()) list = sender::ParseAddressList(OneLine(engine::DecodeHeaderText(raw, Missing::kReference)));
    // Each display name is decoded on its own after parsing, and put on one line.
    for (sender::Mailbox& mailbox : list.mailboxes)
        mailbox.displayName = OneLine(engine::DecodeHeaderText(mailbox.displayName, Missing::kReference));
    return std::move(list.mailboxes);
}

bool IsOwn(const sender::Mailbox& mailbox, const std::vector<std::string>& own) {
    return std::any_of(own.begin(), own.end(), [&](const std::string& a) { return SameAddress(a, mailbox.address); });
}

// Appends the mailboxes of `from` that are neither the user's own nor chosen already.
void AddNew(std::vector<sender::Mailbox>& to, const std::vector<sender::Mailbox>& from,
            const std::vector<std::string>& own, const std::vector<sender::Mailbox>& chosen) {
    // Duplicates within `from` are dropped too, since each mailbox kept joins `to` before the next
    // one is checked.
    for (const sender::Mailbox& mailbox : from) {
        const auto same = [&](const sender::Mailbox& m) { return SameAddress(m.address, mailbox.address); };
        if (IsOwn(mailbox, own) || std::any_of(to.begin(), to.end(), same) ||
            std::any_of(chosen.begin(), chosen.end(), same))
            continue;
        to.push_back(mailbox);
    }
}

// A display name as an address list reads it back: quoted when it holds a
// special (RFC 5322 3.2.3) outside its double-byte characters.
std::string NameText(std::string_view name) {
    // Only bytes outside double-byte characters are checked: a trail byte may equal '\\' or '@'
    // and must neither be escaped nor count as special. Example: A, B becomes "A, B" with quotes;
    // a name with no special is returned unchanged.
    static constexpr std::string_view kSpecials = "()<>[]:;@\\,.\"";
    bool quote = false;
    std::string escaped;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A lead byte at the very end has no trail byte and is checked as a single byte.
        if (IsShiftJisLeadByte(static_cast<unsigned char>(c)) && i + 1 < name.size()) {
            escaped.append(name.substr(i, 2));
            ++i;
            continue;
        }
        if (kSpecials.find(c) != std::string_view::npos) quote = true;
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return quote ? "\"" + escaped + "\"" : std::string(name);
}

// `text` cut after its last whole line within kMaxQuoteBytes less `room`.
std::string_view WithinLimit(std::string_view text, bool& cut) {
    // The cut falls at the last LF within the first kMaxQuoteBytes bytes and keeps that LF; with
    // no LF there, nothing of the text is kept. `cut` is only ever set here, so a cut noted
    // earlier stays.
    if (text.size() <= kMaxQuoteBytes) return text;
    cut = true;
    const size_t end = text.rfind('\n', kMaxQuoteBytes - 1);
    return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// Appended after any text cut short, as the last line of the body.
std::string CutNote() { return SjisFromUtf8("[1 MB を超える部分は省略しました]\n"); }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

// The header block is read straight from the message file at HeaderOffset, so Date, the address
// fields, the ids and the draft line come as written; only the subject is taken from the message's
// parsed fields.
OriginalMail ReadOriginal(const engine::MailMessage& message) {
    LineReader reader;
    engine::OpenMessageFile(reader, message.FilePath().Text());
    reader.Seek(message.HeaderOffset());
    std::string block;
    engine::ReadHeaderBlock(reader, block);
    engine::ThrowIfReadFailed(reader, message.FilePath().Text());
    reader.Close();
    // Each header value is unfolded to one line before any parse or decode.
    const auto raw = [&](std::string_view name) { return Unfolded(engine::HeaderValue(block, name, true)); };

    OriginalMail original;
    original.subject = OneLine(message.Fields().subject);
    original.date = raw("Date:");
    original.from = Mailboxes(raw("From:"));
    original.replyTo = Mailboxes(raw("Reply-To:"));
    original.to = Mailboxes(raw("To:"));
    original.cc = Mailboxes(raw("Cc:"));
    original.bcc = Mailboxes(raw("Bcc:"));
    // The To, Cc and Bcc texts are also kept decoded as written, for a draft's fields, beside the
    // parsed lists that replies use.
    const auto decoded = [&](std::string_view name) {
        return OneLine(engine::DecodeHeaderText(raw(name), Missing::kReference));
    };
    original.toText = decoded("To:");
    original.ccText = decoded("Cc:");
    original.bccText = decoded("Bcc:");
    // Only the first id of Message-ID counts; with none, messageId stays empty and the reply gets
    // no In-Reply-To.
    const std::vector<std::string> ids = mailindex::MessageIds(raw("Message-ID:"));
    if (!ids.empty()) original.messageId = ids.front();
    original.inReplyTo = raw("In-Reply-To:");
    original.references = raw("References:");
    original.draftLine = raw("X-Kovax-Draft:");

    // The parts a reader sees as text, one after the other, within the limit.
    size_t left = kMaxQuoteBytes;
    // `left` is the byte budget shared by all parts, and each part's ReadableText is given what
    // remains of it.
    for (const engine::MimePart& part : message.Leaves(true, engine::kSubPlain)) {
        const engine::ContentInfo& info = part.Info();
        // Leaves that are not text, or are marked as attachments, are skipped.
        if (info.typeCode != engine::kTypeText || info.dispositionCode == engine::kDispAttachment) continue;
        // A text part met after the budget is spent marks the text cut, though nothing of it was
        // read.
        if (left == 0) {
            original.textCut = true;
            break;
        }
        bool cut = false;
        std::string text = engine::ReadableText(part, Missing::kReference, left, cut);
        if (!original.text.empty() && !text.empty()) original.text += '\n';
        original.text += text;
        left -= std::min(left, text.size());
        if (cut) {
            original.textCut = true;
            break;
        }
    }
    return original;
}

// Marks of the kinds kReplyAndForward selects are removed before "Re: " is put in front, so
// replies do not stack them; the marks are matched on UTF-8, hence the round trip.
std::string ReplySubject(std::string_view subject) {
    const std::string utf8 = mailindex::HeaderTextToUtf8(subject);
    return SjisFromUtf8("Re: " + std::string(mailindex::SubjectWithoutMarks(utf8, mailindex::SubjectMarks::kReplyAndForward)));
}

// Only kForward's marks are removed here, so a forward of a reply keeps its reply mark.
std::string ForwardSubject(std::string_view subject) {
    const std::string utf8 = mailindex::HeaderTextToUtf8(subject);
    return SjisFromUtf8("Fwd: " + std::string(mailindex::SubjectWithoutMarks(utf8, mailindex::SubjectMarks::kForward)));
}

// Ids are kept in their first place, without repeats; the replied mail's id moves to the end even
// when it appeared earlier. Over kMaxReferenceIds, the first id and the newest after it are kept:
// with a limit of 3 and ids a b c d e, the result is a d e.
std::string ReplyReferences(std::string_view references, std::string_view messageId) {
    std::vector<std::string> ids;
    for (std::string& id : mailindex::MessageIds(references))
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    if (!messageId.empty()) {
        // Checked as any id of References is.
        const std::vector<std::string> own = mailindex::MessageIds("<" + std::string(messageId) + ">");
        if (!own.empty()) {
            std::erase(ids, own.front());
            ids.push_back(own.front());
        }
    }
    if (ids.size() > kMaxReferenceIds) ids.erase(ids.begin() + 1, ids.end() - (kMaxReferenceIds - 1));
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "<" : " <") + id + ">";
    return out;
}

// Reply-To wins over From. When every author address is the user's own, the reply goes to the
// original To instead; with toAll, the original To and Cc go to Cc, without the user's addresses
// and those already in To.
ReplyAddresses ReplyRecipients(const OriginalMail& original, bool toAll, const std::vector<std::string>& own) {
    const std::vector<sender::Mailbox>& author = original.replyTo.empty() ? original.from : original.replyTo;
    const bool fromUser =
        !author.empty() && std::all_of(author.begin(), author.end(), [&](const auto& m) { return IsOwn(m, own); });
    ReplyAddresses addresses;
    // A mail the user sent: the reply goes to its recipients again.
    AddNew(addresses.to, fromUser ? original.to : author, own, {});
    if (toAll) {
        AddNew(addresses.cc, original.to, own, addresses.to);
        AddNew(addresses.cc, original.cc, own, addresses.to);
    }
    return addresses;
}

// Mailboxes are joined with ", "; a named one is written as name <address> with the name quoted by
// NameText when needed.
std::string MailboxesText(const std::vector<sender::Mailbox>& mailboxes) {
    std::string text;
    for (const sender::Mailbox& mailbox : mailboxes) {
        if (!text.empty()) text += ", ";
        text += mailbox.displayName.empty() ? mailbox.address
                                            : NameText(mailbox.displayName) + " <" + mailbox.address + ">";
    }
    return text;
}

// The date is shifted by the user's UTC offset and broken down with gmtime_r, so the server's own
// zone plays no part. Example: a Date at 00:30 UTC with an offset of 540 minutes shows 09:30 the
// same day. An unreadable date leaves only the author.
std::string Attribution(const OriginalMail& original, int utcOffsetMinutes) {
    static constexpr const char* kWeekdays[] = {"日", "月", "火", "水", "木", "金", "土"};
    std::string line;
    if (const std::optional<mailindex::MailDate> date = mailindex::ParseMailDate(original.date)) {
        const std::time_t local = std::time_t(date->utc + int64_t(utcOffsetMinutes) * 60);
        std::tm t{};
        if (::gmtime_r(&local, &t)) {
            char text[96];
            std::snprintf(text, sizeof text, "%d年%d月%d日(%s) %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                          kWeekdays[t.tm_wday], t.tm_hour, t.tm_min);
            line = SjisFromUtf8(text);
        }
    }
    if (!original.from.empty()) {
        const sender::Mailbox& author = original.from.front();
        if (!line.empty()) line += ' ';
        line += author.displayName.empty() ? author.address : author.displayName + " <" + author.address + ">";
    }
    // The colon is added only when something stands before it; with neither date nor author the
    // line is empty and ReplyFill writes none.
    return line.empty() ? line : line + ":";
}

// Each line gets "> " in front (an empty line just ">") and loses a trailing CR; a line costs its
// length plus 3 bytes, an empty one 2, and lines are added whole until the next would pass
// kMaxQuoteBytes. A final LF adds no empty quoted line, and a `cut` passed in as true also gets
// the note.
std::string QuotedText(std::string_view text, bool cut) {
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const size_t length = line.empty() ? 2 : line.size() + 3;
        if (out.size() + length > kMaxQuoteBytes) {
            cut = true;
            break;
        }
        out += line.empty() ? ">" : "> ";
        out.append(line);
        out += '\n';
    }
    return cut ? out + CutNote() : out;
}

// The header block uses the parsed lists written back by MailboxesText and the raw Date; Cc
// appears only when the original had any. The body is cut to whole lines within kMaxQuoteBytes and
// gets a closing LF when it lacks one.
std::string ForwardedText(const OriginalMail& original) {
    std::string out = SjisFromUtf8("---------- 転送メッセージ ----------\n");
    out += "From: " + MailboxesText(original.from) + "\n";
    out += "Date: " + original.date + "\n";
    out += "Subject: " + original.subject + "\n";
    out += "To: " + MailboxesText(original.to) + "\n";
    if (!original.cc.empty()) out += "Cc: " + MailboxesText(original.cc) + "\n";
    out += "\n";
    bool cut = original.textCut;
    const std::string_view text = WithinLimit(original.text, cut);
    out.append(text);
    if (!text.empty() && text.back() != '\n') out += '\n';
    return cut ? out + CutNote() : out;
}

ComposeFill ReplyFill(const OriginalMail& original, bool toAll, const UserAddresses& user, int utcOffsetMinutes) {
    ComposeFill fill;
    fill.mode = kModeReply;
    const ReplyAddresses addresses = ReplyRecipients(original, toAll, user.own);
    fill.to = MailboxesText(addresses.to);
    fill.cc = MailboxesText(addresses.cc);
    fill.subject = ReplySubject(original.subject);
    const std::string attribution = Attribution(original, utcOffsetMinutes);
    // Two empty lines come first, where the user writes above the attribution and quote.
    fill.body = "\n\n" + (attribution.empty() ? std::string() : attribution + "\n") +
                QuotedText(original.text, original.textCut);
    if (!original.messageId.empty()) fill.inReplyTo = "<" + original.messageId + ">";
    fill.references = ReplyReferences(original.references, original.messageId);
    // Answered from the identity the mail came to.
    for (const auto& [id, address] : user.identities) {
        const auto same = [&](const sender::Mailbox& m) { return SameAddress(m.address, address); };
        if (std::any_of(original.to.begin(), original.to.end(), same) ||
            std::any_of(original.cc.begin(), original.cc.end(), same)) {
            fill.identity = std::to_string(id);
            break;
        }
    }
    return fill;
}

ComposeFill ForwardFill(const OriginalMail& original, const std::vector<KeptAttachment>& attachments) {
    ComposeFill fill;
    // A forward starts as an inline forward; the page's forward block offers the choice of
    // attaching instead.
    fill.mode = kModeForwardInline;
    fill.subject = ForwardSubject(original.subject);
    fill.body = "\n\n" + ForwardedText(original);
    fill.attachments = attachments;
    return fill;
}

// The draft's fields come back as typed: the decoded To, Cc and Bcc texts instead of reparsed
// lists, and In-Reply-To and References raw.
ComposeFill DraftFill(const OriginalMail& draft, const std::vector<KeptAttachment>& attachments) {
    ComposeFill fill;
    fill.to = draft.toText;
    fill.cc = draft.ccText;
    fill.bcc = draft.bccText;
    fill.subject = draft.subject;
    bool cut = draft.textCut;
    fill.body = std::string(WithinLimit(draft.text, cut));
    if (cut) fill.body += CutNote();
    fill.inReplyTo = draft.inReplyTo;
    fill.references = draft.references;
    fill.attachments = attachments;
    // "identity=ID; mode=MODE; origbox=BOX; origfile=FILE": values without
    // blanks or semicolons; what is none of these keys is passed over.
    std::string_view line = draft.draftLine;
    // Items are split at each ';' and trimmed, and the last one runs to the end; an item without
    // '=' is skipped, and a later item of the same key wins. identity must be all digits and mode
    // one of the four known values, else the defaults stay; origbox and origfile are taken as they
    // are. Example: "mode=reply; identity=2" gives mode reply and identity 2.
    while (!line.empty()) {
        const size_t end = std::min(line.find(';'), line.size());
        const std::string_view item = Trimmed(line.substr(0, end));
        line.remove_prefix(std::min(end + 1, line.size()));
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = item.substr(0, equals);
        const std::string value(Trimmed(item.substr(equals + 1)));
        if (key == "identity" && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            fill.identity = value;
        } else if (key == "mode" && (value == kModeNew || value == kModeReply || value == kModeForwardInline ||
                                     value == kModeForwardAttach)) {
            fill.mode = value;
        } else if (key == "origbox") {
            fill.origBox = value;
        } else if (key == "origfile") {
            fill.origFile = value;
        }
    }
    return fill;
}

}  // namespace kovax::send
