// kovaxctl: creates and keeps a Kovax installation: its configuration, the data
// tree, the page templates, the users and their account files.
//
// Usage: kovaxctl [--config DIR] [--templates DIR] COMMAND [ARGUMENTS] (kovaxctl --help)
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/config.h"
#include "tools/kovaxctl/commands.h"

namespace {

using kovax::ctl::Arguments;

// One option a command accepts, named without its leading dashes; takesValue decides whether main
// stores it in Arguments::values (from "--name=value" or the next word) or in Arguments::flags.
struct Option {
    const char* name;
    bool takesValue;
};

// One entry of the command table: the name matched against the first plain word, the function main
// calls with the parsed Arguments, and the texts shown by usage errors and --help. Further forms
// in usage start with "\n       kovaxctl", which PrintUsage relies on.
struct Command {
    const char* name;
    int (*run)(const Arguments&);
    // main refuses any other count with status 2 before run is called, so a command can index its
    // operands without checking their number.
    size_t operands;  // exactly this many
    std::vector<Option> options;
    const char* usage;
    const char* help;
};

// Built on first call and kept for the life of the process; main keeps pointers into it, which
// stay valid because the const vector never changes. Its order is the order of the help listing.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"init", kovax::ctl::Init, 0,
         {{"data", true}, {"html", true}, {"owner", true}, {"listen", true}, {"smtp-server", true},
          {"smtp-port", true}, {"sender", true}, {"fetch-allow", true}, {"force-templates", false}},
         "init [--data DIR] [--html DIR] [--owner USER] [--listen ADDR:PORT] [--smtp-server HOST]\n"
         "                [--smtp-port N] [--sender PROGRAM] [--fetch-allow ENTRIES] [--force-templates]",
         "Creates the configuration directory (KOVAX.INI, passwd, session.key), the data\n"
         "tree (PATH, default /srv/kovax) and the page tree (HTMLPATH, default PATH/www),\n"
         "and installs the shared page templates. The installation belongs to --owner (the\n"
         "user kovaxd runs as; default kovax when that user exists and root runs this,\n"
         "else whoever runs it). Run again, it creates what is missing and brings the\n"
         "templates up to date, keeping KOVAX.INI and every template changed here\n"
         "(--force-templates replaces those too).\n"
         "KOVAX.INI gets [SERVER] LISTEN (default 127.0.0.1:8080), [SMTP] SERVER and PORT\n"
         "(default 127.0.0.1, 25), [SENDER] PATH (default corvash beside kovaxctl) and\n"
         "[FETCH] ALLOW from --fetch-allow: the POP3 servers users may name beyond public\n"
         "addresses at ports 110 and 995 (for example 127.0.0.1 for a server on loopback).\n"},
        {"useradd", kovax::ctl::UserAdd, 1,
         {{"password-stdin", false}, {"email", true}, {"quota", true}, {"force-templates", false}},
         "useradd NAME [--password-stdin] [--email ADDRESS] [--quota MB] [--force-templates]",
         "Adds the web mail user NAME: the login (password typed twice, or one line of\n"
         "standard input with --password-stdin), the user's directories (in, out,\n"
         "addressbook), the account file (quota default 100 MB) and the user's templates.\n"
         "Names: 1 to 64 ASCII letters, digits, \".\", \"_\", \"-\" or \"@\".\n"},
        {"passwd", kovax::ctl::Passwd, 1, {{"password-stdin", false}},
         "passwd NAME [--password-stdin]",
         "Sets a new login password for NAME; the user's open sessions end.\n"},
        {"logout", kovax::ctl::Logout, 1, {},
         "logout NAME",
         "Ends every open session of NAME, in every kovaxd on this installation, at\n"
         "once; NAME logs in again to go on. The password stays.\n"},
        {"userdel", kovax::ctl::UserDel, 1, {{"purge", false}},
         "userdel NAME --purge",
         "Removes NAME's login and all their data: mail, address book, pages. Refuses\n"
         "without --purge.\n"},
        {"list", kovax::ctl::List, 0, {},
         "list",
         "Lists the users with their address, quota, space used and POP3 accounts in use.\n"},
        {"account", kovax::ctl::Account, 2,
         {{"server", true}, {"user", true}, {"password-stdin", false}, {"delete", false}, {"keep", false},
          {"clear", false}},
         "account NAME N [--server HOST] [--user POP3USER] [--password-stdin] [--delete|--keep]\n"
         "       kovaxctl account NAME N --clear\n"
         "       kovaxctl account NAME N",
         "Sets POP3 account N (1-20) of NAME: the server, the POP3 user name, the password\n"
         "(one line of standard input) and whether fetched mail is deleted on the server\n"
         "(--delete) or kept there (--keep, the default). Options left out keep their\n"
         "values; a new account needs server, user and password. --clear empties the\n"
         "account; without options the account is shown (never its password). Accounts are\n"
         "fetched from 1 up to the first incomplete one.\n"},
        {"smtp", kovax::ctl::Smtp, 1, {{"user", true}, {"password-stdin", false}, {"clear", false}},
         "smtp NAME --user SMTPUSER [--password-stdin]\n"
         "       kovaxctl smtp NAME [--password-stdin | --clear]",
         "Sets NAME's login for the outgoing mail server (used when KOVAX.INI sets\n"
         "[SMTP] AUTH): the user name and the password (typed twice, or one line of\n"
         "standard input with --password-stdin). Without --user the stored user name\n"
         "stays. --clear removes the login; without options it is shown (never the\n"
         "password).\n"},
        {"email", kovax::ctl::Email, 2, {},
         "email NAME ADDRESS",
         "Sets NAME's own e-mail address, the sender of their mail (at most 49 characters).\n"},
        {"quota", kovax::ctl::Quota, 2, {},
         "quota NAME MB",
         "Sets NAME's quota in megabytes of 1,000,000 bytes: beyond it no mail is fetched.\n"},
        {"identity", kovax::ctl::Identities, 1, {{"allow", true}, {"revoke", true}},
         "identity NAME --allow ADDRESS\n"
         "       kovaxctl identity NAME --revoke ADDRESS\n"
         "       kovaxctl identity NAME",
         "Gives NAME a further address to send mail from (--allow), or takes one back\n"
         "(--revoke) together with NAME's identities that use it. Where [SENDER]\n"
         "USER_MAY_SET_ADDRESS is not yes, these and NAME's own address are the only ones\n"
         "NAME may send from; NAME makes identities of them (display name, signature) on\n"
         "the settings page. Without options, NAME's sender policy, given addresses and\n"
         "identities are shown.\n"},
        {"reindex", kovax::ctl::Reindex, 1, {},
         "reindex NAME",
         "Rebuilds NAME's message index (.mailindex.db in the user's directory) from the\n"
         "stored messages of every box, keeping the seen, answered, forwarded and flagged\n"
         "marks of the messages still there. Waits for the user's lock, so no fetch or\n"
         "filing runs meanwhile; listings go on and may show a box partly indexed until it\n"
         "is done.\n"},
        {"search", kovax::ctl::Search, 2, {{"page", true}, {"all", false}, {"time-limit", true}},
         "search NAME QUERY [--page N | --all] [--time-limit MS]",
         "Searches every box of NAME as the search page does and prints one line per\n"
         "message, newest first: box, file, date (the sender's time), subject, separated\n"
         "by tabs; the count goes to standard error. QUERY: words and \"quoted phrases\"\n"
         "(all must match), from:, to: (To and Cc), subject:, box:NAME, after:YYYY-MM-DD,\n"
         "before:YYYY-MM-DD (days in Japan), has:attachment. Shows 50 hits (--page N for\n"
         "more), or every hit with --all; a query stops after --time-limit (default 2000 ms).\n"},
        {"check", kovax::ctl::Check, 0, {},
         "check",
         "Checks the configuration, the trees, their owners and modes, the users'\n"
         "directories and account files, and that every template is in place. Prints one\n"
         "line per problem and exits with 1 when there is any.\n"},
    };
    return commands;
}

