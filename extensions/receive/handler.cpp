// The entry of the receive extension module.
#include "extensions/receive/receive_request.h"

namespace kovax::bridge {

int HandleRequest(HandlerContext& request, int32_t& headerLength) {
    return receive::HandleReceive(request, headerLength, receive::ReceiveOptions{});
}

}  // namespace kovax::bridge
