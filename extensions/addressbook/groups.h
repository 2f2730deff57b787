#pragma once
// Named lists of entries: the book's groups, kept in one file ".groups" in the
// book directory (a dot name: outside the counter and the entry lists). Writers
// hold the user's lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::addressbook {

inline constexpr size_t kMaxGroups = 100;
inline constexpr size_t kMaxGroupNameBytes = 60;
inline constexpr size_t kMaxGroupMembers = 2000;

struct Group {
    std::string name;                  // Shift-JIS
    std::vector<std::string> members;  // entry names, Shift-JIS, no duplicates

    bool operator==(const Group&) const = default;
};

// The groups of book `dir`, sorted by name; none when the file is missing.
std::vector<Group> ReadGroups(const std::string& dir);

// Replaces the groups file (removes it when `groups` is empty).
bool WriteGroups(const std::string& dir, const std::vector<Group>& groups);

// A name a group may take: not empty, within kMaxGroupNameBytes, no control
// character or tab.
bool IsGroupName(std::string_view name);

// The group of that name, compared as entry names are (ASCII case ignored).
Group* FindGroup(std::vector<Group>& groups, std::string_view name);
const Group* FindGroup(const std::vector<Group>& groups, std::string_view name);

// Drops `entry` from every group; true when any group held it.
bool RemoveMember(std::vector<Group>& groups, std::string_view entry);

}  // namespace kovax::addressbook
