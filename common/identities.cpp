/*
 * Keeps a user's sending identities and sender grants in small text files, and decides which From
 * addresses the user may use. ReadIdentities parses tab-separated records that follow a fixed
 * first line. WriteIdentities writes them back escaped through a durable replacing file.
 * ReadSenderGrants reads one address per line. MaySendFrom weighs the account's own address, the
 * policy read from KOVAX.INI and the grants; IdentityOptions uses it to build the compose page's
 * option list, and FillIdentitySelect splices that list into a page.
 */
#include "common/identities.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "common/account_file.h"
#include "common/config.h"
#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "platform/html_text.h"
#include "platform/replacing_file.h"

namespace kovax {

namespace {

constexpr std::string_view kIdentitiesMagic = "Kovax identities 1";
// Larger than any list of kMaxIdentities within their limits, escaped.
constexpr size_t kMaxIdentitiesFile = 256 * 1024;
constexpr size_t kMaxGrantsFile = 64 * 1024;

// At most `limit` bytes are read, so a larger file is cut; a missing file gives empty text. The
// buffer is made full size first and then shrunk to the bytes actually read.
std::string ReadSmallFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), std::streamsize(limit));
    text.resize(size_t(in.gcount()));
    return text;
}

// Always yields at least one part: empty text gives one empty part, and a trailing separator gives
// a trailing empty part, so "a\n" split at line feeds gives "a" and "".
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A field of one record line: backslash, line feed and tab escaped.
std::string Escaped(std::string_view text) {
    // Escaping keeps each record on one line with exactly four tab-separated fields, so a
    // signature's line breaks and tabs cannot split it.
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// Reverses Escaped. An unknown escape keeps the character after the backslash ("\\x" gives "x"),
// and a lone backslash at the end stays as it is.
std::string Unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

// Only a whole run of decimal digits that fits uint32_t passes: "", "12a" and "-1" fail, and so
// does 4294967296, which from_chars reports as out of range.
bool ParseId(std::string_view text, uint32_t& id) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Bytes below 0x20 and DEL count as control characters; bytes 0x80 and above pass, so Shift-JIS
// double-byte text is accepted.
bool HasControl(std::string_view text, bool allowLineBreaks) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (allowLineBreaks && (c == '\n' || c == '\t')) continue;
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

bool CommitFile(const std::string& userDir, const char* name, std::string_view content) {
    ReplacingFile file;
    if (!file.Open(JoinPath(userDir, name), 0600)) return false;
    file.Writer().WriteRaw(content);
    return file.Commit(/*durable=*/true);
}

}  // namespace

const Identity* IdentityList::Find(uint32_t id) const {
    for (const Identity& identity : identities) {
        if (identity.id == id) return &identity;
    }
    return nullptr;
}

Identity* IdentityList::Find(uint32_t id) {
    // The non-const overload reuses the const search and removes const from the result, which
    // points into this list's own vector.
    return const_cast<Identity*>(static_cast<const IdentityList*>(this)->Find(id));
}

uint32_t IdentityList::Add(std::string address, std::string name, std::string signature) {
    // The size includes the own identity, so with it and 20 others the size is 21 and a further
    // one is refused. nextId of 0 means the counter has run past the largest id, and ids are not
    // reused.
    if (identities.size() > kMaxIdentities || nextId == 0) return 0;
    const uint32_t id = nextId++;
    identities.push_back(Identity{id, std::move(address), std::move(name), std::move(signature)});
    return id;
}

bool IdentityList::Remove(uint32_t id) {
    // Refusing id 0 keeps the own identity in the list, and first.
    if (id == kOwnIdentity) return false;
    const auto it = std::find_if(identities.begin(), identities.end(), [&](const Identity& i) { return i.id == id; });
    if (it == identities.end()) return false;
    identities.erase(it);
    return true;
}

