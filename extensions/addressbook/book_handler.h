#pragma once
// The address book extension's request handler, with the settings tests shorten.
#include <chrono>
#include <cstdint>

#include "bridge/handler.h"

namespace kovax::addressbook {

// A receive can hold the user's lock for minutes; a book change waits this
// long for it, then fails, so no request holds a worker without end.
inline constexpr std::chrono::milliseconds kDefaultLockWait = std::chrono::minutes(2);

struct BookOptions {
    std::chrono::milliseconds lockWait = kDefaultLockWait;
};

int HandleBookRequest(bridge::HandlerContext& request, int32_t& headerLength, const BookOptions& options);

}  // namespace kovax::addressbook
