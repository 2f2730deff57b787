/*
 * Keeps one failure record per thread, created on its first use.
 */
#include "pop3/last_failure.h"

namespace kovax::pop3 {

FailureRecord& CallFailure() {
    thread_local FailureRecord record;
    return record;
}

}  // namespace kovax::pop3
