/*
 * Turns failures to open or read a message file into an EngineError carrying the path and the
 * system's reason, for the engine's LineReader users.
 */
#include "mailmanager/engine/engine_error.h"

#include <cerrno>
#include <cstring>

#include "mailmanager/engine/path_name.h"
#include "platform/line_reader.h"

namespace kovax::engine {

void ThrowFileError(const char* what, const std::string& path) {
    // errno is saved first, because building the message string could change it before strerror
    // reads it.
    const int error = errno;
    throw EngineError(std::string(what) + " " + path + ": " + std::strerror(error));
}

void OpenMessageFile(LineReader& reader, const std::string& path, int dirFd) {
    // With a directory descriptor, only the file-name part of the path is opened there; the full
    // path still names the file in the error.
    const bool opened = dirFd >= 0 ? reader.OpenAt(dirFd, PathName(path).FileNamePart()) : reader.Open(path);
    if (!opened) ThrowFileError("cannot open message file", path);
}

void ThrowIfReadFailed(const LineReader& reader, const std::string& path) {
    if (reader.Failed()) ThrowFileError("cannot read message file", path);
}

}  // namespace kovax::engine
