/*
 * Reads and writes the setup program's variable table in place and formats the library's numbered
 * messages. Every access first passes through Usable, which reduces the block to counts and sizes
 * checked against each other. Find, GetVar and SetVar then touch only slots inside those counts.
 * Messages are looked up by number and written with SetVar, so they obey the same bounds.
 */
#include "installer/script_variables.h"

#include <algorithm>
#include <cstring>

namespace kovax::gantrel {
namespace {

// The usable part of the table: nothing when a size or pointer makes no sense.
struct Table {
    std::size_t slots = 0;  // slots of each kind that exist
    std::size_t used = 0;   // variables defined
    std::size_t nameSize = 0;
    std::size_t valueSize = 0;
};

Table Usable(const GantrelVariables* block) {
    Table t;
    // Any null pointer or nonpositive size leaves slots at 0, so reads find nothing and writes
    // fail.
    if (!block || !block->names || !block->values || block->maxVariables <= 0 ||
        block->nameSize <= 0 || block->valueSize <= 0)
        return t;
    t.slots = std::size_t(block->maxVariables);
    // The count is clamped into the table. With maxVariables 10, a count of 15 gives 10 used and a
    // count of -3 gives 0.
    t.used = std::min(t.slots, std::size_t(std::max(block->count, 0)));
    t.nameSize = std::size_t(block->nameSize);
    t.valueSize = std::size_t(block->valueSize);
    return t;
}

// A slot's text: up to its NUL, or the whole slot when it holds none.
std::string_view SlotText(const char* slot, std::size_t size) {
    return std::string_view(slot, ::strnlen(slot, size));
}

std::string Enclosed(std::string_view name) {
    std::string slotName = "%";
    slotName += name;
    slotName += '%';
    return slotName;
}

std::optional<std::size_t> Find(const GantrelVariables* block, const Table& t, std::string_view name) {
    const std::string wanted = Enclosed(name);
    for (std::size_t i = 0; i < t.used; ++i)
        if (SlotText(block->names + i * t.nameSize, t.nameSize) == wanted) return i;
    return std::nullopt;
}

void CopyInto(char* slot, std::size_t size, std::string_view text) {
    // Usable makes every size at least 1, so size - 1 never wraps. A slot of 8 given a 9-byte text
    // keeps 7 bytes and a NUL.
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(slot, text.data(), n);
    slot[n] = '\0';
}

struct MessageEntry {
    int number;
    const char* text;
};

constexpr MessageEntry kMessages[] = {
    {kNoServiceName, "SERVICENAME variable not defined"},
    {kSystemError, "GetLastError reported %d"},
    {kNoHostName, "HOSTNAME variable not defined"},
    {kNoServiceDesc, "SERVICEDESC variable not defined"},
    {kNoServicePath, "SERVICEPATH variable not define"},
    {kResolverError, "WSAGetLastError reported %d"},
    {kSocketLibraryMissing, "WinSocket DLL failed to load"},
};

}  // namespace

std::string GetVar(const GantrelVariables* block, std::string_view name) {
    const Table t = Usable(block);
    const auto i = Find(block, t, name);
    if (!i) return {};
    const std::string_view value = SlotText(block->values + *i * t.valueSize, t.valueSize);
    // The value is cut to kMaxValueLength even when the value slot is larger.
    return std::string(value.substr(0, kMaxValueLength));
}

bool SetVar(GantrelVariables* block, std::string_view name, std::string_view text) {
    const Table t = Usable(block);
    if (name.empty() || t.slots == 0) return false;
    auto i = Find(block, t, name);
    if (!i) {
        const std::string slotName = Enclosed(name);
        // The check uses >= because the name needs its NUL. With nameSize 8, "%ABCDE%" (7 bytes)
        // fits and "%ABCDEF%" (8 bytes) does not.
        if (t.used >= t.slots || slotName.size() >= t.nameSize) return false;
        // A new variable goes right after the last used slot. Because the count is clamped, a
        // negative count puts it in slot 0 and sets count to 1.
        i = t.used;
        CopyInto(block->names + *i * t.nameSize, t.nameSize, slotName);
        block->count = int32_t(t.used + 1);
    }
    // An existing variable's value is overwritten in place, cut to the slot.
    CopyInto(block->values + *i * t.valueSize, t.valueSize, text);
    return true;
}

std::string_view ResultName(const GantrelVariables* block) {
    return block && block->resultName ? std::string_view(block->resultName) : std::string_view();
}

std::string MessageText(int number, std::optional<int> code) {
    const auto entry = std::find_if(std::begin(kMessages), std::end(kMessages),
                                    [number](const MessageEntry& e) { return e.number == number; });
    // An unknown number yields a text naming that number instead of an empty message.
    if (entry == std::end(kMessages)) return "LoadString error " + std::to_string(number) + " ";
    std::string text = entry->text;
    if (code) {
        // Only the first "%d" is filled. Without a code it stays in the text as written.
        if (const auto at = text.find("%d"); at != std::string::npos)
            text.replace(at, 2, std::to_string(*code));
    }
    return text;
}

void ReportMessage(GantrelVariables* block, int number, std::optional<int> code) {
    // This goes through SetVar, so with no result variable, or no room, the message is dropped.
    SetVar(block, ResultName(block), MessageText(number, code));
}

}  // namespace kovax::gantrel
