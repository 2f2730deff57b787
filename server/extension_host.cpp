/*
 * Loads each shared object from a fixed URL-to-file table, checks its two entry points, logs its
 * description and version, and records its handler under its URL. Load fills loaded_, and Find
 * looks up only the URLs whose file loaded.
 */
#include "server/extension_host.h"

#include <dlfcn.h>

#include "common/user_tree.h"

namespace kovax::server {

const std::map<std::string, std::string, std::less<>>& ExtensionSet::Urls() {
    // Built once on the first call. std::less<> lets a string_view be looked up without building a
    // string.
    static const std::map<std::string, std::string, std::less<>> urls = {
        {"/x/receive", "harrowin.so"},
        {"/x/user", "quillet.so"},
        {"/x/book", "brindle.so"},
        {"/x/send", "send.so"},
    };
    return urls;
}

void ExtensionSet::Load(const std::string& directory, void (*log)(const std::string&)) {
    for (const auto& [url, file] : Urls()) {
        const std::string path = JoinPath(directory, file);
        // Loaded for the life of the process: requests may run in it at any time.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            log("extension " + url + " not loaded: " + (why ? why : path));
            continue;
        }
        auto version = reinterpret_cast<KovaxGetExtensionVersionFn>(::dlsym(handle, "GetExtensionVersion"));
        auto proc = reinterpret_cast<KovaxHttpExtensionProcFn>(::dlsym(handle, "HttpExtensionProc"));
        KovaxExtensionVersion info{};
        // A version function that returns 0 counts as a refusal, like a missing symbol.
        if (version == nullptr || proc == nullptr || version(&info) == 0) {
            log("extension " + url + " not loaded: " + path + " lacks the entry points or refused to start");
            continue;
        }
        // Cuts off a description that fills the whole array without a terminating NUL.
        info.description[sizeof info.description - 1] = '\0';
        // The major number is in the high 16 bits and the minor in the low: 0x00020003 logs "2.3".
        log("extension " + url + ": " + path + " (" + info.description + " " +
            std::to_string(info.version >> 16) + "." + std::to_string(info.version & 0xFFFF) + ")");
        // The dlopen handle is not kept and never closed, so the library stays mapped.
        loaded_[url] = Extension{file, proc};
    }
}

const Extension* ExtensionSet::Find(std::string_view url) const {
    const auto it = loaded_.find(url);
    return it == loaded_.end() ? nullptr : &it->second;
}

}  // namespace kovax::server
