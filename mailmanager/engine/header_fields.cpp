#include "mailmanager/engine/header_fields.h"

#include <algorithm>
#include <cstdint>

#include "mailmanager/engine/engine_limits.h"
#include "platform/ascii_text.h"
#include "platform/html_text.h"
#include "platform/line_reader.h"

namespace kovax::engine {

int64_t ReadHeaderBlock(LineReader& reader, std::string& block, int64_t end) {
    int64_t consumed = 0;
    std::string line;
    int64_t taken = 0;
    // A part's header block ends with the part: a part without an empty line
    // must not read on into its siblings, which would make parsing a mail of
    // many such parts take time growing with the square of its size.
    while ((end < 0 || reader.Offset() < end) && reader.ReadLine(line, &taken)) {
        consumed += taken;
        if (line.empty()) break;
        if (block.size() + line.size() < kMaxHeaderBlockBytes) {
            block += line;
            block += '\n';
        }
    }
    return consumed;
}

namespace {

// The value of the field whose name ends at `valueStart`: it runs to the first
// line feed not followed by white space (RFC 5322 section 2.2.3 folding).
std::string_view ValueFrom(std::string_view block, size_t valueStart, bool trimLeading) {
    size_t end = block.find('\n', valueStart);
    while (end != std::string_view::npos && end + 1 < block.size() && IsSpace(block[end + 1]))
        end = block.find('\n', end + 1);
    if (end == std::string_view::npos) end = block.size();
    std::string_view value = block.substr(valueStart, end - valueStart);
    return trimLeading ? TrimLeft(value) : value;
}

// Calls `visit(lineStart)` for every line of `block` until it returns true.
template <class Visit>
void ForEachLine(std::string_view block, Visit&& visit) {
    // A field starts at the beginning of the block or right after a line feed.
    for (size_t lineStart = 0; lineStart <= block.size();) {
        if (visit(lineStart)) return;
        const size_t lf = block.find('\n', lineStart);
        if (lf == std::string_view::npos) return;
        lineStart = lf + 1;
    }
}

}  // namespace

std::string HeaderValue(std::string_view block, std::string_view name, bool trimLeading) {
    std::string value;
    ForEachLine(block, [&](size_t lineStart) {
        if (!EqualsIgnoreCase(block.substr(lineStart, name.size()), name)) return false;
        value = ValueFrom(block, lineStart + name.size(), trimLeading);
        return true;
    });
    return value;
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

std::string DecodeHeaderText(std::string_view text, Missing missing) {
    return HeaderTextInShiftJis(text, missing);
}

HeaderFields ParseHeaderFields(std::string_view block) {
    // One pass over the block finds the first field of each name.
    enum { kFrom, kTo, kSubject, kCc, kDate, kReplyTo, kMessageId, kMimeVersion, kCount };
    static constexpr std::string_view kNames[kCount] = {"From:", "To:",        "Subject:",   "CC:",
                                                        "Date:", "Reply-To:", "Message-ID:", "MIME-Version:"};
    std::string_view values[kCount];
    bool found[kCount] = {};
    int missing = kCount;
    ForEachLine(block, [&](size_t lineStart) {
        const std::string_view line = block.substr(lineStart);
        for (int i = 0; i < kCount; ++i) {
            if (found[i] || !StartsWithIgnoreCase(line, kNames[i])) continue;
            values[i] = ValueFrom(block, lineStart + kNames[i].size(), true);
            found[i] = true;
            --missing;
            break;
        }
        return missing == 0;
    });

    HeaderFields f;
    std::string from = DecodeHeaderText(values[kFrom], Missing::kReference);
    std::string to = DecodeHeaderText(values[kTo], Missing::kReference);
    f.subject = DecodeHeaderText(values[kSubject], Missing::kReference);
    f.cc = DecodeHeaderText(values[kCc], Missing::kReference);
    f.date = values[kDate];
    f.replyTo = DecodeHeaderText(values[kReplyTo], Missing::kReference);
    f.messageId = values[kMessageId];
    f.mimeVersion = values[kMimeVersion];

    f.fromDisplay = EscapeAngles(from);
    f.toDisplay = EscapeAngles(to);
    f.ccDisplay = EscapeAngles(f.cc);
    f.replyToDisplay = EscapeAngles(f.replyTo);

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
