#pragma once
// Starting the sending program on a send form and waiting for it, bounded.
#include <chrono>
#include <string>

namespace kovax::send {

struct ProgramOutcome {
    bool started = false;
    bool timedOut = false;
    bool delivered = false;  // the program said "DELIVERED": the server took the mail
    int status = -1;         // exit status; -1 when it did not exit by itself
    std::string reason;      // its standard error, first line, without the line end
};

// Runs `program` with `formPath` as its one argument, standard input on
// /dev/null, $TMPDIR set to `tempDirectory` and KOVAX_RUN_LIMIT to `limit` (so
// it ends its waits in time), and waits at most `limit`; a run that takes
// longer is killed. Standard output and standard error are read up to a few
// kilobytes each.
ProgramOutcome RunSender(const std::string& program, const std::string& formPath, const std::string& tempDirectory,
                         std::chrono::milliseconds limit);

}  // namespace kovax::send
