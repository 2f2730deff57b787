// Renders arbitrary bytes as a message: HTML and text pages, part files and
// attachment names. Every decoder and every file name must hold up, and no file
// may appear outside the attachment directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/mail_message.h"
#include "platform/directory.h"

using namespace kovax::engine;

namespace {

// work/ holds the input and attachments/; nothing else may ever appear in it.
const std::string& WorkDirectory() {
    static const std::string dir = [] {
        std::string path = kovax::TempDirectory() + "/kovax-render-fuzz-" + std::to_string(::getpid());
        std::filesystem::create_directories(path + "/attachments");
        return path;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = WorkDirectory() + "/input.eml";
    const std::string attachments = WorkDirectory() + "/attachments/";
    const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written) return 0;

    auto settings = std::make_shared<EngineSettings>();
    settings->attachmentDirectory = attachments;
    for (int round = 0; round < 4; ++round) {
        try {
            MailMessage message(input);
            message.ParseBody(0, -1, settings);
            switch (round) {
                case 0: (void)message.ToHtml(); break;
                case 1: (void)message.RenderBody(1); break;
                case 2: (void)message.FilesList(); break;
                case 3: (void)message.AttachmentNames(); break;
            }
        } catch (const EngineError&) {
            // A name the file system refuses (too long, say) is a file error.
        }
    }
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(WorkDirectory())) {
        (void)entry;
        ++entries;
    }
    if (entries != 2) std::abort();  // something was written outside attachments/
    std::filesystem::remove_all(attachments);
    std::filesystem::create_directory(attachments);
    return 0;
}
