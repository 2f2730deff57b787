#pragma once
// Internal to the engine: the message a message/rfc822 part holds, and the
// bound on how deep renderers open such messages.
#include <memory>

#include "mailmanager/engine/mail_message.h"

namespace kovax::engine {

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
// with the part's settings. Throws EngineError on a file failure.
std::unique_ptr<MailMessage> OpenNestedMessage(const MimePart& part);

}  // namespace kovax::engine
