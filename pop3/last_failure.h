#pragma once
// The failure record of this thread's Fennick call: the exports return only
// counts and codes; this says what went wrong (the first failure of the call).
// It never holds a password nor any text a server sent.
#include <string>
#include <string_view>

#include "platform/failure_record.h"

namespace kovax::pop3 {

FailureRecord& CallFailure();

inline void NoteFailure(std::string_view text) { CallFailure().Note(text); }
inline const std::string& LastFailure() { return CallFailure().Text(); }

}  // namespace kovax::pop3
