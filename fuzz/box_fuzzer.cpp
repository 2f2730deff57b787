// Builds a box holding arbitrary bytes as one of its messages: pages, summary,
// sorted summary and box export. Whatever the message names its parts, the box
// keeps exactly its own messages, the other message's page stays as it was,
// no part file takes a name the box reserves or one too long for its
// temporary name, and nothing appears outside the box.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "common/box_store.h"
#include "mailmanager/mailbox/mailbox_generator.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace fs = std::filesystem;
using kovax::mailbox::CMailboxGenerator;

namespace {

const std::string kVictim = "Subject: kept\r\n\r\nThe other message.\r\n";
const std::string kVictimPage = "the other message's page";

void WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

// work/ holds box/ only; box/ starts each round with the other message and its page.
const std::string& WorkDirectory() {
    static const std::string dir = [] {
        std::string path = kovax::TempDirectory() + "/kovax-box-fuzz-" + std::to_string(::getpid());
        fs::create_directories(path + "/box");
        return path;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string box = WorkDirectory() + "/box/";
    fs::remove_all(box);
    fs::create_directory(box);
    WriteFile(box + "k_v.eml", kVictim.data(), kVictim.size());
    WriteFile(box + "k_v.htm", kVictimPage.data(), kVictimPage.size());
    WriteFile(box + "k_m.eml", data, size);

    kovax::FailureRecord failures;
    CMailboxGenerator generator(box, box, "*.eml", failures, {"%s", "%s", "%s"});
    generator.GeneratePages();
    generator.WriteBoxSize(box + "counter.dat");
    generator.MakeSortedSummary(2, 0);
    CMailboxGenerator(box, box, "*.eml", failures).WriteToFiles();

    size_t messages = 0;
    for (const auto& entry : fs::directory_iterator(box)) {
        const std::string name = kovax::ToLower(entry.path().filename().string());
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".eml") == 0) ++messages;
    }
    if (messages != 2) std::abort();  // a part became a message
    for (const auto& entry : fs::directory_iterator(box)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > kovax::kMaxReplacedName) std::abort();
        if (name == "k_v.eml" || name == "k_m.eml" || name == "summary.htm" || name == "counter.dat" ||
            kovax::IsTemporaryName(name))
            continue;
        // The messages' own pages, header and list files.
        if ((name.starts_with("k_v.") || name.starts_with("k_m.")) && name.size() == 7) continue;
        if (kovax::IsReservedBoxName(name)) std::abort();
    }
    if (kovax::testing::ReadWholeFile(box + "k_v.eml") != kVictim) std::abort();
    if (kovax::testing::ReadWholeFile(box + "k_v.htm") != kVictimPage) std::abort();
    size_t outside = 0;
    for (const auto& entry : fs::directory_iterator(WorkDirectory())) outside += entry.path().filename() != "box";
    if (outside != 0) std::abort();
    return 0;
}
