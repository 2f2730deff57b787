/*
 * Implements each Gantrel export on top of the script-variable helpers. Inputs come from GetVar
 * and results go through SetVar into the block's result variable. Every failure goes through Fail,
 * which writes a numbered message and returns 1. Service calls take a ServiceManager so the system
 * part can be replaced. Host calls use getaddrinfo and gethostname directly and share
 * StoreAddresses for the dotted list.
 */
#include "installer/gantrel_calls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "installer/script_variables.h"

namespace kovax::gantrel {
namespace {

// gethostname's buffer: a name longer than this fails the call.
constexpr std::size_t kHostNameSize = 256;

// The message is written before returning 1, so a failed call leaves its reason in the result
// variable whenever the block names one.
int32_t Fail(GantrelVariables* block, int message, std::optional<int> code = std::nullopt) {
    ReportMessage(block, message, code);
    return 1;
}

// Runs `operation` on SERVICENAME; failures become message 1 or 3.
template <typename Operation>
int32_t OnNamedService(GantrelVariables* block, Operation operation) {
    // An undefined SERVICENAME and an empty one look alike here, and both give message 1.
    const std::string name = GetVar(block, "SERVICENAME");
    if (name.empty()) return Fail(block, kNoServiceName);
    // Any nonzero code from the operation becomes message 3 with that code filled in for its "%d".
    if (const int code = operation(name)) return Fail(block, kSystemError, code);
    return 0;
}

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo's error code, or 0 with the IPv4 answers in `list`.
int Resolve(const std::string& host, int flags, AddrInfoList& list) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
    hints.ai_flags = flags;
    addrinfo* answers = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &answers);
    // The list owns whatever getaddrinfo left in answers, so it is released on every path out of
    // the callers.
    list.reset(answers);
    return rc;
}

std::string DottedList(const addrinfo* list) {
    std::string out;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        char dotted[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        // An address inet_ntop cannot format is skipped rather than failing the call.
        if (!::inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted)) continue;
        if (!out.empty()) out += ',';
        out += dotted;
    }
    return out;
}

// Stores the dotted addresses of `host` in the result variable.
int32_t StoreAddresses(GantrelVariables* block, const std::string& host) {
    AddrInfoList list;
    if (const int rc = Resolve(host, 0, list)) return Fail(block, kResolverError, rc);
    // SetVar's result is ignored, so a list that finds no room is dropped and the call still
    // returns 0.
    SetVar(block, ResultName(block), DottedList(list.get()));
    return 0;
}

// The local host name; errno when gethostname fails.
int LocalHostName(std::string& name) {
    // The buffer is one byte longer than what gethostname may write and is zero-filled, so the
    // text always ends in a NUL.
    char buffer[kHostNameSize + 1] = {};
    if (::gethostname(buffer, kHostNameSize) != 0) return errno;
    name = buffer;
    return 0;
}

}  // namespace

std::optional<std::string_view> ProcessorWord(std::string_view machine) {
    if (machine == "i386") return "I386";
    if (machine == "i486") return "I486";
    // Any other machine, such as x86_64, gets no word.
    if (machine == "i586" || machine == "i686") return "PENTIUM";
    return std::nullopt;
}

int32_t GetCpu(GantrelVariables* block, std::string_view machine) {
    // With no result variable there is nothing to store, and the call still succeeds.
    if (ResultName(block).empty()) return 0;
    // A machine without a word leaves the result variable untouched.
    if (const auto word = ProcessorWord(machine)) SetVar(block, ResultName(block), *word);
    return 0;
}

std::vector<std::string> DependencyList(std::string_view value) {
    std::vector<std::string> names;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view name = value.substr(0, comma);
        // The list ends at an empty name. "a,b,,c" gives a and b, ",a" gives nothing, and a
        // trailing comma in "a,b," simply ends the loop after b.
        if (name.empty()) break;
        names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        // This drops the name and its comma, so the next pass starts at the following name.
        value.remove_prefix(comma + 1);
    }
    return names;
}

int32_t CreateService(GantrelVariables* block, ServiceManager& manager) {
    ServiceDefinition definition;
    definition.name = GetVar(block, "SERVICENAME");
    // The three required variables are checked in this order, and only the first missing one is
    // reported.
    if (definition.name.empty()) return Fail(block, kNoServiceName);
    definition.displayName = GetVar(block, "SERVICEDESC");
    if (definition.displayName.empty()) return Fail(block, kNoServiceDesc);
    definition.programPath = GetVar(block, "SERVICEPATH");
    if (definition.programPath.empty()) return Fail(block, kNoServicePath);
    // Any nonempty value counts, including "0". Only an absent or empty variable means false.
    definition.sharedProcess = !GetVar(block, "SERVICETYPE").empty();
    definition.demandStart = !GetVar(block, "SERVICESTARTUP").empty();
    definition.dependencies = DependencyList(GetVar(block, "SERVICEDEP"));
    // A refusal from the manager, such as an existing service, comes back as a code and is
    // reported as message 3.
    if (const int code = manager.Create(definition)) return Fail(block, kSystemError, code);
    return 0;
}

int32_t DeleteService(GantrelVariables* block, ServiceManager& manager) {
    return OnNamedService(block, [&](const std::string& name) { return manager.Delete(name); });
}

int32_t StartService(GantrelVariables* block, ServiceManager& manager) {
    return OnNamedService(block, [&](const std::string& name) { return manager.Start(name); });
}

int32_t StopService(GantrelVariables* block, ServiceManager& manager) {
    return OnNamedService(block, [&](const std::string& name) { return manager.Stop(name); });
}

int32_t QueryService(GantrelVariables* block, ServiceManager& manager) {
    return OnNamedService(block, [&](const std::string& name) {
        // State stays Unknown if Query fails, but it is only stored on success.
        ServiceState state = ServiceState::Unknown;
        const int code = manager.Query(name, state);
        // The state word is stored only when the query worked. Otherwise OnNamedService writes
        // message 3 with the code.
        if (code == 0) SetVar(block, ResultName(block), StateWord(state));
        return code;
    });
}

int32_t GetHostByName(GantrelVariables* block) {
    const std::string host = GetVar(block, "HOSTNAME");
    if (host.empty()) return Fail(block, kNoHostName);
    return StoreAddresses(block, host);
}

int32_t GetLocalIpAddress(GantrelVariables* block) {
    std::string host;
    // A gethostname failure is reported under the resolver message, with errno as its code.
    if (const int code = LocalHostName(host)) return Fail(block, kResolverError, code);
    return StoreAddresses(block, host);
}

int32_t GetLocalHostName(GantrelVariables* block) {
    std::string host;
    if (const int code = LocalHostName(host)) return Fail(block, kResolverError, code);
    AddrInfoList list;
    // AI_CANONNAME asks getaddrinfo to put the canonical name in the first answer.
    if (const int rc = Resolve(host, AI_CANONNAME, list)) return Fail(block, kResolverError, rc);
    // This falls back to gethostname's own name when no canonical name came back.
    const char* canonical = list && list->ai_canonname ? list->ai_canonname : host.c_str();
    SetVar(block, ResultName(block), canonical);
    return 0;
}

}  // namespace kovax::gantrel
