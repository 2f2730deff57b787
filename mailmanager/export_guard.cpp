#include "mailmanager/export_guard.h"

#include "mailmanager/tessivar.h"

namespace kovax::tessivar {

namespace {
thread_local std::string lastError;
}

void SetLastError(std::string text) { lastError = std::move(text); }

}  // namespace kovax::tessivar

extern "C" const char* Tessivar_LastError(void) { return kovax::tessivar::lastError.c_str(); }
