#include "mailmanager/engine/text_part.h"

#include <algorithm>

#include "mailmanager/engine/body_decoding.h"
#include "mailmanager/engine/enriched.h"
#include "platform/ascii_text.h"
#include "platform/byte_sink.h"
#include "platform/html_text.h"

namespace kovax::engine {

bool IsIso2022JpCharset(std::string_view typeParameters) {
    return EqualsIgnoreCase(ParamValue(typeParameters, "charset"), "iso-2022-jp");
}

std::string DecodedText(const MimePart& part) {
    std::string text;
    StringSink sink(text);
    DecodeBody(part, sink, BodyDecoding{.base64 = true, .lineEnd = "\n"});
    // The lines of a base64 body end as the sender wrote them, mostly CR LF.
    if (part.Info().encodingCode == kEncBase64) ReplaceAll(text, "\r\n", "\n");
    return text;
}

namespace {

bool IsFlowed(const ContentInfo& info) {
    return info.typeCode == kTypeText && info.subtypeCode == kSubPlain &&
           EqualsIgnoreCase(ParamValue(info.typeParameters, "format"), "flowed");
}

}  // namespace

std::string UnflowedText(std::string_view text, bool deleteSpace) {
    std::string out;
    out.reserve(text.size());
    bool open = false;  // a line is being joined
    size_t openDepth = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;

        size_t depth = 0;
        while (depth < line.size() && line[depth] == '>') ++depth;
        line.remove_prefix(depth);
        if (line.starts_with(' ')) line.remove_prefix(1);  // stuffing (RFC 3676 section 4.4)
        const bool signature = line == "-- ";
        const bool flowed = line.ends_with(' ') && !signature;

        // A flowed line followed by another depth is taken as fixed (section
        // 4.5), and the signature separator stays on a line of its own.
        if (open && (depth != openDepth || signature)) {
            out += '\n';
            open = false;
        }
        if (!open && depth > 0) {
            out.append(depth, '>');
            if (!line.empty()) out += ' ';
        }
        open = flowed;
        openDepth = depth;
        if (flowed && deleteSpace) line.remove_suffix(1);
        out.append(line);
        if (!flowed) out += '\n';
    }
    if (open) out += '\n';
    return out;
}

namespace {

// Keeps the first bytes it is given, up to a limit, and notes what went past it.
class CappedSink final : public ByteSink {
public:
    CappedSink(std::string& out, size_t limit) : out_(out), limit_(limit) {}
    void Put(std::string_view bytes) override {
        const size_t room = limit_ - std::min(limit_, out_.size());
        if (bytes.size() > room) cut_ = true;
        out_.append(bytes.substr(0, room));
    }
    bool Cut() const { return cut_; }

private:
    std::string& out_;
    size_t limit_;
    bool cut_ = false;
};

std::string ConvertedFrom(const MimePart& part, std::string decoded, Missing missing) {
    std::string text = TextInShiftJis(decoded, ParamValue(part.Info().typeParameters, "charset"), missing);
    // Joined after the conversion: a blank or ">" is never part of a Shift-JIS
    // character, and ISO-2022-JP escapes cannot span the joined lines.
    if (IsFlowed(part.Info()))
        text = UnflowedText(text, EqualsIgnoreCase(ParamValue(part.Info().typeParameters, "delsp"), "yes"));
    return text;
}

}  // namespace

std::string ConvertedText(const MimePart& part, Missing missing) { return ConvertedFrom(part, DecodedText(part), missing); }

namespace {

bool IsUtf8Charset(const MimePart& part) {
    const std::string charset = ParamValue(part.Info().typeParameters, "charset");
    return EqualsIgnoreCase(charset, "utf-8") || EqualsIgnoreCase(charset, "utf8");
}

// UTF-8 HTML is parsed as it is; any other charset by way of Shift-JIS, with
// references for what that lacks, which the parser reads back.
std::string SanitizedHtml(const MimePart& part, const SanitizeOptions& options) {
    if (IsUtf8Charset(part))
        return SanitizeHtmlToShiftJis(DecodedText(part), HtmlEncoding::kUtf8, options);
    return SanitizeHtmlToShiftJis(ConvertedText(part, Missing::kReference), HtmlEncoding::kShiftJis, options);
}

}  // namespace

std::string TextPartText(const MimePart& part) {
    const ContentInfo& info = part.Info();
    if (info.typeCode != kTypeText || info.subtypeCode != kSubHtml) return ConvertedText(part, Missing::kQuestionMark);
    // What a reader of the page sees, not its source.
    if (IsUtf8Charset(part)) return HtmlAsShiftJisText(DecodedText(part), HtmlEncoding::kUtf8);
    return HtmlAsShiftJisText(ConvertedText(part, Missing::kReference), HtmlEncoding::kShiftJis);
}

std::string ReadableText(const MimePart& part, Missing missing, size_t maxDecodedBytes, bool& cut) {
    std::string decoded;
    CappedSink sink(decoded, maxDecodedBytes);
    DecodeBody(part, sink, BodyDecoding{.base64 = true, .lineEnd = "\n"});
    cut = sink.Cut();
    // A whole last line only: a character cut in two would convert to garbage.
    if (cut) decoded.erase(decoded.rfind('\n') == std::string::npos ? 0 : decoded.rfind('\n') + 1);
    if (part.Info().encodingCode == kEncBase64) ReplaceAll(decoded, "\r\n", "\n");
    const ContentInfo& info = part.Info();
    if (info.typeCode == kTypeText && info.subtypeCode == kSubHtml) {
        if (IsUtf8Charset(part)) return HtmlAsShiftJisText(decoded, HtmlEncoding::kUtf8, missing);
        return HtmlAsShiftJisText(ConvertedFrom(part, std::move(decoded), Missing::kReference),
                                  HtmlEncoding::kShiftJis, missing);
    }
    if (info.subtypeCode == kSubEnriched)
        return HtmlAsShiftJisText(EnrichedToHtml(ConvertedFrom(part, std::move(decoded), Missing::kReference)),
                                  HtmlEncoding::kShiftJis, missing);
    return ConvertedFrom(part, std::move(decoded), missing);
}

std::string TextPartHtml(const MimePart& part, const SanitizeOptions& options) {
    const ContentInfo& info = part.Info();
    // The enriched converter escapes "&", which would break references. It
    // passes unknown commands through as tags ("<script>" among them), so its
    // HTML is sanitized like any other.
    if (info.subtypeCode == kSubEnriched)
        return "<!-- Generated by Enriched Text to HTML Converter -->\n" +
               SanitizeHtmlToShiftJis(EnrichedToHtml(ConvertedText(part, Missing::kQuestionMark)),
                                      HtmlEncoding::kShiftJis, options);
    if (info.typeCode == kTypeText && info.subtypeCode == kSubHtml) return SanitizedHtml(part, options);
    const std::string text = ConvertedText(part, Missing::kReference);
    // Everything else shown as text (plain, delivery reports, unknown types) is
    // escaped, so an address in angle brackets stays visible and no markup runs.
    // Escaped after the conversion: Shift-JIS never has "<" or ">" as a second
    // byte, so no character is split.
    // Joined flowed lines are as long as paragraphs: the page wraps them.
    return (IsFlowed(info) ? "<pre style=\"white-space: pre-wrap\">\n" : "<pre>\n") + EscapeAngles(text) +
           "</pre>\n";
}

}  // namespace kovax::engine
