/*
 * Exports the C entry points the setup program calls, each handing the variable block to a
 * function in kovax::gantrel and turning any exception into a plain result code. Service exports
 * build a new SystemdServiceManager for every call and pass it in. Resolver exports pass the block
 * alone, and GetCPU supplies the machine name from uname.
 */
#include "installer/gantrel.h"

#include <sys/utsname.h>

#include "installer/gantrel_calls.h"
#include "installer/systemd_service_manager.h"

namespace {

// No exception crosses into the setup program: one that escapes (memory
// exhausted) is a failure with nothing more written.
template <typename Call>
int32_t Guarded(int32_t onException, Call call) noexcept {
    try {
        return call();
    } catch (...) {
        return onException;
    }
}

template <typename Operation>
int32_t OnSystemd(GantrelVariables* block, Operation operation) noexcept {
    // The null check comes before anything else, so a null block fails without any message being
    // written.
    if (!block) return 1;
    return Guarded(1, [&] {
        // One manager is built per call, so nothing carries over from one export call to the next.
        kovax::gantrel::SystemdServiceManager manager;
        return operation(block, manager);
    });
}

template <typename Lookup>
int32_t OnResolver(GantrelVariables* block, Lookup lookup) noexcept {
    if (!block) return 1;
    return Guarded(1, [&] { return lookup(block); });
}

}  // namespace

extern "C" {

int32_t GetCPU(GantrelVariables* block) {
    // GetCPU uses 0 for an exception, unlike the other exports, so it never reports failure.
    return Guarded(0, [&] {
        utsname system{};
        // A failing uname also gives 0 and leaves the result variable as it was.
        if (::uname(&system) != 0) return 0;
        return kovax::gantrel::GetCpu(block, system.machine);
    });
}

int32_t SCMCreateService(GantrelVariables* block) { return OnSystemd(block, kovax::gantrel::CreateService); }
int32_t SCMDeleteService(GantrelVariables* block) { return OnSystemd(block, kovax::gantrel::DeleteService); }
int32_t SCMStartService(GantrelVariables* block) { return OnSystemd(block, kovax::gantrel::StartService); }
int32_t SCMStopService(GantrelVariables* block) { return OnSystemd(block, kovax::gantrel::StopService); }
int32_t SCMQueryService(GantrelVariables* block) { return OnSystemd(block, kovax::gantrel::QueryService); }

int32_t WSGetHostByName(GantrelVariables* block) { return OnResolver(block, kovax::gantrel::GetHostByName); }
int32_t WSGetLocalHostName(GantrelVariables* block) {
    return OnResolver(block, kovax::gantrel::GetLocalHostName);
}
int32_t WSGetLocalIPAddress(GantrelVariables* block) {
    return OnResolver(block, kovax::gantrel::GetLocalIpAddress);
}
}
