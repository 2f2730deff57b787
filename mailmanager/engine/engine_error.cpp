#include "mailmanager/engine/engine_error.h"

#include <cerrno>
#include <cstring>

namespace kovax::engine {

void ThrowFileError(const char* what, const std::string& path) {
    const int error = errno;
    throw EngineError(std::string(what) + " " + path + ": " + std::strerror(error));
}

}  // namespace kovax::engine
