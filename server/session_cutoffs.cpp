/*
 * Keeps each user's logout moment from a file of "name:ms" lines. Cutoff answers from a parsed
 * copy guarded by a mutex and parses the file again only when its identity changes. The static
 * EndSessions reads, merges and rewrites the file under an exclusive flock on its directory.
 */
#include "server/session_cutoffs.h"

#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_descriptor.h"
#include "server/credential_file.h"

namespace kovax::server {

namespace {

using Cutoffs = std::map<std::string, int64_t, std::less<>>;

Cutoffs Parse(const std::string& text) {
    Cutoffs cutoffs;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The number follows the last colon and the name is everything before it. Lines with an
        // empty name, or a number that is not the whole remainder, are skipped.
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos || colon == 0) continue;
        int64_t ms = 0;
        const char* begin = line.data() + colon + 1;
        const char* end = line.data() + line.size();
        const auto [at, ec] = std::from_chars(begin, end, ms);
        if (ec != std::errc() || at != end) continue;
        // A new entry starts at 0 and duplicates keep the largest value, so "a:5" then "a:3" gives
        // 5, and "a:-3" gives 0.
        int64_t& slot = cutoffs[line.substr(0, colon)];
        slot = std::max(slot, ms);
    }
    return cutoffs;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SessionCutoffs::SessionCutoffs(std::string path) : path_(std::move(path)) {}

int64_t SessionCutoffs::Cutoff(std::string_view user) {
    std::lock_guard lock(mutex_);
    const FileIdentity identity = FileIdentity::Of(path_);
    if (!(identity == identity_)) {
        identity_ = identity;
        // With a negative size the cached map is emptied rather than read, so every user's cutoff
        // is 0.
        cutoffs_ = identity.size >= 0 ? Parse(ReadCredentialFile(path_)) : Cutoffs{};
    }
    const auto it = cutoffs_.find(user);
    return it == cutoffs_.end() ? 0 : it->second;
}

bool SessionCutoffs::EndSessions(const std::string& path, std::string_view user, int64_t ms) {
    // A colon or a line break in the name would corrupt the one-line-per-user format, so such
    // names are refused.
    if (user.empty() || user.find_first_of(":\n\r") != std::string_view::npos) return false;
    // Two writers at once would each drop the other's line.
    const FileDescriptor dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid() || ::flock(dir.Get(), LOCK_EX) != 0) return false;
    Cutoffs cutoffs = Parse(ReadCredentialFile(path));
    int64_t& slot = cutoffs[std::string(user)];
    // Taking the maximum means an earlier `ms` never lowers a cutoff already written by a later
    // logout.
    slot = std::max(slot, ms);
    std::string text;
    for (const auto& [name, at] : cutoffs) text += name + ":" + std::to_string(at) + "\n";
    return ReplaceCredentialFile(path, text);
}

}  // namespace kovax::server
