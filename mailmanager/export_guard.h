#pragma once
// Internal to Tessivar: how an export turns a failure into the calling thread's
// last-error text instead of letting an exception out.
#include <string>

#include "platform/failure_record.h"

namespace kovax::tessivar {

// The failure record of this thread's Tessivar call (Tessivar_LastError reads it).
FailureRecord& CallFailure();

// An export's string argument; a null pointer reads as "".
inline std::string ArgumentText(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Runs `body` as an export; true when it finished. Any exception becomes the
// call's failure.
template <class Body>
bool GuardExport(Body&& body) noexcept {
    return RunRecorded(CallFailure(), {}, body);
}

}  // namespace kovax::tessivar
