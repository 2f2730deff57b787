#include "pop3/last_failure.h"

namespace kovax::pop3 {

namespace {
thread_local std::string lastFailure;
}

void SetLastFailure(std::string text) { lastFailure = std::move(text); }
void ClearLastFailure() { lastFailure.clear(); }
const std::string& LastFailure() { return lastFailure; }

}  // namespace kovax::pop3
