#include "mailmanager/engine/header_fields.h"

#include <algorithm>
#include <cstdint>

#include "companions/hexlorn/hexlorn.h"
#include "mailmanager/engine/engine_limits.h"
#include "platform/ascii_text.h"
#include "platform/line_reader.h"

namespace kovax::engine {

int64_t ReadHeaderBlock(LineReader& reader, std::string& block) {
    int64_t consumed = 0;
    std::string line;
    int64_t taken = 0;
    while (reader.ReadLine(line, &taken)) {
        consumed += taken;
        if (line.empty()) break;
        if (block.size() + line.size() < kMaxHeaderBlockBytes) {
            block += line;
            block += '\n';
        }
    }
    return consumed;
}

std::string HeaderValue(std::string_view block, std::string_view name, bool trimLeading) {
    // A field starts at the beginning of the block or right after a line feed.
    size_t lineStart = 0;
    size_t valueStart = std::string_view::npos;
    while (lineStart <= block.size()) {
        if (EqualsIgnoreCase(block.substr(lineStart, name.size()), name)) {
            valueStart = lineStart + name.size();
            break;
        }
        const size_t lf = block.find('\n', lineStart);
        if (lf == std::string_view::npos) break;
        lineStart = lf + 1;
    }
    if (valueStart == std::string_view::npos) return {};

    // The value runs to the first line feed not followed by white space
    // (RFC 5322 section 2.2.3 folding).
    size_t end = block.find('\n', valueStart);
    while (end != std::string_view::npos && end + 1 < block.size() && IsSpace(block[end + 1]))
        end = block.find('\n', end + 1);
    if (end == std::string_view::npos) end = block.size();

    std::string_view value = block.substr(valueStart, end - valueStart);
    if (trimLeading) value = TrimLeft(value);
    return std::string(value);
}

AddressParts SplitAddress(std::string_view value) {
    if (value.find(',') != std::string_view::npos) return {std::string(value), std::string(value)};
    const size_t lt = value.find('<');
    if (lt == std::string_view::npos) return {{}, std::string(value)};

    std::string_view address = TrimRight(value.substr(lt));
    if (address.size() >= 2 && address.back() == '>') address = address.substr(1, address.size() - 2);
    std::string_view name = TrimRight(value.substr(0, lt));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return {std::string(name), std::string(address)};
}

void ReplaceAll(std::string& text, std::string_view pattern, std::string_view replacement) {
    if (pattern.empty()) return;
    size_t at = text.find(pattern);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + replacement.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(pattern, from)) {
        out.append(text, from, at - from);
        out.append(replacement);
        from = at + pattern.size();
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

std::string DecodeHeaderText(std::string text) {
    // Only text with an encoded word can change.
    if (text.find("=?") == std::string::npos) return text;
    text.push_back('\0');
    const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size() - 1, INT32_MAX));
    Hexlorn(text.data(), length);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

namespace {

std::string DisplayForm(std::string text) {
    ReplaceAll(text, "<", "&lt;");
    ReplaceAll(text, ">", "&gt;");
    return text;
}

}  // namespace

HeaderFields ParseHeaderFields(std::string_view block) {
    HeaderFields f;
    std::string from = DecodeHeaderText(HeaderValue(block, "From:", true));
    std::string to = DecodeHeaderText(HeaderValue(block, "To:", true));
    f.subject = DecodeHeaderText(HeaderValue(block, "Subject:", true));
    f.cc = DecodeHeaderText(HeaderValue(block, "CC:", true));
    f.date = HeaderValue(block, "Date:", true);
    f.replyTo = HeaderValue(block, "Reply-To:", true);
    f.messageId = HeaderValue(block, "Message-ID:", true);
    f.mimeVersion = HeaderValue(block, "MIME-Version:", true);

    f.fromDisplay = DisplayForm(from);
    f.toDisplay = DisplayForm(to);
    f.ccDisplay = DisplayForm(f.cc);

    AddressParts fromParts = SplitAddress(from);
    f.fromName = std::move(fromParts.name);
    f.fromAddress = std::move(fromParts.address);
    AddressParts toParts = SplitAddress(to);
    f.toName = std::move(toParts.name);
    f.toAddress = std::move(toParts.address);

    if (f.messageId.size() >= 2 && f.messageId.front() == '<' && f.messageId.back() == '>')
        f.messageId = f.messageId.substr(1, f.messageId.size() - 2);
    return f;
}

}  // namespace kovax::engine
