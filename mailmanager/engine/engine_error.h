#pragma once
// The message engine's own failure: a file it needs cannot be opened or read.
// Raised inside the engine; the library's exports catch it.
#include <stdexcept>
#include <string>

namespace kovax {
class LineReader;
}

namespace kovax::engine {

class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws an EngineError naming `path` and the system's reason (errno).
[[noreturn]] void ThrowFileError(const char* what, const std::string& path);

// Opens the message file `path` in `reader`, or throws the EngineError. With
// `dirFd` (the open directory of `path`) the file is opened by its name there.
void OpenMessageFile(LineReader& reader, const std::string& path, int dirFd = -1);
// Throws the EngineError when a read from the message file `path` failed.
void ThrowIfReadFailed(const LineReader& reader, const std::string& path);

}  // namespace kovax::engine
