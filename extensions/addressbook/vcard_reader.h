#pragma once
// vCard 2.1, 3.0 and 4.0 (RFC 2425/2426, RFC 6350, and the 2.1 form phones
// still write): every card of a file, with folded lines, quoted-printable and
// base64 values, CHARSET= parameters, and the phonetic name fields phones use.
#include <string_view>

#include "extensions/addressbook/contact.h"

namespace kovax::addressbook {

// The contacts of `text` (UTF-8, as DecodeToUtf8 gives it). A value encoded as
// quoted-printable or base64 is read in its CHARSET (found from its bytes when
// none is named). Lines that cannot be read are reported and passed over; a
// card that never ends is reported and not taken. Linear in the input.
ReadResult ReadVCards(std::string_view text);

// True when a line of the first 64 KB of the text starts with BEGIN:VCARD.
bool LooksLikeVCard(std::string_view text);

}  // namespace kovax::addressbook