IdentityList ReadIdentities(const std::string& userDir) {
    IdentityList list;
    const std::string text = ReadSmallFile(JoinPath(userDir, kIdentitiesFileName), kMaxIdentitiesFile);
    std::vector<std::string_view> lines = Split(text, '\n');
    // A missing file, or a first line that is not exactly the magic text, leaves the default list
    // alone.
    if (lines.empty() || lines[0] != kIdentitiesMagic) return list;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> fields = Split(lines[i], '\t');
        uint32_t number = 0;
        // The "next" line can only raise nextId, never lower it below an id already read.
        if (fields.size() == 2 && fields[0] == "next" && ParseId(fields[1], number)) {
            list.nextId = std::max(list.nextId, number);
            continue;
        }
        if (fields.size() != 4 || !ParseId(fields[0], number)) continue;
        Identity identity{number, Unescaped(fields[1]), Unescaped(fields[2]), Unescaped(fields[3])};
        // What could not have been stored is not taken either: a hand-edited
        // file never puts a line break into a header.
        if (!DisplayNameProblem(identity.name).empty() || !SignatureProblem(identity.signature).empty()) continue;
        // A record for id 0 replaces the default entry at index 0, and its address is dropped
        // because that identity sends from the account's address; when several such lines exist,
        // the last one wins.
        if (number == kOwnIdentity) {
            identity.address.clear();
            list.identities[0] = std::move(identity);
            continue;
        }
        // A repeated id keeps its first record, and records past kMaxIdentities others are
        // dropped, matching the limit in Add.
        if (!IsPlainAddress(identity.address) || list.Find(number) || list.identities.size() > kMaxIdentities) {
            continue;
        }
        list.identities.push_back(std::move(identity));
        // nextId is kept beyond every id read, so Add does not hand out an id in use even when the
        // "next" line is missing or too low.
        list.nextId = std::max(list.nextId, number + 1);
    }
    return list;
}

bool WriteIdentities(const std::string& userDir, const IdentityList& list) {
    std::string text(kIdentitiesMagic);
    text += "\nnext\t" + std::to_string(list.nextId) + "\n";
    for (const Identity& identity : list.identities) {
        text += std::to_string(identity.id) + "\t" + Escaped(identity.address) + "\t" + Escaped(identity.name) +
                "\t" + Escaped(identity.signature) + "\n";
    }
    return CommitFile(userDir, kIdentitiesFileName, text);
}

std::vector<std::string> ReadSenderGrants(const std::string& userDir) {
    std::vector<std::string> grants;
    const std::string text = ReadSmallFile(JoinPath(userDir, kSenderGrantsFileName), kMaxGrantsFile);
    for (std::string_view line : Split(text, '\n')) {
        // CR LF line ends are accepted. Invalid addresses and those past kMaxSenderGrants are
        // dropped, and an address already taken (by SameAddress) is kept once.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!IsPlainAddress(line) || grants.size() >= kMaxSenderGrants) continue;
        if (std::none_of(grants.begin(), grants.end(), [&](const std::string& g) { return SameAddress(g, line); }))
            grants.emplace_back(line);
    }
    return grants;
}

bool WriteSenderGrants(const std::string& userDir, const std::vector<std::string>& addresses) {
    std::string text;
    // The addresses are written as given; the checks are applied when the file is read back.
    for (const std::string& address : addresses) text += address + "\n";
    return CommitFile(userDir, kSenderGrantsFileName, text);
}

SenderPolicy SenderPolicyFromSetting(std::string_view value) {
    // Only these four words, in any case, give kUser; anything else, including an empty or missing
    // setting, gives kAdministrator.
    for (const std::string_view yes : {"yes", "true", "on", "1"}) {
        if (EqualsIgnoreCase(value, yes)) return SenderPolicy::kUser;
    }
    return SenderPolicy::kAdministrator;
}

SenderPolicy ReadSenderPolicy() {
    return SenderPolicyFromSetting(
        ReadIniValue(JoinPath(ConfigDirectory(), "KOVAX.INI"), "SENDER", "USER_MAY_SET_ADDRESS"));
}

