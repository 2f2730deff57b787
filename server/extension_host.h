#pragma once
// The web extensions: each .so is loaded once at start and answers one URL.
#include <map>
#include <string>
#include <string_view>

#include "bridge/extension_abi.h"

namespace kovax::server {

struct Extension {
    std::string file;  // e.g. "harrowin.so"
    KovaxHttpExtensionProcFn proc = nullptr;
};

class ExtensionSet {
public:
    // The URL of each extension and its file.
    static const std::map<std::string, std::string, std::less<>>& Urls();

    // Loads every extension found in `directory`; one that is missing or
    // refuses to start is reported through `log` and its URL stays empty.
    void Load(const std::string& directory, void (*log)(const std::string&));

    // The extension at `url` ("/x/user"), or nullptr.
    const Extension* Find(std::string_view url) const;

private:
    std::map<std::string, Extension, std::less<>> loaded_;
};

}  // namespace kovax::server
