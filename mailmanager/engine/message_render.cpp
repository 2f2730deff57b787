// Rendering of messages and parts as HTML pages and plain text.
#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/engine_limits.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/engine/file_part.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/nested_message.h"
#include "mailmanager/engine/text_output.h"
#include "mailmanager/engine/text_part.h"
#include "platform/ascii_text.h"
#include "platform/html_text.h"
#include "platform/line_reader.h"
#include "platform/replacing_file.h"

namespace kovax::engine {

namespace {

// Counts, per thread, the nested messages currently being rendered; NestingGuard raises the count
// for a guard's lifetime and lowers it again.
thread_local int nestingDepth = 0;

// The label and value go in as they are, so the caller must escape them; HeaderTableHtml escapes
// the subject and date itself.
std::string Row(std::string_view label, std::string_view value) {
    std::string row = "<tr><th align=right valign=top>";
    row += label;
    row += ":</th><td>";
    row += value;
    row += "</td></tr>\n";
    return row;
}

// A message part not sent as an attachment (a bounce returning the user's own
// mail has no disposition at all) is shown as the message it holds.
bool IsInlineMessage(const MimePart& part) {
    // All three conditions must hold, so a message part with an attachment disposition stays a
    // file.
    return part.Info().typeCode == kTypeMessage && part.Info().subtypeCode == kSubRfc822 &&
           part.Info().dispositionCode != kDispAttachment;
}

// The first leaf of `part`'s tree whose Content-ID is `id`.
const MimePart* FindContentId(const MimePart& part, std::string_view id, EmbeddedParts& embedded) {
    // An empty id never matches, even though the index below holds no empty Content-ID anyway.
    if (id.empty()) return nullptr;
    // The index is built once per EmbeddedParts, on the first lookup, over every leaf of the whole
    // tree with no alternative choice, so a "cid:" can name a part in any branch.
    if (!embedded.indexed) {
        const MimePart* root = &part;
        while (root->Parent() != nullptr) root = root->Parent();
        for (const MimePart& leaf : LeafRange(root, false, -1))
            if (!leaf.Info().contentId.empty()) embedded.byContentId.try_emplace(leaf.Info().contentId, &leaf);
        embedded.indexed = true;
    }
    const auto it = embedded.byContentId.find(std::string(id));
    return it == embedded.byContentId.end() ? nullptr : it->second;
}

// `link` with its 8-bit bytes (a Shift-JIS file name) written as %XX: the
// sanitizer's output is UTF-8 until the page's conversion, which passes ASCII
// alone unchanged; the browser asks for the same bytes either way.
std::string AsciiLink(std::string_view link) {
    // Bytes below 0x80 stay as they are and the rest become %XX: byte 0x82 becomes "%82".
    return PercentEncoded(link, [](unsigned char c) { return c < 0x80; });
}

}  // namespace

NestingGuard::NestingGuard() { ++nestingDepth; }
NestingGuard::~NestingGuard() { --nestingDepth; }

bool MayOpenNestedMessage() { return nestingDepth < kMaxMessageNesting; }

std::unique_ptr<MailMessage> OpenNestedMessage(const MimePart& part, const SharedSettings& settings) {
    LineReader reader;
    OpenMessageFile(reader, part.FilePath().Text());
    // Reads the nested header block between the part's body offset and its end offset.
    auto message = std::make_unique<MailMessage>(part.FilePath(), reader, part.BodyOffset(), part.EndOffset());
    // Closing here is fine because ParseBody opens the file again through MimePart::Parse.
    reader.Close();
    // The nested tree gets the outer settings, so its part files go to the same directory under
    // the same name rules.
    message->ParseBody(part.BodyOffset(), part.EndOffset(), settings);
    return message;
}

void WriteTextOutput(const std::string& path, std::string_view text) {
    ReplacingFile file;
    // Throws before writing when the file cannot be created, and throws again when the commit
    // fails.
    if (!file.Open(path)) ThrowFileError("cannot create", path);
    file.Writer().Write(text);
    if (!file.Commit()) ThrowFileError("cannot write", path);
}

std::string PartHtml(const MimePart& part, const SharedSettings& settings, EmbeddedParts& embedded) {
    const int32_t presentation = part.Classify();
    // Attachments and images are written to files, and the HTML returned comes from
    // FilePart::WriteFile.
    if (presentation == kPresentAttachment || presentation == kPresentInlineImage)
        return FilePart(part, *settings).WriteFile();
    // At the nesting limit an inline message is no longer opened and falls through to be rendered
    // as a text part.
    if (IsInlineMessage(part) && MayOpenNestedMessage()) {
        // The guard holds the depth raised for the whole nested render, including any messages
        // nested deeper inside it.
        NestingGuard guard;
        return OpenNestedMessage(part, settings)->ToHtml();
    }
    SanitizeOptions options;
    options.cidAddress = [&](std::string_view id) -> std::string {
        const MimePart* target = FindContentId(part, id, embedded);
        // A missing target, or the part itself, yields an empty address, so the sanitizer shows
        // the image as text.
        if (target == nullptr || target == &part) return {};
        // Each target is written once; later references reuse the link already stored.
        if (const auto it = embedded.links.find(target); it != embedded.links.end()) return it->second;
        FilePart file(*target, *settings);
        file.WriteFile();
        // Storing the link also marks this leaf as shown, so RenderBody skips it when the walk
        // reaches it later.
        return embedded.links[target] = AsciiLink(file.Link());
    };
    return TextPartHtml(part, options);
}

std::string PartText(const MimePart& part, const SharedSettings& settings) {
    const ContentInfo& info = part.Info();
    // Unlike the HTML path, text mode opens any rfc822 part, attachment or not, while the nesting
    // limit allows.
    if (info.subtypeCode == kSubRfc822 && MayOpenNestedMessage()) {
        NestingGuard guard;
        const auto nested = OpenNestedMessage(part, settings);
        return nested->HeaderBlockText() + "\n" + nested->RenderBody(1);
    }
    // Anything that is not text, or is sent as an attachment, becomes a placeholder line with its
    // MIME type.
    if (info.typeCode != kTypeText || info.dispositionCode == kDispAttachment)
        return "[ATTACHMENT - " + part.MimeType() + "]\n";
    return TextPartText(part);
}

std::string MailMessage::HeaderTableHtml() const {
    std::string html = "<table>\n";
    html += Row("Subject", "<strong>" + EscapeAngles(fields_.subject) + "</strong>");
    html += Row("Date", EscapeAngles(fields_.date));
    html += Row("From", fields_.fromDisplay);
    html += Row("To", fields_.toDisplay);
    if (!fields_.cc.empty()) html += Row("CC", fields_.ccDisplay);
    if (!fields_.replyTo.empty()) html += Row("Reply-To", fields_.replyToDisplay);
    html += "</table>\n";
    return html;
}

std::string MailMessage::HeaderBlockText() const {
    std::string text = "Subject: " + fields_.subject + "\n";
    text += "Date: " + fields_.date + "\n";
    text += "From: " + fields_.fromName + "\n";
    text += "To: " + fields_.toName + "\n";
    if (!fields_.cc.empty()) text += "CC: " + fields_.cc + "\n";
    if (!fields_.replyTo.empty()) text += "Reply-To: " + fields_.replyTo + "\n";
    return ReferencesAsQuestionMarks(text);
}

std::string MailMessage::RenderBody(int mode) const {
    const bool html = mode == 0;
    // In each alternative group, HTML rendering picks the last member whose code is at most
    // kSubHtml, and text rendering the last at most kSubPlain.
    const int32_t maxSubtype = html ? kSubHtml : kSubPlain;
    const std::string_view separator =
        html ? "<hr>\n" : "---------------------------------------------------\n";
    const SharedSettings settings = Settings();
    std::string out;
    EmbeddedParts embedded;
    for (const MimePart& part : Leaves(true, maxSubtype)) {
        // Skips only images that an earlier HTML part has already embedded; an image that comes
        // before the HTML referring to it is shown on its own as well.
        if (embedded.links.contains(&part)) continue;
        out += separator;
        out += html ? PartHtml(part, settings, embedded) : PartText(part, settings);
    }
    return out;
}

std::string MailMessage::ToHtml() const { return HeaderTableHtml() + RenderBody(0); }

std::string MailMessage::HtmlPage(std::string_view headFormat) const {
    std::string page = "<html><body bgcolor=\"#FFFFFF\">";
    // The name comes from the Message-ID: "&" in it is text, in the page's
    // text and in the form value that saves the message alike.
    page += FormatWithValue(headFormat, HtmlText(path_.FileNamePart()), 5);
    // The header table and the body come after the filled head, and the page is closed after them.
    page += ToHtml();
    page += "</body></html>";
    return page;
}

void MailMessage::WriteHtmlPage(const std::string& pagePath, std::string_view headFormat) const {
    WriteTextOutput(pagePath, HtmlPage(headFormat));
}

void MailMessage::WriteTextFile(const std::string& textPath) const { WriteTextOutput(textPath, RenderBody(1)); }

}  // namespace kovax::engine
