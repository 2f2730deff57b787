/*
 * Turns a ServiceDefinition into the text of a systemd unit and writes it. Every name goes through
 * ValidUnit, which limits it to the unit-name characters and length. The display name and program
 * path are refused when they hold control bytes or end in a backslash, then written with '%'
 * doubled, and the path is also quoted for ExecStart. WriteUnitFile runs CheckDefinition before
 * UnitFileText, whose output assumes every name is valid.
 */
#include "installer/unit_file.h"

#include <cerrno>

#include "platform/replacing_file.h"

namespace kovax::gantrel {
namespace {

// systemd's limit on a unit name, suffix included.
constexpr std::size_t kUnitNameMax = 255;

constexpr std::string_view kServiceSuffix = ".service";

// Suffixes a dependency may already carry; the first one that matches is kept as its type.
constexpr std::string_view kUnitTypes[] = {".service", ".socket", ".target", ".device", ".mount",
                                           ".automount", ".swap", ".timer", ".path", ".slice",
                                           ".scope"};

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsUnitNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '-' || c == '_' || c == '.';
}

// Empty for an empty name, a leading dot, any byte outside IsUnitNameChar, or a result over
// kUnitNameMax: a 247-byte name plus ".service" is exactly 255 and passes, a 248-byte one fails.
std::string ValidUnit(std::string_view name, std::string_view suffix) {
    if (name.empty() || name.front() == '.') return {};
    for (char c : name)
        if (!IsUnitNameChar(c)) return {};
    std::string unit(name);
    unit += suffix;
    return unit.size() <= kUnitNameMax ? unit : std::string();
}

// A line ending in a backslash continues on the next one.
bool FitsOneLine(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 text is allowed; only ASCII control bytes and DEL
        // fail.
        if (b < 0x20 || b == 0x7F) return false;
    }
    return text.empty() || text.back() != '\\';
}

// systemd expands "%x" placeholders in both fields written from the setup script.
std::string EscapePlaceholders(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The program path as one quoted word of a command line: no splitting at spaces,
// no C escapes, no "$" variables.
std::string QuotedCommand(std::string_view path) {
    std::string out = "\"";
    for (char c : EscapePlaceholders(path)) {
        // A double quote or backslash gets a backslash before it and '$' is doubled, so /opt/a
        // b/$x becomes "/opt/a b/$$x".
        if (c == '"' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string ServiceUnitName(std::string_view name) {
    // One trailing ".service" is dropped and added back, so "db" and "db.service" both give
    // "db.service"; ".service" alone leaves an empty name and fails.
    if (EndsWith(name, kServiceSuffix)) name.remove_suffix(kServiceSuffix.size());
    return ValidUnit(name, kServiceSuffix);
}

std::string DependencyUnitName(std::string_view name) {
    // network.target keeps .target; a name with no listed suffix, such as foo.bar, becomes
    // foo.bar.service.
    for (std::string_view type : kUnitTypes)
        if (EndsWith(name, type)) return ValidUnit(name.substr(0, name.size() - type.size()), type);
    return ValidUnit(name, kServiceSuffix);
}

int CheckDefinition(const ServiceDefinition& definition) {
    if (ServiceUnitName(definition.name).empty()) return EINVAL;
    for (const std::string& dependency : definition.dependencies)
        if (DependencyUnitName(dependency).empty()) return EINVAL;
    if (!FitsOneLine(definition.displayName) || !FitsOneLine(definition.programPath)) return EINVAL;
    if (definition.programPath.empty() || definition.programPath.front() != '/') return EINVAL;
    return 0;
}

std::string UnitFileText(const ServiceDefinition& definition) {
    // Names are joined by single spaces, and the same list fills both After= and Requires=; with
    // no dependencies neither line is written.
    std::string dependencies;
    for (const std::string& dependency : definition.dependencies) {
        if (!dependencies.empty()) dependencies += ' ';
        dependencies += DependencyUnitName(dependency);
    }
    std::string text = "# Installed by the setup program.\n";
    // sharedProcess changes only this comment line; the [Service] section is the same either way.
    text += definition.sharedProcess
                ? "# Asked for as a shared-process service; systemd runs it in a process of its own.\n"
                : "# Asked for as an own-process service.\n";
    text += "[Unit]\nDescription=" + EscapePlaceholders(definition.displayName) + "\n";
    if (!dependencies.empty()) {
        text += "After=" + dependencies + "\n";
        text += "Requires=" + dependencies + "\n";
    }
    text += "\n[Service]\nType=simple\nExecStart=" + QuotedCommand(definition.programPath) + "\n";
    // Only units that are not demand-start get an [Install] section tying them to
    // multi-user.target.
    if (!definition.demandStart) text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

int WriteUnitFile(const std::string& directory, const ServiceDefinition& definition) {
    if (const int code = CheckDefinition(definition)) return code;
    ReplacingFile file;
    if (!file.Open(directory + "/" + ServiceUnitName(definition.name), 0644)) return errno;
    file.Writer().WriteRaw(UnitFileText(definition));
    // A failed commit that left errno at zero still reports an error, as EIO.
    if (!file.CommitNew(true)) return errno ? errno : EIO;
    return 0;
}

}  // namespace kovax::gantrel
