#include "sender/sent_box.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/box_store.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "mailmanager/tessivar.h"
#include "platform/failure_record.h"
#include "platform/file_descriptor.h"
#include "platform/html_text.h"

namespace kovax::sender {

bool ReadTemplate(const std::string& userDir, std::string_view name, std::string& text) {
    FileDescriptor fd(::open(JoinPath(userDir, name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    text.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t got = ReadFull(fd.Get(), buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, size_t(got));
    }
    text.resize(std::strlen(text.c_str()));
    return true;
}

bool ReplaceFirst(std::string& text, std::string_view pattern, std::string_view replacement) {
    const size_t at = text.find(pattern);
    if (at == std::string::npos) return false;
    text.replace(at, pattern.size(), replacement);
    return true;
}

FilingResult FileSentCopy(const std::string& userDir, const std::string& messagePath) {
    FilingResult result;
    const UserLock lock(userDir);
    if (!lock.Held()) {
        result.error = "the user directory " + userDir + " cannot be locked: " + std::strerror(errno);
        return result;
    }
    const std::string outDir = JoinPath(userDir, "out");
    FileDescriptor source(::open(messagePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.Valid()) {
        result.error = "the message " + messagePath + " cannot be read: " + std::strerror(errno);
        return result;
    }
    // Named from its Date and Message-ID like every stored message; never over another.
    FailureRecord failures;
    BoxStore store(outDir, ".eml", "corvash_", failures);
    if (!store.Open() || !store.Begin()) {
        result.error = "the copy cannot be made in " + outDir + ": " + failures.Text();
        return result;
    }
    std::vector<char> buffer(1 << 16);
    int64_t bytes = 0;
    for (;;) {
        const ssize_t got = ReadFull(source.Get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        store.Writer().WriteRaw(std::string_view(buffer.data(), size_t(got)));
        bytes += got;
    }
    if (!store.Finish(bytes) || !store.Commit().front()) {
        result.error = "the copy cannot be stored in " + outDir + ": " + failures.Text();
        return result;
    }
    result.stored = true;

    std::string page;
    std::string link;
    std::string attachmentLink;
    if (!ReadTemplate(userDir, "temp1.htm", page) || !ReadTemplate(userDir, "temp2.htm", link) ||
        !ReadTemplate(userDir, "temp3.htm", attachmentLink)) {
        result.error = "a page template of " + userDir + " is missing; the out box pages were not rebuilt";
        return result;
    }
    ReplaceAll(page, kBoxPlaceholder, kOutBoxWord);
    ReplaceFirst(link, kBoxPlaceholder, kOutBoxWord);
    ReplaceFirst(attachmentLink, kBoxPlaceholder, kOutBoxWord);
    Tessivar_GenerateHTML(outDir.c_str(), outDir.c_str(), "*.eml", page.c_str(), link.c_str(),
                          attachmentLink.c_str());
    RecomputeUserTotal(userDir);
    result.pagesRebuilt = true;
    return result;
}

}  // namespace kovax::sender
