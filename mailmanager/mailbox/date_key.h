#pragma once
// The sortable date key of a Date header: year, month, day, hour, minute and
// second digits written one after the other. Summary keys, the sorted summary and
// the names of stored in box messages all use it, so every library compiles this
// one source.
#include <string>
#include <string_view>

namespace kovax::mailbox {

// Key of `dateText` ("Sat, 07 Feb 1998 00:25:33 +0900" gives "19980207002533").
// The text is scanned field by field and the scan stops at the first mismatch;
// fields not reached are empty. A year shorter than four characters is completed
// in front from `currentYear`; an unknown month name gives "+++".
std::string MakeDateKey(std::string_view dateText, int currentYear);

// As above, with the current local year.
std::string MakeDateKey(std::string_view dateText);

}  // namespace kovax::mailbox
