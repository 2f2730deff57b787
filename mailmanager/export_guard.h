#pragma once
// Internal to Tessivar: how an export turns a failure into the calling thread's
// last-error text instead of letting an exception out.
#include <exception>
#include <string>

namespace kovax::tessivar {

void SetLastError(std::string text);

// An export's string argument; a null pointer reads as "".
inline std::string ArgumentText(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Runs `body`; true when it finished. Any exception becomes the last error.
template <class Body>
bool GuardExport(Body&& body) noexcept {
    SetLastError({});
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        try {
            SetLastError(e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            SetLastError("unexpected failure");
        } catch (...) {
        }
    }
    return false;
}

}  // namespace kovax::tessivar
