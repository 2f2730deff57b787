// A box build killed part way, then built again: what the kill left goes, and
// the box ends as if the first build had never run.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/box_store.h"
#include "common/counter_file.h"
#include "mailmanager/mailbox/mailbox_generator.h"
#include "platform/failure_record.h"
#include "platform/replacing_file.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::mailbox {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;

// A message with one text attachment per name.
std::string WithAttachments(const std::string& subject, const std::vector<std::string>& names) {
    std::string text = "From: a@example.jp\r\nDate: Sat, 07 Feb 1998 00:25:33 +0900\r\nSubject: " + subject +
                       "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                       "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n";
    for (const std::string& name : names)
        text += "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"" + name +
                "\"\r\n\r\n" + subject + " " + name + "\r\n";
    return text + "--b--\r\n";
}

struct KillPoint {
    FileStep step;
    const char* name;  // the file's name in the box
};
KillPoint killAt;  // read by the hook in the child

void KillHere(FileStep step, const std::string& target) {
    if (step == killAt.step && target.substr(target.rfind('/') + 1) == killAt.name) ::raise(SIGKILL);
}

void Build(const std::string& dir) {
    FailureRecord failures;
    CMailboxGenerator box(dir, dir, "*.eml", failures, {"<h2>%s</h2>", "%s", "%s"});
    box.GeneratePages();
    box.WriteBoxSize(box.PageDir().Text() + kCounterFileName);
    EXPECT_EQ(failures.Text(), "");
}

// A build in a child process that dies at `point`; true when it got there.
bool KilledBuild(const std::string& dir, KillPoint point) {
    const pid_t child = ::fork();
    if (child == 0) {
        killAt = point;
        SetFileStepHook(KillHere);
        Build(dir);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Moves the temporary files back past the age at which a build takes them for
// leftovers; returns how many there were.
size_t AgeTemporaries(const ScopedTempDir& box) {
    size_t aged = 0;
    const timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
    for (const std::string& name : SortedNames(box.Path()))
        if (IsTemporaryName(name)) aged += ::utimensat(AT_FDCWD, box.File(name).c_str(), old, 0) == 0;
    return aged;
}

uint32_t Counter(const ScopedTempDir& box) {
    const std::string bytes = ReadWholeFile(box.File(kCounterFileName));
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

TEST(KilledBuild, NextBuildLeavesNoTemporaryFileAndNoUnlinkedAttachment) {
    const KillPoint points[] = {
        {FileStep::kCreated, "k_1.htm"},      // page begun
        {FileStep::kCreated, "two.txt"},      // attachment begun
        {FileStep::kWritten, "one.txt"},      // attachment complete, held
        {FileStep::kWritten, "k_1.htm"},      // page complete, attachments held
        {FileStep::kNamed, "one.txt"},        // an attachment named, its page not
        {FileStep::kNamed, "two.txt"},        // the last attachment named, its page not
        {FileStep::kNamed, "k_1.htm"},        // page named, held names not yet dropped
        {FileStep::kWritten, "summary.htm"},
        {FileStep::kCreated, "counter.dat"},
    };
    const std::vector<std::string> expected = {"counter.dat", "k_1.eml", "k_1.htm",   "k_2.eml", "k_2.htm",
                                               "one.txt",     "one_2.txt", "summary.htm", "two.txt"};
    for (const KillPoint& point : points) {
        SCOPED_TRACE(std::string(point.name) + " step " + std::to_string(int(point.step)));
        ScopedTempDir box;
        box.Write("k_1.eml", WithAttachments("first", {"one.txt", "two.txt"}));
        box.Write("k_2.eml", WithAttachments("second", {"one.txt"}));
        ASSERT_TRUE(KilledBuild(box.Path(), point));
        AgeTemporaries(box);
        Build(box.Path());

        EXPECT_EQ(SortedNames(box.Path()), expected);
        uint64_t size = 0;
        for (const std::string& name : expected)
            if (name != kCounterFileName) size += ReadWholeFile(box.File(name)).size();
        EXPECT_EQ(Counter(box), size);
        // Each attachment file is linked by the page of its message.
        const std::string pages = ReadWholeFile(box.File("k_1.htm")) + ReadWholeFile(box.File("k_2.htm"));
        for (const char* name : {"one.txt", "one_2.txt", "two.txt"}) {
            EXPECT_NE(pages.find(std::string("\"") + name + "\""), std::string::npos) << name;
            const std::string content = ReadWholeFile(box.File(name));
            const std::string page = ReadWholeFile(box.File(content.starts_with("first") ? "k_1.htm" : "k_2.htm"));
            EXPECT_NE(page.find(std::string("\"") + name + "\""), std::string::npos) << name << " linked by another page";
        }
    }
}

// Temporary files are never the box's: none counts, and a build removes only
// its own kind once they have been left for a minute.
TEST(KilledBuild, TemporaryFilesAreNeverCountedAndOnlyStaleOnesOfTheBuildGo) {
    struct Case {
        const char* name;
        bool stale;
        bool removed;
    };
    const Case cases[] = {
        {".summary.htm.a1B2c3", true, true},
        {".k_1.htm.Zz09yY", true, true},
        {".image.png.000000", true, true},
        {".summary.htm.d4E5f6", false, false},  // a live writer's
        {".pop3_a1B2c3", true, false},          // the mail store's own
    };
    ScopedTempDir box;
    box.Write("k_1.eml", WithAttachments("first", {}));
    for (const Case& c : cases) box.Write(c.name, std::string(1000, 'x'));
    const timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
    for (const Case& c : cases)
        if (c.stale) ASSERT_EQ(::utimensat(AT_FDCWD, box.File(c.name).c_str(), old, 0), 0);
    Build(box.Path());
    for (const Case& c : cases) EXPECT_EQ(::access(box.File(c.name).c_str(), F_OK) != 0, c.removed) << c.name;
    EXPECT_EQ(Counter(box), ReadWholeFile(box.File("k_1.eml")).size() + ReadWholeFile(box.File("k_1.htm")).size() +
                                ReadWholeFile(box.File("summary.htm")).size());
}

}  // namespace
}  // namespace kovax::mailbox
