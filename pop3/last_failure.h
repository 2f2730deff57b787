#pragma once
// The text of the last failure of a library call on this thread. The exports
// return only counts and codes; this says what went wrong. It never holds a
// password nor any text a server sent.
#include <string>

namespace kovax::pop3 {

void SetLastFailure(std::string text);
void ClearLastFailure();
const std::string& LastFailure();

}  // namespace kovax::pop3
