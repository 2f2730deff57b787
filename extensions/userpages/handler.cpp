// The entry of the user pages extension module.
#include "extensions/userpages/user_pages.h"

namespace kovax::bridge {

int HandleRequest(HandlerContext& request, int32_t& headerLength) {
    static userpages::SharedConfig config;
    return userpages::HandleUserPages(request, headerLength, config, userpages::UserPagesOptions{});
}

}  // namespace kovax::bridge
