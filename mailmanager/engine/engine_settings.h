#pragma once
// The engine's two process-wide settings: where attachment and part files go,
// and how a page links to them.
#include <string>

namespace kovax::engine {

struct EngineSettings {
    // Directory for attachment and part files, used exactly as assigned: callers
    // give it with its trailing separator.
    std::string attachmentDirectory;
    // Format with one "%s", applied to an attachment's file name to make its link.
    std::string attachmentLinkFormat = "%s";
};

// A copy of the settings in force now.
EngineSettings CurrentSettings();
void SetAttachmentDirectory(std::string directory);
void SetAttachmentLinkFormat(std::string format);

}  // namespace kovax::engine