bool IsPlainAddress(std::string_view address) {
    if (address.empty() || address.size() > kMaxIdentityAddress) return false;
    const size_t at = address.find('@');
    // "@" needs text on both sides and may occur only once: "a@b" passes, while "@b", "a@" and
    // "a@b@c" fail.
    if (at == 0 || at == std::string_view::npos || at + 1 == address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    for (const char c : address) {
        const auto u = static_cast<unsigned char>(c);
        // Rejects the space, control bytes, DEL and every non-ASCII byte.
        if (u <= 0x20 || u >= 0x7F) return false;
        if (std::string_view("<>()[]\\,;:\"").find(c) != std::string_view::npos) return false;
    }
    return true;
}

bool SameAddress(std::string_view a, std::string_view b) {
    const size_t atA = a.rfind('@');
    const size_t atB = b.rfind('@');
    if (atA == std::string_view::npos || atB == std::string_view::npos) return a == b;
    return a.substr(0, atA) == b.substr(0, atB) && EqualsIgnoreCase(a.substr(atA), b.substr(atB));
}

bool MaySendFrom(std::string_view address, std::string_view ownAddress, SenderPolicy policy,
                 const std::vector<std::string>& grants) {
    if (!IsPlainAddress(address)) return false;
    // An empty own address never matches, so an account without an address sends only under kUser
    // or by grant.
    if (!ownAddress.empty() && SameAddress(address, ownAddress)) return true;
    if (policy == SenderPolicy::kUser) return true;
    return std::any_of(grants.begin(), grants.end(), [&](const std::string& g) { return SameAddress(g, address); });
}

std::string DisplayNameProblem(std::string_view name) {
    if (name.size() > kMaxDisplayName) return "is longer than " + std::to_string(kMaxDisplayName) + " bytes";
    if (HasControl(name, false)) return "must be one line without control characters";
    return {};
}

std::string SignatureProblem(std::string_view signature) {
    if (signature.size() > kMaxSignature) return "is longer than " + std::to_string(kMaxSignature) + " bytes";
    if (HasControl(signature, true)) return "must not hold control characters";
    return {};
}

std::string NormalizeSignature(std::string_view signature) {
    std::string out;
    for (size_t i = 0; i < signature.size(); ++i) {
        // CR LF loses its CR, and the LF is kept on the next pass; a lone CR becomes LF, so
        // "a\r\nb\rc" gives "a\nb\nc".
        if (signature[i] != '\r') out += signature[i];
        else if (i + 1 == signature.size() || signature[i + 1] != '\n') out += '\n';
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

std::string BodyWithSignature(std::string_view body, std::string_view signature) {
    std::string out(body);
    if (signature.empty()) return out;
    if (!out.empty() && out.back() != '\n') out += '\n';
    // The separator is dash, dash, space; a line feed is added before it when the body does not
    // end with one.
    out += "-- \n";
    out += signature;
    out += '\n';
    return out;
}

const Identity* ChosenIdentity(const IdentityList& list, std::string_view value) {
    uint32_t id = kOwnIdentity;
    // Empty text keeps id 0, the default. Text that is not a number gives null, and so does a
    // valid id that is not in the list.
    if (!value.empty() && !ParseId(value, id)) return nullptr;
    return list.Find(id);
}

std::string IdentityOptions(const IdentityList& list, const std::string& ownAddress, SenderPolicy policy,
                            const std::vector<std::string>& grants, uint32_t selected) {
    std::string options;
    for (const Identity& identity : list.identities) {
        const std::string& address = IdentityAddress(identity, ownAddress);
        // The own identity is always offered, shown as "(no address set)" when the account has no
        // address; the others appear only while MaySendFrom allows them, so withdrawing a grant
        // hides that identity.
        if (identity.id != kOwnIdentity && !MaySendFrom(address, ownAddress, policy, grants)) continue;
        const std::string shown = address.empty() ? "(no address set)" : address;
        const std::string label = identity.name.empty() ? shown : identity.name + " <" + shown + ">";
        // The label goes through HtmlText; the value is a decimal id and needs no escaping.
        options += "<option value=\"" + std::to_string(identity.id) + "\"" +
                   (identity.id == selected ? " selected" : "") + ">" + HtmlText(label) + "</option>\n";
    }
    return options;
}

std::string IdentityOptionsOf(const std::string& userDir, uint32_t selected) {
    return IdentityOptions(ReadIdentities(userDir), ReadAccountFile(userDir).Email(), ReadSenderPolicy(),
                           ReadSenderGrants(userDir), selected);
}

std::string FillIdentitySelect(std::string_view page, std::string_view options) {
    // Tags are searched in a lower-cased copy so that they match in any case; the positions found
    // there cut `page` itself, so the copy must keep the page's length.
    const std::string lower = ToLower(page);
    for (size_t at = lower.find("<select"); at != std::string::npos; at = lower.find("<select", at + 1)) {
        const size_t tagEnd = lower.find('>', at);
        if (tagEnd == std::string::npos) break;
        const std::string_view tag = std::string_view(lower).substr(at, tagEnd - at);
        // Only a tag whose text holds name="identity" with double quotes and no blanks around "="
        // is taken; only the first such select is filled.
        if (tag.find("name=\"identity\"") == std::string_view::npos) continue;
        const size_t close = lower.find("</select", tagEnd);
        if (close == std::string::npos) break;
        // The opening tag is kept, then the options, then everything from "</select" on, so the
        // select's old content is dropped.
        std::string out(page.substr(0, tagEnd + 1));
        out += "\n";
        out += options;
        out += page.substr(close);
        return out;
    }
    return std::string(page);
}

}  // namespace kovax
