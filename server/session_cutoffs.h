#pragma once
// Logouts: `logouts` in the configuration directory, one "name:milliseconds"
// per user, beside passwd (whose format stays as it was). A session of that
// user issued at or before that moment is over, whichever kovaxd process made
// it and whichever checks it: every process looks at the file's identity on
// each check and reads it again when it changed.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "server/credential_file.h"

namespace kovax::server {

inline constexpr std::string_view kLogoutsFileName = "logouts";

class SessionCutoffs {
public:
    explicit SessionCutoffs(std::string path);

    // The moment (milliseconds since the epoch) up to which `user`'s sessions
    // are ended; 0 when none were.
    int64_t Cutoff(std::string_view user);

    // Ends every session of `user` issued up to `ms`: the file rewritten under
    // a lock on its directory, to a temporary file (mode 0600, the old file's
    // owner when root writes) renamed into place. False when it cannot be written.
    static bool EndSessions(const std::string& path, std::string_view user, int64_t ms);

private:
    const std::string path_;
    std::mutex mutex_;
    std::map<std::string, int64_t, std::less<>> cutoffs_;
    FileIdentity identity_;
};

// Milliseconds since the epoch, now.
int64_t NowMs();

}  // namespace kovax::server
