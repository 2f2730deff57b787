#include "boxops/box_ops.h"

namespace kovax::boxops {

namespace {
Outcome FailAll(const std::vector<std::string>& files) {
    Outcome out;
    for (const auto& f : files) out.failed.emplace_back(f, "not built yet");
    return out;
}
}  // namespace

std::vector<Folder> ListFolders(const std::string&) {
    return {{kInBox, "受信箱", true}, {kOutBox, "送信済み", true}, {kDraftBox, "下書き", true}, {kTrashBox, "ゴミ箱", true}};
}
std::string DisplayName(std::string_view dirName) {
    if (dirName == kInBox) return "受信箱";
    if (dirName == kOutBox) return "送信済み";
    if (dirName == kDraftBox) return "下書き";
    if (dirName == kTrashBox) return "ゴミ箱";
    return std::string(dirName);
}
std::string FolderDisplayName(const std::string&, std::string_view dirName) { return DisplayName(dirName); }
bool IsBox(const std::string&, std::string_view) { return false; }
FolderError CreateFolder(const std::string&, std::string_view, std::string*) { return FolderError::kFailed; }
FolderError RenameFolder(const std::string&, std::string_view, std::string_view) { return FolderError::kFailed; }
FolderError RemoveFolder(const std::string&, std::string_view, bool) { return FolderError::kFailed; }
Outcome Move(const std::string&, std::string_view, const std::vector<std::string>& files, std::string_view) {
    return FailAll(files);
}
Outcome Delete(const std::string&, std::string_view, const std::vector<std::string>& files) { return FailAll(files); }
Outcome Restore(const std::string&, const std::vector<std::string>& files) { return FailAll(files); }
Outcome Purge(const std::string&, const std::vector<std::string>& files) { return FailAll(files); }
Outcome EmptyTrash(const std::string&, std::optional<int>) { return {}; }
void Repair(const std::string&) {}
int ReadTrashDays(const std::string&) { return 0; }
void AutoEmptyTrash(const std::string&) {}

}  // namespace kovax::boxops
