// Feeds arbitrary bytes to the message reader as a message file: header fields,
// the part tree and every kind of walk over it must hold up on any input.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/mail_message.h"
#include "platform/directory.h"

using namespace kovax::engine;

namespace {

const std::string& InputPath() {
    static const std::string path =
        kovax::TempDirectory() + "/kovax-message-fuzz-" + std::to_string(::getpid()) + ".eml";
    return path;
}

void Walk(const MailMessage& message, bool select, int32_t maxSubtype) {
    for (const MimePart& p : message.Leaves(select, maxSubtype)) {
        (void)p.PartNumber();
        (void)p.MimeType();
        (void)p.Classify();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::open(InputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written) return 0;
    try {
        MailMessage message(InputPath());
        message.ParseBody(0, -1);
        Walk(message, true, 3);
        Walk(message, true, 1);
        Walk(message, true, -1);
        Walk(message, false, 0);
    } catch (const EngineError&) {
    }
    return 0;
}
