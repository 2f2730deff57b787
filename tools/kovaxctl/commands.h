#pragma once
// The commands of kovaxctl. Each returns the exit status: 0 done, 1 failed (the
// reason on standard error), and check 1 when it found a problem.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovax::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The command line after the command's name: its operands and options.
struct Arguments {
    std::string configDir;     // --config, $KOVAX_CONFIG_DIR, /etc/kovax
    std::string templatesDir;  // --templates, or the installed ones
    std::vector<std::string> operands;
    std::map<std::string, std::string> values;  // options with a value
    std::map<std::string, bool> flags;          // options without one

    bool Flag(const std::string& name) const { return flags.contains(name); }
    std::optional<std::string> Value(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

int Init(const Arguments& args);
int UserAdd(const Arguments& args);
int Passwd(const Arguments& args);
int Logout(const Arguments& args);
int UserDel(const Arguments& args);
int List(const Arguments& args);
int Account(const Arguments& args);
int Email(const Arguments& args);
int Quota(const Arguments& args);
int Identities(const Arguments& args);
int Smtp(const Arguments& args);
int Check(const Arguments& args);
int Reindex(const Arguments& args);
int Search(const Arguments& args);

// The first templates directory of: `--templates`, ../share/kovax/templates
// beside the program, the source tree's templates/ (a build that is not
// installed).
std::string DefaultTemplatesDir();

}  // namespace kovax::ctl
