#pragma once
// The engine's two process-wide settings: where attachment and part files go,
// and how a page links to them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovax {
class ReplacingFile;
}  // namespace kovax

namespace kovax::engine {

class NumberedNames;

struct EngineSettings {
    // Directory for attachment and part files, used exactly as assigned: callers
    // give it with its trailing separator.
    std::string attachmentDirectory;
    // Format with one "%s", applied to an attachment's file name to make its link.
    std::string attachmentLinkFormat = "%s";
    // When set, tells the names that files of the directory's own go by or will
    // (stored messages, pages, the summary), which no part file may take: such a
    // part's file takes the name UnreservedName gives instead. Not a
    // process-wide setting; the caller that shares its directory with part
    // files sets it for its call.
    std::function<bool(std::string_view name)> isReservedName;
    // When set, a part file never replaces a file already in the directory (the
    // attachment of another message of the box): it takes the first free
    // numbered name instead. Not a process-wide setting either.
    bool keepExistingFiles = false;
    // With keepExistingFiles: where the numbering of each name goes on, so a
    // call finds free numbered names without trying every number again.
    std::shared_ptr<NumberedNames> numberedNames;
    // When set, a part file is not named at once: it is handed over complete with
    // its candidate paths (as for keepExistingFiles), and the path returned (empty
    // on failure) is the one its link shows. The caller names it together with
    // its page. Not a process-wide setting either.
    std::function<std::string(ReplacingFile& file, const std::function<std::string(int)>& candidate, int attempts)>
        holdPartFile;
};

// A copy of the settings in force now.
EngineSettings CurrentSettings();
// Assigns the attachment directory, and the link format when one is given, as
// the process-wide settings, and returns a copy holding exactly these values:
// one call renders with it whatever other threads assign meanwhile.
std::shared_ptr<EngineSettings> AssignSettingsForCall(std::string directory,
                                                      std::optional<std::string> linkFormat = std::nullopt);

}  // namespace kovax::engine
