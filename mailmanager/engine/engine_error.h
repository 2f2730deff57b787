#pragma once
// The message engine's own failure: a file it needs cannot be opened or read.
// Raised inside the engine; the library's exports catch it.
#include <stdexcept>
#include <string>

namespace kovax::engine {

class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws an EngineError naming `path` and the system's reason (errno).
[[noreturn]] void ThrowFileError(const char* what, const std::string& path);

}  // namespace kovax::engine