// Appended both to the full listing and to each command's own --help text.
constexpr const char* kGlobalHelp =
    "Global options (before or after the command):\n"
    "  --config DIR      the configuration directory (default $KOVAX_CONFIG_DIR, else /etc/kovax)\n"
    "  --templates DIR   the page templates with their MANIFEST (default the installed ones)\n"
    "  --help            this text, or the command's\n"
    "Exit status: 0 done, 1 failed (or check found problems), 2 wrong usage.\n";

// Prints every command's usage in table order, each form prefixed with "  kovaxctl".
void PrintUsage(FILE* out) {
    std::fprintf(out, "usage: kovaxctl [--config DIR] [--templates DIR] COMMAND ...\n\nCommands:\n");
    for (const Command& command : Commands()) {
        std::string usage = command.usage;
        // The further forms of a command line up with the first.
        for (size_t at; (at = usage.find("\n       kovaxctl")) != std::string::npos;) usage.replace(at, 8, "\n  ");
        // For example "...\n       kovaxctl account NAME N --clear" becomes "...\n  kovaxctl
        // account NAME N --clear": the newline and seven spaces (8 characters) turn into a newline
        // and two spaces, matching the "  kovaxctl" printed before the first form, and the loop
        // ends because the result no longer matches.
        std::fprintf(out, "  kovaxctl %s\n", usage.c_str());
    }
    std::fprintf(out, "\n%s\"kovaxctl COMMAND --help\" tells more.\n", kGlobalHelp);
}

