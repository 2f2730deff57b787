#pragma once
// Test support: runs a piece of a test in a forked child, for what must not touch
// the test process itself (namespaces, personality), and returns the text the
// child reported.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/file_descriptor.h"

namespace kovax::gantrel::testing {

// `body`'s text; "" when the child could not be started or reported nothing.
inline std::string RunInChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    FileDescriptor in(fds[0]), out(fds[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        in.Reset();
        const std::string report = body();
        WriteFull(out.Get(), report.data(), report.size());
        ::_exit(0);
    }
    out.Reset();
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ReadFull(in.Get(), buffer, sizeof buffer)) > 0;)
        report.append(buffer, std::size_t(n));
    if (child > 0) ::waitpid(child, nullptr, 0);
    return report;
}

}  // namespace kovax::gantrel::testing
