// A handler for the tests of the entry path: TYPE chooses what it answers.
#include <stdexcept>
#include <string>

#include "bridge/header_block.h"

namespace kovax::bridge {

int HandleRequest(HandlerContext& request, int32_t& headerLength) {
    const std::string type = request.GetParam("TYPE");
    if (type == "PAGE") {
        HeaderBlock header;
        header.ContentType("text/html");
        if (!header.Finish(request, headerLength)) return 0;
        const std::string body = "<p>" + request.GetParam("TEXT") + "|" +
                                 std::to_string(request.MethodCode()) + "|" +
                                 std::string(request.RemoteUser()) + "</p>";
        request.WriteText(body.c_str());
        request.SetResult(kResultSend);
        return 1;
    }
    if (type == "REDIRECT") {
        request.WriteText(request.GetParam("URL").c_str());
        request.SetResult(kResultRedirect);
        return 1;
    }
    if (type == "THROW") throw std::runtime_error("handler failure");
    return 0;
}

}  // namespace kovax::bridge
