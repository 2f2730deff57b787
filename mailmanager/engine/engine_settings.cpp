#include "mailmanager/engine/engine_settings.h"

#include <mutex>

namespace kovax::engine {

namespace {
std::mutex settingsMutex;
EngineSettings settings;
}  // namespace

EngineSettings CurrentSettings() {
    std::lock_guard lock(settingsMutex);
    return settings;
}

void SetAttachmentDirectory(std::string directory) {
    std::lock_guard lock(settingsMutex);
    settings.attachmentDirectory = std::move(directory);
}

void SetAttachmentLinkFormat(std::string format) {
    std::lock_guard lock(settingsMutex);
    settings.attachmentLinkFormat = std::move(format);
}

}  // namespace kovax::engine
