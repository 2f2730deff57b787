#pragma once
// What a server offers in its reply to EHLO (RFC 5321 4.1.1.1): the first line
// greets, each further line names an extension and its parameters.
#include <cstdint>
#include <string>
#include <vector>

namespace kovax::sender {

struct EhloCapabilities {
    bool startTls = false;   // RFC 3207
    bool authPlain = false;  // RFC 4954, mechanism PLAIN
    bool authLogin = false;  // mechanism LOGIN
    bool size = false;       // RFC 1870
    uint64_t sizeLimit = 0;  // 0: SIZE without a limit, or none announced
};

// Reads the lines of an EHLO reply (code and separator removed). Keywords and
// mechanisms compare without regard to case; lines it does not know are skipped.
EhloCapabilities ParseEhloCapabilities(const std::vector<std::string>& lines);

}  // namespace kovax::sender
