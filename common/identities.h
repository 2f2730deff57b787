#pragma once
// A user's sending identities: the account's own address (always the first, the
// default) and further From addresses, each with a display name and a
// signature. They live in ".identities" in the user directory; the addresses
// the administrator lets a user send from live beside it in ".sender-addresses",
// which only kovaxctl writes. Both names start with a dot, so no mail-written
// file can take them and the user total passes them over. Texts are Shift-JIS.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovax {

inline constexpr const char* kIdentitiesFileName = ".identities";
inline constexpr const char* kSenderGrantsFileName = ".sender-addresses";

// Identities besides the account's own.
inline constexpr size_t kMaxIdentities = 20;
// RFC 5321 4.5.3.1.3: a path is at most 256 octets with its angle brackets.
inline constexpr size_t kMaxIdentityAddress = 254;
inline constexpr size_t kMaxDisplayName = 100;
inline constexpr size_t kMaxSignature = 2000;
inline constexpr size_t kMaxSenderGrants = 100;

// The default identity's id: it stands for the account's own address.
inline constexpr uint32_t kOwnIdentity = 0;

struct Identity {
    uint32_t id = kOwnIdentity;  // never reused once removed
    std::string address;         // empty for kOwnIdentity
    std::string name;            // display name; may be empty
    std::string signature;       // lines end in LF; may be empty

    bool operator==(const Identity&) const = default;
};

struct IdentityList {
    // kOwnIdentity first, always present; then the others in the order added.
    std::vector<Identity> identities{Identity{}};
    uint32_t nextId = 1;

    // The identity with `id`, or null.
    const Identity* Find(uint32_t id) const;
    Identity* Find(uint32_t id);
    // Appends a new identity and returns its id; 0 when kMaxIdentities are there.
    uint32_t Add(std::string address, std::string name, std::string signature);
    // Removes `id` (never kOwnIdentity); false when there is none.
    bool Remove(uint32_t id);
};

// The identities kept in `userDir`: a missing or unreadable file gives the
// default identity alone; lines that cannot be read are passed over.
IdentityList ReadIdentities(const std::string& userDir);
// Replaces the file in one step (mode 0600). The caller holds the user's lock.
bool WriteIdentities(const std::string& userDir, const IdentityList& list);

// The addresses the administrator gave `userDir`'s user; none when the file is missing.
std::vector<std::string> ReadSenderGrants(const std::string& userDir);
bool WriteSenderGrants(const std::string& userDir, const std::vector<std::string>& addresses);

// Who chooses the addresses a user sends from: [SENDER] USER_MAY_SET_ADDRESS.
enum class SenderPolicy { kAdministrator, kUser };
SenderPolicy SenderPolicyFromSetting(std::string_view value);
// Reads KOVAX.INI on every call: the administrator's change applies at once.
SenderPolicy ReadSenderPolicy();

// An address that can stand as it is in MAIL FROM and inside the From line's
// angle brackets: local@domain of printable ASCII without blanks, quotes,
// brackets, parentheses, backslashes, commas, semicolons or colons, one "@",
// at most kMaxIdentityAddress bytes.
bool IsPlainAddress(std::string_view address);
// The same mailbox: the local parts alike exactly, the domains in any case.
bool SameAddress(std::string_view a, std::string_view b);

// Whether the user may send from `address`: their own always; any plain
// address under kUser; under kAdministrator only one of `grants`.
bool MaySendFrom(std::string_view address, std::string_view ownAddress, SenderPolicy policy,
                 const std::vector<std::string>& grants);

// Why a display name or signature cannot be kept, or empty. A name is one
// line; a signature may hold line breaks and tabs but no other control
// character. Both are Shift-JIS text within their limits.
std::string DisplayNameProblem(std::string_view name);
std::string SignatureProblem(std::string_view signature);
// CR LF and lone CR become LF; blanks and line breaks at the end go.
std::string NormalizeSignature(std::string_view signature);

// `body` with `signature` below it after the "-- " line (RFC 3676 4.3);
// `body` unchanged when the signature is empty.
std::string BodyWithSignature(std::string_view body, std::string_view signature);

// The identity a form's IDENTITY value names among `list`: empty text names
// the default. Null for anything else (not a number, no such id).
const Identity* ChosenIdentity(const IdentityList& list, std::string_view value);

// The address an identity sends from.
inline const std::string& IdentityAddress(const Identity& identity, const std::string& ownAddress) {
    return identity.id == kOwnIdentity ? ownAddress : identity.address;
}

// The compose page's choice: an <option> for each identity the user may send
// from now, its address and name escaped, `selected` marked.
std::string IdentityOptions(const IdentityList& list, const std::string& ownAddress, SenderPolicy policy,
                            const std::vector<std::string>& grants, uint32_t selected);
// The same for the user of `userDir`, read from their files and the policy now.
std::string IdentityOptionsOf(const std::string& userDir, uint32_t selected);
// `page` with the content of its <select> named IDENTITY replaced by
// `options`; unchanged when it has none.
std::string FillIdentitySelect(std::string_view page, std::string_view options);

}  // namespace kovax