// Reports a wrong command line on standard error, with the command's own usage once the command is
// known, else the general one, and gives the status main returns as it is.
int UsageError(const Command* command, const std::string& message) {
    std::fprintf(stderr, "kovaxctl: %s\n", message.c_str());
    if (command) {
        std::fprintf(stderr, "usage: kovaxctl %s\n", command->usage);
    } else {
        std::fprintf(stderr, "usage: kovaxctl [--config DIR] [--templates DIR] COMMAND ... (kovaxctl --help)\n");
    }
    return kovax::ctl::kExitUsage;
}

}  // namespace

// Reads the words in one pass: the first word not starting with "--" names the command, later ones
// are operands, and "--" options are matched either as the global --config, --templates and --help
// or against the command's options. Only after every word is read do --help, a missing command or
// a wrong operand count decide the outcome.
int main(int argc, char** argv) {
    // Everything written belongs to the service user alone.
    ::umask(077);
    Arguments args;
    // The default directory, replaced when --config is given anywhere on the line.
    args.configDir = kovax::ConfigDirectory();
    const Command* command = nullptr;
    bool help = false;
    // argv[0], the program name, is left out.
    std::vector<std::string> words(argv + 1, argv + argc);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "--" and single-dash words such as "-x" are ordinary words here: they become the
        // command name or an operand.
        if (!word.starts_with("--") || word == "--") {
            if (!command) {
                for (const Command& c : Commands()) {
                    if (word == c.name) command = &c;
                }
                // Stops at the first word naming no command while none is set, so nothing after it
                // is looked at, not even --help.
                if (!command) return UsageError(nullptr, "unknown command \"" + word + "\"");
            } else {
                args.operands.push_back(word);
            }
            continue;
        }
        std::string name = word.substr(2);
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits, so "--sender=/bin/a=b" gives name "sender" and value
        // "/bin/a=b".
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
            hasValue = true;
        }
        // Accepted anywhere, and as --help=x with its value ignored; parsing goes on, so a later
        // unknown option still ends in a usage error.
        if (name == "help") {
            help = true;
            continue;
        }
        // The value comes from after '=' or else from the next word, which is consumed even when
        // it starts with "--": "--email --quota" sets email to "--quota". Fails only when the
        // option is the last word.
        const auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= words.size()) return false;
            value = words[++i];
            return true;
        };
        // Checked before the command's options, so these two work before or after the command
        // name; an empty directory is refused, unlike an empty value of a command option such as
        // "--email=".
        if (name == "config" || name == "templates") {
            if (!takeValue() || value.empty()) return UsageError(command, "--" + name + " needs a directory");
            (name == "config" ? args.configDir : args.templatesDir) = value;
            continue;
        }
        // Command options are known only once the command is, so one given before the command name
        // is reported as unknown.
        const Option* option = nullptr;
        if (command) {
            for (const Option& o : command->options) {
                if (name == o.name) option = &o;
            }
        }
        if (!option) {
            return UsageError(command, "unknown option --" + name + (command ? std::string(" for ") + command->name : ""));
        }
        if (option->takesValue) {
            if (!takeValue()) return UsageError(command, "--" + name + " needs a value");
            // A repeated option keeps its last value.
            args.values[name] = value;
        } else {
            // "--force-templates=yes" is refused rather than read as true.
            if (hasValue) return UsageError(command, "--" + name + " takes no value");
            args.flags[name] = true;
        }
    }
    // Help comes before the operand count, so "kovaxctl useradd --help" prints useradd's text
    // without needing NAME.
    if (help) {
        if (command) {
            std::printf("usage: kovaxctl %s\n\n%s\n%s", command->usage, command->help, kGlobalHelp);
        } else {
            PrintUsage(stdout);
        }
        return kovax::ctl::kExitOk;
    }
    // No command and no --help: the whole listing goes to standard error with status 2.
    if (!command) {
        PrintUsage(stderr);
        return kovax::ctl::kExitUsage;
    }
    // For example "kovaxctl quota alice" gives "quota takes 2 arguments, 1 given".
    if (args.operands.size() != command->operands) {
        return UsageError(command, std::string(command->name) + " takes " + std::to_string(command->operands) +
                                       " argument" + (command->operands == 1 ? "" : "s") + ", " +
                                       std::to_string(args.operands.size()) + " given");
    }
    // The command's own return value becomes the exit status: 0 done, 1 failed, or check's 1 for
    // problems found.
    return command->run(args);
}
