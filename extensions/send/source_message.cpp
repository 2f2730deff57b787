/*
 * Resolves a box and file name against the user's tree through the userpages lookups, opens the
 * stored message and parses its body, or returns a SourceMessage carrying a Shift-JIS problem text
 * for the page. SourceAttachments walks the parsed leaves, descends into attached messages and
 * numbers each attachment and inline image in order, measuring its decoded size. Each entry's part
 * pointer depends on the message it came from, and an entry from a nested message keeps that
 * message alive.
 */
#include "extensions/send/source_message.h"

#include "companions/sjis/sjis_convert.h"
#include "extensions/userpages/box_names.h"
#include "mailmanager/engine/body_decoding.h"
#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/file_part.h"
#include "mailmanager/engine/nested_message.h"
#include "platform/ascii_text.h"
#include "platform/byte_sink.h"
#include "platform/file_name.h"

namespace kovax::send {

namespace {

// Only the problem is set; message stays null.
SourceMessage Problem(std::string_view utf8) {
    SourceMessage source;
    source.problem = ProblemText(utf8);
    return source;
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Discards what it is given and only counts it, so a size is known without holding the decoded
// part.
class CountingSink final : public ByteSink {
public:
    void Put(std::string_view bytes) override { count_ += bytes.size(); }
    uint64_t Count() const { return count_; }

private:
    uint64_t count_ = 0;
};

}  // namespace

std::string ProblemText(std::string_view utf8) {
    std::string out;
    // A character Shift-JIS lacks becomes '?'.
    sjis::AppendFromUtf8(utf8, out, sjis::Missing::kQuestionMark);
    return out;
}

SourceMessage OpenSourceMessage(const std::string& userDir, std::string_view box, std::string_view file) {
    if (box.empty() || file.empty()) return Problem("元のメールが指定されていません。");
    // The address book is a directory of the user's tree, but no box.
    if (!userpages::IsSingleName(box) || EqualsIgnoreCase(box, "addressbook"))
        return Problem("そのメールボックスはありません。");
    const std::optional<std::string> boxDir = userpages::FindEntry(userDir, box, userpages::EntryKind::kDirectory);
    if (!boxDir) return Problem("そのメールボックスはありません。");
    // A page's name leads to its stored message; either only when the box
    // build made that page for a stored message.
    std::string stored(file);
    // Any case of ".htm" becomes ".eml": "X.HTM" turns into "X.eml"; only the last four characters
    // change.
    if (EndsWithIgnoreCase(stored, ".htm")) stored.replace(stored.size() - 4, 4, ".eml");
    // The converted name is checked as one path component again before it is looked up.
    const std::optional<std::string> path = userpages::IsSingleName(stored)
                                                ? userpages::StoredMessagePath(*boxDir, stored)
                                                : std::nullopt;
    if (!path) return Problem("そのメールは見つかりません。削除されたか、移動されたのかもしれません。");

    SourceMessage source;
    // Names come from the found paths, so their case is the one on disk, not the one asked for.
    source.boxName = std::string(LastNameComponent(*boxDir));
    source.fileName = std::string(LastNameComponent(*path));
    source.path = *path;
    try {
        source.message = std::make_unique<engine::MailMessage>(*path);
        // Nothing is written: the settings only shape the names parts would take.
        source.message->ParseBody(0, -1, std::make_shared<const engine::EngineSettings>());
    } catch (const engine::EngineError&) {
        // Any engine failure in reading or parsing gives one problem, and no partly built message
        // is returned.
        return Problem("そのメールを読めませんでした。");
    }
    return source;
}

namespace {

// owner is null at the top level; for a nested message it is that message, kept alive in each of
// its entries.
void Collect(const engine::MailMessage& message, const std::shared_ptr<const engine::MailMessage>& owner,
             std::vector<SourceAttachment>& list) {
    const auto settings = message.Settings();
    for (const engine::MimePart& part : message.Leaves(true, -1)) {
        const engine::ContentInfo& info = part.Info();
        // The nested message's attachments are collected before its own part is classified, so
        // they take the lower numbers.
        if (info.typeCode == engine::kTypeMessage && info.subtypeCode == engine::kSubRfc822 &&
            engine::MayOpenNestedMessage()) {
            // The guard stays in scope for the whole recursion into the nested message.
            engine::NestingGuard guard;
            const std::shared_ptr<const engine::MailMessage> nested = engine::OpenNestedMessage(part, settings);
            Collect(*nested, nested, list);
        }
        const int32_t presentation = part.Classify();
        if (presentation != engine::kPresentAttachment && presentation != engine::kPresentInlineImage) continue;
        SourceAttachment attachment;
        // The number is the position plus one, so numbering stays contiguous across nesting
        // levels.
        attachment.number = int(list.size()) + 1;
        attachment.name = engine::FilePart(part, *settings).FileName();
        CountingSink counter;
        // The whole part is decoded only to count it, with the same settings ExtractAttachments
        // writes with.
        engine::DecodeBody(part, counter, engine::BodyDecoding{.base64 = true, .lineEnd = "\r\n"});
        attachment.size = counter.Count();
        attachment.part = &part;
        attachment.nested = owner;
        list.push_back(std::move(attachment));
    }
}

}  // namespace

std::vector<SourceAttachment> SourceAttachments(const engine::MailMessage& message) {
    std::vector<SourceAttachment> list;
    try {
        // On an engine error, listing stops; entries already made stay, and later ones are
        // missing.
        Collect(message, nullptr, list);
    } catch (const engine::EngineError&) {
        // What was listed before the failure keeps its number.
    }
    return list;
}

}  // namespace kovax::send
