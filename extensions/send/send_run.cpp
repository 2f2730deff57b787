/*
 * Runs the sending program through posix_spawn with a modified environment and reads its standard
 * output and error through two close-on-exec pipes with poll, until both close or a deadline
 * passes. It then reaps the child, polling until the same deadline and killing it once that
 * passes. The outcome records whether it started, whether it timed out, its exit status, its first
 * error line and whether its output said DELIVERED. One deadline bounds both the reading and the
 * waiting.
 */
#include "extensions/send/send_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_descriptor.h"

// The process environment, passed on with the two settings this run sets removed and replaced.
extern char** environ;

namespace kovax::send {
namespace {

// A per-stream cap: appending stops once a text reaches it, yet reading goes on so the child never
// stalls on a full pipe. One read can take a text past it by up to 511 bytes.
constexpr size_t kMaxReason = 4096;

}  // namespace

ProgramOutcome RunSender(const std::string& program, const std::string& formPath, const std::string& tempDirectory,
                         std::chrono::milliseconds limit) {
    ProgramOutcome outcome;
    // The program's temporary files go where the caller can remove them even
    // when the program is killed.
    const std::string tempSetting = "TMPDIR=" + tempDirectory;
    // The limit rounded down to whole seconds, at least 1: 1500 ms gives "1", and 300 ms also
    // gives "1".
    const std::string limitSetting =
        "KOVAX_RUN_LIMIT=" +
        std::to_string(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    std::vector<char*> environment;
    // The pointers are borrowed from environ and from the two local strings, which must outlive
    // the spawn.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "KOVAX_RUN_LIMIT=", 16) != 0)
            environment.push_back(*e);
    environment.push_back(const_cast<char*>(tempSetting.c_str()));
    environment.push_back(const_cast<char*>(limitSetting.c_str()));
    environment.push_back(nullptr);
    int pipeFds[2];
    int outFds[2];
    // Close-on-exec keeps the parent's copies out of the child; the dup2 actions still give the
    // child descriptors 1 and 2, because dup2 clears that flag on the new descriptor.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.reason = std::string("no pipe: ") + std::strerror(errno);
        return outcome;
    }
    FileDescriptor readEnd(pipeFds[0]);
    FileDescriptor writeEnd(pipeFds[1]);
    if (::pipe2(outFds, O_CLOEXEC) != 0) {
        outcome.reason = std::string("no pipe: ") + std::strerror(errno);
        return outcome;
    }
    FileDescriptor outRead(outFds[0]);
    FileDescriptor outWrite(outFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 2);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(formPath.c_str()), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or reads would never see end-of-file while the parent
    // itself still holds a writer.
    writeEnd.Reset();
    outWrite.Reset();
    // posix_spawn reports failure in its return value, not in errno.
    if (error != 0) {
        outcome.reason = "the sending program " + program + " cannot be started: " + std::strerror(error);
        return outcome;
    }
    outcome.started = true;

    std::string errorText;
    std::string outputText;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes close when the program ends.
    bool errorOpen = true;
    bool outputOpen = true;
    while (errorOpen || outputOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A descriptor of -1 makes poll ignore that entry, so a stream that has ended is not
        // watched again.
        pollfd watch[2] = {{errorOpen ? readEnd.Get() : -1, POLLIN, 0}, {outputOpen ? outRead.Get() : -1, POLLIN, 0}};
        // Waits at most one second per round and never past the deadline.
        const int ready = ::poll(watch, 2, int(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (watch[i].fd < 0 || watch[i].revents == 0) continue;
            std::string& text = i == 0 ? errorText : outputText;
            char buffer[512];
            const ssize_t got = ::read(watch[i].fd, buffer, sizeof buffer);
            // A hang-up also sets revents; the read then returns 0 and the stream counts as
            // closed.
            if (got > 0 && text.size() < kMaxReason) text.append(buffer, size_t(got));
            else if (got == 0 || (got < 0 && errno != EINTR)) (i == 0 ? errorOpen : outputOpen) = false;
        }
    }
    int status = 0;
    // The pipe closes when the program ends; a program still running at the limit is stopped.
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
        ended = ::waitpid(pid, &status, WNOHANG);
    }
    // Still running at the deadline: killed and reaped, with status left at -1.
    if (ended == 0) {
        outcome.timedOut = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (ended == pid && WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    // Without a line end the whole captured error text is the reason.
    outcome.reason = errorText.substr(0, errorText.find('\n'));
    // Needs the word followed by a line end; a late mention cut off by the cap is not seen.
    outcome.delivered = outputText.find("DELIVERED\n") != std::string::npos;
    return outcome;
}

}  // namespace kovax::send
