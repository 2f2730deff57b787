/*
 * Gives each thread its own failure record, whose text Tessivar_LastError hands back to that
 * thread's caller.
 */
#include "mailmanager/export_guard.h"

#include "mailmanager/tessivar.h"

namespace kovax::tessivar {

FailureRecord& CallFailure() {
    thread_local FailureRecord record;
    return record;
}

}  // namespace kovax::tessivar

extern "C" const char* Tessivar_LastError(void) { return kovax::tessivar::CallFailure().Text().c_str(); }
