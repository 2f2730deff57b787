/*
 * Reads and writes the book's groups as one text file of tab-separated lines, and offers lookups
 * on the loaded list. ReadGroups drops lines that IsGroupName refuses, repeated group names, and
 * empty or repeated members. It also caps the group and member counts and sorts by name.
 * WriteGroups writes the list back line by line in the order given. Names are matched through
 * HexName, so two names match exactly when they would name the same entry file. FindGroup and
 * RemoveMember change only the vector in memory; the file changes only through a later
 * WriteGroups, under the user's lock.
 */
#include "extensions/addressbook/groups.h"

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <unistd.h>
#include <unordered_set>

#include "common/user_tree.h"
#include "platform/replacing_file.h"

namespace kovax::addressbook {

namespace {

constexpr const char* kGroupsFile = ".groups";
// Far above kMaxGroups groups of kMaxGroupMembers names; a bigger file is not ours.
constexpr size_t kMaxGroupsFileBytes = 64 * 1024 * 1024;

// Always yields at least one part: an empty line gives one empty part, and "a\t\tb" gives "a", ""
// and "b". Callers may therefore take front() without checking.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> parts;
    while (true) {
        const size_t tab = line.find('\t');
        parts.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return parts;
        line.remove_prefix(tab + 1);
    }
}

bool SameName(std::string_view a, std::string_view b) { return HexName(a) == HexName(b); }

}  // namespace

bool IsGroupName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxGroupNameBytes &&
           std::none_of(name.begin(), name.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u < 0x20 || u == 0x7F;
           });
}

std::vector<Group> ReadGroups(const std::string& dir) {
    std::vector<Group> groups;
    if (dir.empty()) return groups;
    std::ifstream in(JoinPath(dir, kGroupsFile), std::ios::binary);
    std::string line;
    size_t total = 0;
    // One group a line: its name, then its members, separated by tabs (no
    // Shift-JIS byte is a tab or a line feed).
    while (groups.size() < kMaxGroups && std::getline(in, line) && (total += line.size()) < kMaxGroupsFileBytes) {
        const auto parts = SplitTabs(line);
        // An empty or invalid name, or one already taken in any ASCII case, skips the whole line,
        // members included.
        if (!IsGroupName(parts.front()) || FindGroup(groups, parts.front())) continue;
        Group group{std::string(parts.front()), {}};
        std::unordered_set<std::string> seen;
        for (size_t i = 1; i < parts.size() && group.members.size() < kMaxGroupMembers; ++i) {
            if (!parts[i].empty() && seen.insert(HexName(parts[i])).second) group.members.emplace_back(parts[i]);
        }
        groups.push_back(std::move(group));
    }
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.name < b.name; });
    return groups;
}

bool WriteGroups(const std::string& dir, const std::vector<Group>& groups) {
    if (dir.empty()) return false;
    const std::string path = JoinPath(dir, kGroupsFile);
    // Writing no groups removes the file; a file that is already missing counts as success.
    if (groups.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    ReplacingFile file;
    if (!file.Open(path)) return false;
    for (const Group& group : groups) {
        std::string line = group.name;
        // Members are written as they are, so a member holding a tab or line feed would split into
        // other parts when read back.
        for (const std::string& member : group.members) line += "\t" + member;
        line += "\n";
        file.Writer().WriteRaw(line);
    }
    return file.Commit();
}

Group* FindGroup(std::vector<Group>& groups, std::string_view name) {
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return SameName(g.name, name); });
    return it == groups.end() ? nullptr : &*it;
}

const Group* FindGroup(const std::vector<Group>& groups, std::string_view name) {
    // Reuses the mutable search; the cast only lets it run, and nothing is changed.
    return FindGroup(const_cast<std::vector<Group>&>(groups), name);
}

bool RemoveMember(std::vector<Group>& groups, std::string_view entry) {
    bool removed = false;
    for (Group& group : groups) {
        const auto before = group.members.size();
        std::erase_if(group.members, [&](const std::string& m) { return SameName(m, entry); });
        removed |= group.members.size() != before;
    }
    return removed;
}

}  // namespace kovax::addressbook
