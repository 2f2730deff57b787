#include "platform/message_box.h"

#include <unistd.h>

#include <string>

#include "platform/file_descriptor.h"

namespace kovax {

void MessageBox(std::string_view caption, std::string_view text) {
    std::string line;
    line.reserve(caption.size() + text.size() + 3);
    line.append(caption).append(": ");
    // Line ends inside the text become blanks: the box is one line.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        line += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
    }
    line += '\n';
    // One write, so lines of several processes do not interleave.
    WriteFull(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kovax
