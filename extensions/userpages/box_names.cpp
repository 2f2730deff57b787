#include "extensions/userpages/box_names.h"

#include <sys/stat.h>
#include <vector>

#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/file_name.h"
#include "platform/shift_jis.h"

namespace kovax::userpages {

namespace {

bool IsKind(const std::string& path, EntryKind kind) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return kind == EntryKind::kDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace

bool IsSingleName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return LastNameComponent(name).size() == name.size();
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (IsShiftJisLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
            ++i;
        } else if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> FindEntry(const std::string& dir, std::string_view name, EntryKind kind) {
    if (dir.empty() || !IsSingleName(name)) return std::nullopt;
    const std::string exact = JoinPath(dir, name);
    if (IsKind(exact, kind)) return exact;
    std::vector<DirEntry> entries;
    ListDirectory(dir, "*", entries, /*ignoreCase=*/false, /*withSizes=*/false);
    for (const DirEntry& entry : entries) {
        if (!SameNameIgnoringCase(entry.name, name)) continue;
        const std::string path = JoinPath(dir, entry.name);
        if (IsKind(path, kind)) return path;
    }
    return std::nullopt;
}

}  // namespace kovax::userpages
