// The web host's two parsers of hostile text: the session cookie verifier and
// the resolution of a URL path to a file beneath a root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/session_cookie.h"
#include "server/url_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kovax::server;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const std::string key(kSessionKeyBytes, 'k');

    // Nothing made up verifies; what was made verifies and names its user.
    if (const auto claim = ParseSessionValue(input)) {
        if (VerifySessionValue(input, *claim, "$y$hash", key, 0) &&
            MakeSessionValue(claim->user, claim->expiry, "$y$hash", key) != input) {
            std::abort();
        }
    }
    if (!input.empty() && input.size() <= 256) {
        const std::string made = MakeSessionValue(input, 2000000000, "$y$hash", key);
        const auto claim = ParseSessionValue(made);
        if (!claim || claim->user != input || !VerifySessionValue(made, *claim, "$y$hash", key, 0)) std::abort();
    }

    // A resolved path is relative, and each component a plain name.
    if (const auto relative = ResolveUrlPath(input)) {
        size_t start = 0;
        while (!relative->empty() && start <= relative->size()) {
            const size_t slash = relative->find('/', start);
            const std::string part = relative->substr(start, slash - start);
            if (part.empty() || part[0] == '.' || part.find('\0') != std::string::npos ||
                part.find('\\') != std::string::npos) {
                std::abort();
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    return 0;
}
