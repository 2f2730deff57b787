/*
 * Keeps one process-wide EngineSettings under a mutex; readers and assigners get copies, never the
 * shared object.
 */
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

std::shared_ptr<EngineSettings> AssignSettingsForCall(std::string directory, std::optional<std::string> linkFormat) {
    std::lock_guard lock(settingsMutex);
    settings.attachmentDirectory = std::move(directory);
    if (linkFormat) settings.attachmentLinkFormat = std::move(*linkFormat);
    // The copy is made while the lock is held, so it carries this call's values even if another
    // thread assigns right after.
    return std::make_shared<EngineSettings>(settings);
}

}  // namespace kovax::engine
