#pragma once
// Names that arrive from outside (attachment names in mail, upload names from
// browsers) and become file names.
#include <string_view>

namespace kovax {

// The last component of a Shift-JIS name: what follows its last backslash,
// slash or colon, all three separating as on the system the names come from.
// A backslash that is the second byte of a double-byte character is part of
// that character ("表" is 0x95 0x5C), so such a name is never cut inside it.
// The view points into `name`.
std::string_view LastNameComponent(std::string_view name);

}  // namespace kovax
