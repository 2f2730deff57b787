#pragma once
// Internal to the engine: the renderers of one part, the message a
// message/rfc822 part holds, and the bound on how deep renderers open such
// messages.
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "mailmanager/engine/engine_settings.h"
#include "mailmanager/engine/mail_message.h"

namespace kovax::engine {

using SharedSettings = std::shared_ptr<const EngineSettings>;

// What the parts of one HTML rendering share.
struct EmbeddedParts {
    // Parts that an HTML body showed through "cid:" addresses, with their links:
    // the rendering shows them no more.
    std::map<const MimePart*, std::string> links;
    // The first leaf of each Content-ID, made when a body first asks, so that
    // each "cid:" address costs one look-up however many parts there are.
    std::unordered_map<std::string, const MimePart*> byContentId;
    bool indexed = false;
};

// The part as HTML: an attachment or inline image is written to its file in
// the attachment directory and linked, an inline message is shown with its
// own header table, anything else as text; the parts an HTML body embeds are
// written and added to `embedded`. Throws EngineError on a file failure.
std::string PartHtml(const MimePart& part, const SharedSettings& settings, EmbeddedParts& embedded);
// The part as plain text: a nested message with its header lines, a text
// part's decoded lines, an "[ATTACHMENT - type]" line for anything else.
std::string PartText(const MimePart& part, const SharedSettings& settings);
// Decodes the part into its file in the attachment directory and returns the
// file name; an inline message also gets a ".lst" list of its own part files.
std::string WritePartFile(const MimePart& part, const SharedSettings& settings);

// Counts the nested messages being rendered on this thread while it lives.
class NestingGuard {
public:
    NestingGuard();
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// True while one more nested message may be opened on this thread.
bool MayOpenNestedMessage();

// The message held in `part`'s body, parsed between its body and end offsets
// with `settings`. Throws EngineError on a file failure.
std::unique_ptr<MailMessage> OpenNestedMessage(const MimePart& part, const SharedSettings& settings);

}  // namespace kovax::engine
