#include "pop3/host_lookup.h"

#include <cerrno>
#include <ctime>

namespace kovax::pop3 {

namespace {

// Everything the resolver's thread may still touch after we stop waiting.
struct Request {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb block{};
};

}  // namespace

int LookUpWithin(const std::string& host, const std::string& service, const addrinfo& hints,
                 std::chrono::milliseconds wait, addrinfo** found) {
    *found = nullptr;
    auto* request = new Request{host, service, hints, {}};
    request->block.ar_name = request->host.c_str();
    request->block.ar_service = request->service.c_str();
    request->block.ar_request = &request->hints;
    gaicb* list[1] = {&request->block};
    if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
        delete request;
        return rc;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int rc = EAI_INPROGRESS;
    for (;;) {
        rc = ::gai_error(&request->block);
        if (rc != EAI_INPROGRESS) break;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const timespec limit{static_cast<time_t>(left.count() / 1000000000),
                             static_cast<long>(left.count() % 1000000000)};
        ::gai_suspend(list, 1, &limit);
    }
    if (rc == EAI_INPROGRESS) {
        // A request the resolver is already working on cannot be withdrawn: it
        // is left to finish into memory nobody frees (one small block per
        // look-up that ran out of time).
        const int cancelled = ::gai_cancel(&request->block);
        if (cancelled == EAI_NOTCANCELED) return EAI_INPROGRESS;
        if (cancelled == EAI_ALLDONE) rc = ::gai_error(&request->block);
        if (rc == EAI_CANCELED) rc = EAI_INPROGRESS;
    }
    if (rc == 0) *found = request->block.ar_result;
    else if (request->block.ar_result) ::freeaddrinfo(request->block.ar_result);
    delete request;
    return rc;
}

}  // namespace kovax::pop3
