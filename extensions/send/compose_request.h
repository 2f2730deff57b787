#pragma once
// The compose pages a GET asks for: TYPE=COMPOSE (a new mail), REPLY,
// REPLYALL and FORWARD (BOX and FILE name the original as its message page
// knows it) and DRAFT (FILE names a draft of the box "draft"). Each only reads.
#include <functional>
#include <string>
#include <string_view>

#include "extensions/send/compose_page.h"

namespace kovax::send {

bool IsComposeCommand(std::string_view type);

struct ComposeView {
    ComposeFill fill;
    std::string notice;  // HTML: why the page is not what was asked for; empty when it is
};

// The fill of the page `type` asks for, for the user of `userDir`, reading
// BOX and FILE through `param`. A message that is gone, or a BOX or FILE that
// names no stored message of the user's boxes, gives an empty new mail with
// a notice that says so.
ComposeView ReadComposeView(std::string_view type, const std::string& userDir,
                                  const std::function<std::string(const char*)>& param);

}  // namespace kovax::send
