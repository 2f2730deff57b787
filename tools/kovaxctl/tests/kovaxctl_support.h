#pragma once
// Test support: runs kovaxctl as a program, without a terminal, with the
// standard input given, and returns what it said.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scoped_temp_dir.h"

extern char** environ;

namespace kovax::ctl::testing {

struct CtlRun {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

class Kovaxctl {
public:
    // Each run's files live in `scratch`.
    explicit Kovaxctl(std::string scratch) : scratch_(std::move(scratch)) {
        std::filesystem::create_directories(scratch_);
    }

    // Starts kovaxctl with `args`; Wait() collects it.
    pid_t Start(const std::vector<std::string>& args, const std::string& input = {}) {
        const std::string in = scratch_ + "/in";
        {
            std::ofstream(in, std::ios::binary) << input;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (scratch_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (scratch_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A session of its own: no terminal to ask a password at.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("KOVAX_CONFIG_DIR=")) env.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argvText = {KOVAXCTL_BINARY};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, KOVAXCTL_BINARY, &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return pid;
    }

    CtlRun Wait(pid_t pid) {
        CtlRun run;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
        run.out = kovax::testing::ReadWholeFile(scratch_ + "/out");
        run.err = kovax::testing::ReadWholeFile(scratch_ + "/err");
        return run;
    }

    CtlRun operator()(const std::vector<std::string>& args, const std::string& input = {}) {
        return Wait(Start(args, input));
    }

private:
    std::string scratch_;
};

inline std::string Fixtures() { return KOVAX_FIXTURES; }

}  // namespace kovax::ctl::testing
