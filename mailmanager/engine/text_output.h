#pragma once
// Text files the library writes whole: pages, text renderings, list files.
#include <string>
#include <string_view>

namespace kovax::engine {

// Writes `text` to `path` with CR LF line ends, replacing the file only once
// it is complete. Throws EngineError when it cannot be created or written.
void WriteTextOutput(const std::string& path, std::string_view text);

}  // namespace kovax::engine
