#pragma once
// One request's answer for the user pages: a page begun with its header, or
// the no-data or failure page in place of whatever was begun.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/handler.h"
#include "bridge/header_block.h"
#include "extensions/userpages/shared_config.h"

namespace kovax::userpages {

class Response {
public:
    Response(bridge::HandlerContext& request, int32_t& headerLength, SharedConfig& config)
        : request_(request), headerLength_(headerLength), config_(config) {}

    bool HtmlHeader() { return Header(bridge::HeaderBlock()); }

    // `header` with "Content-Type: text/html" when it has no type.
    bool Header(bridge::HeaderBlock header, bool withHtmlType = true);

    void Text(std::string_view text);

    bool File(const std::string& path);

    int Done();

    // A command that changes stored data came by another method than POST:
    // the bridge answers 405 and nothing is done.
    int PostOnly();

    // The page begun so far replaced by the no-data page.
    int NoData();

    // The page begun so far replaced by the installation's failure page. When
    // that cannot be sent either, the bridge answers with its error page.
    int Failure();

private:
    bridge::HandlerContext& request_;
    int32_t& headerLength_;
    SharedConfig& config_;
};

}  // namespace kovax::userpages
