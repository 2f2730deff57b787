#pragma once
// The settings page's identities section: the user's From addresses with
// their display names and signatures, shown inside the settings form and saved
// with it (SAVEUSER, a POST under the user's lock).
#include <optional>
#include <string>
#include <vector>

#include "bridge/handler.h"
#include "common/identities.h"

namespace kovax::userpages {

// The section for `list`: per identity its address (fixed), its display name
// (IDNAMEn), its signature (IDSIGn) and, but for the default, a remove box
// (IDREMOVEn), n being the identity's id; then a new identity (IDNEWADDR,
// IDNAMENEW, IDSIGNEW), whose address is typed under SenderPolicy::kUser and
// chosen among `grants` otherwise. Every text is HTML-escaped.
std::string IdentityFields(const IdentityList& list, const std::string& ownAddress, SenderPolicy policy,
                           const std::vector<std::string>& grants);

// The same for the user of `userDir`, read from their files and the policy now.
std::string IdentitySection(const std::string& userDir, const std::string& ownAddress);

// What a SAVEUSER form makes of `current`: the list to store (nothing when the
// form carries no identities section), or why nothing may be stored.
struct IdentityChange {
    std::optional<IdentityList> list;
    std::string refusal;
};

// Only identities the page showed are changed (an identity added meanwhile
// keeps its texts); a new one must be an address the user may send from.
IdentityChange ReadIdentityChange(bridge::HandlerContext& request, const IdentityList& current,
                                  const std::string& ownAddress, SenderPolicy policy,
                                  const std::vector<std::string>& grants);

}  // namespace kovax::userpages
