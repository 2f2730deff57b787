/*
 * Tests the C exports end to end on fixture messages written into temporary directories. Each
 * check reads Tessivar_LastError after the call: it is empty on success and names the failing file
 * otherwise. The tests cover how list buffers are filled, failures that leave no files, the HTML
 * head format, part file names that would clash with the source or with reserved names, and two
 * threads rendering into separate attachment directories.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mailmanager/engine/tests/mime_test_support.h"
#include "mailmanager/tessivar.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;
using testing::FixturePath;

size_t FileCount(const std::string& dir) { return SortedNames(dir).size(); }

TEST(MailToFiles, CopiesTheListAsTheBufferAllows) {
    const std::string mixed = FixturePath("mixed.eml");
    // The unnamed text part's file comes first, then the named attachment with its part number in
    // brackets.
    const std::string list = "mixed.1.1.txt\ndata.zip(1.2)\n";
    ScopedTempDir dir;
    const std::string attachments = dir.Path() + "/";

    MailMessage_MailToFiles(mixed.c_str(), attachments.c_str(), nullptr, 100);
    EXPECT_STREQ(Tessivar_LastError(), "");
    EXPECT_EQ(FileCount(dir.Path()), 2u) << "a null buffer still writes every part file";

    std::vector<char> large(40, 'x');
    MailMessage_MailToFiles(mixed.c_str(), attachments.c_str(), large.data(), 40);
    EXPECT_EQ(std::string(large.data(), list.size()), list);
    // Past the list, the rest of the buffer is zeroed.
    EXPECT_TRUE(std::all_of(large.begin() + list.size(), large.end(), [](char c) { return c == 0; }));

    // The bytes after the given size are set to 'y' to show that they are left alone.
    char small[6] = {'x', 'x', 'x', 'x', 'y', 'y'};
    MailMessage_MailToFiles(mixed.c_str(), attachments.c_str(), small, 4);
    EXPECT_EQ(std::string(small, 6), "mixeyy") << "filled, not terminated, nothing past the size";
}

TEST(AttachmentList, ReturnsTheBufferWithTheNamesOrAnEmptyList) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    // The call returns the buffer it was given.
    EXPECT_EQ(MailMessage_AttachmentList(FixturePath("nested.eml").c_str(), buffer, 32), buffer);
    EXPECT_STREQ(buffer, "pic.jpg\n");
    std::memset(buffer, 'x', sizeof buffer);
    MailMessage_AttachmentList(FixturePath("plain.eml").c_str(), buffer, 32);
    // Without attachments, every byte of the buffer is zeroed, not just the first.
    EXPECT_EQ(std::string(buffer, 32), std::string(32, '\0'));
}

TEST(Exports, FailuresWriteNothingFurtherAndAreReadableAfterwards) {
    ScopedTempDir dir;
    const std::string page = dir.File("page.htm");
    // The message file is missing: the error names it and nothing is created.
    MailMessage_MailToHtml(dir.File("missing.eml").c_str(), page.c_str(), (dir.Path() + "/").c_str(), "%s");
    EXPECT_NE(std::string(Tessivar_LastError()).find("missing.eml"), std::string::npos);
    EXPECT_EQ(FileCount(dir.Path()), 0u);

    // The attachment directory is missing: the page is not written either.
    MailMessage_MailToHtml(FixturePath("mixed.eml").c_str(), page.c_str(), dir.File("none/").c_str(), "%s");
    EXPECT_NE(std::string(Tessivar_LastError()), "");
    EXPECT_EQ(FileCount(dir.Path()), 0u);

    // A target in a missing directory gives an error that names the target.
    MailMessage_MailToText(FixturePath("plain.eml").c_str(), dir.File("no/such/dir.txt").c_str());
    EXPECT_NE(std::string(Tessivar_LastError()).find("dir.txt"), std::string::npos);

    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A null message path is an error and still zeroes the buffer.
    MailMessage_AttachmentList(nullptr, buffer, 8);
    EXPECT_NE(std::string(Tessivar_LastError()), "");
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));

    MailMessage_MailToText(FixturePath("plain.eml").c_str(), dir.File("ok.txt").c_str());
    EXPECT_STREQ(Tessivar_LastError(), "") << "a successful call clears the last failure";
}

TEST(Exports, HeadFormatFillsFiveNamesAndWritesOtherConversionsLiterally) {
    ScopedTempDir dir;
    MailMessage_MailToHtml(FixturePath("plain.eml").c_str(), dir.File("p.htm").c_str(), (dir.Path() + "/").c_str(),
                           "%s|%s|%s|%s|%s|%s|%d|%n|%x|%%\n");
    // Only the first five %s take the message's file name. Later %s and the other conversions are
    // copied as written, "%%" becomes "%", and the format's newline is written as "\r\n" before
    // the table.
    const std::string head =
        "<html><body bgcolor=\"#FFFFFF\">plain.eml|plain.eml|plain.eml|plain.eml|plain.eml|%s|%d|%n|%x|%\r\n<table>";
    EXPECT_EQ(ReadWholeFile(dir.File("p.htm")).substr(0, head.size()), head);
}

// The single-message exports given the message's own directory: an
// attachment named like the message, another message, a page or the page
// being written takes a name of its own, and the source stays as it was.
TEST(Exports, PartFilesNeverReplaceTheirSourceOrAReservedName) {
    ScopedTempDir dir;
    // Builds a multipart message with one text attachment whose file name is given.
    const auto planted = [](const std::string& name) {
        return "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"" + name +
               "\"\r\n\r\nplanted\r\n--b--\r\n";
    };
    struct Case {
        const char* message;     // in the box, with an attachment named `attachment`
        const char* attachment;
        const char* written;     // the name its file takes
        const char* listed = nullptr;  // the name MailToFiles gives it, when another
    };
    // Per the cases, a name that clashes with a message, a page or the page being written gets
    // ".txt" added, whatever the case of the clash, and a leading dot turns into '-'; "page.htm"
    // keeps its own name under MailToFiles, which writes no page.
    const Case cases[] = {
        {"own.eml", "own.eml", "own.eml.txt"},
        {"Own2.eml", "OWN2.EML", "OWN2.EML.txt"},
        {"noext", "noext", "noext.txt"},
        {"a.eml", "other.eml", "other.eml.txt"},
        {"b.eml", "page.htm", "page.htm.txt", "page.htm"},  // only MailToHtml writes the page
        {"c.eml", "20261215093001_later@x.htm", "20261215093001_later@x.htm.txt"},
        {"d.eml", "summary.htm", "summary.htm.txt"},
        {"e.eml", ".e.eml.a1b2c3", "-e.eml.a1b2c3.txt"},
    };
    const std::string box = dir.Path() + "/";
    dir.Write("other.eml", "Subject: other\r\n\r\nkept\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string text = planted(c.attachment);
        const std::string source = dir.Write(c.message, text);
        MailMessage_MailToHtml(source.c_str(), (box + "page.htm").c_str(), box.c_str(), "%s");
        EXPECT_STREQ(Tessivar_LastError(), "");
        // The source message stays byte for byte as it was written.
        EXPECT_EQ(ReadWholeFile(source), text);
        EXPECT_EQ(ReadWholeFile(dir.File(c.written)), "planted\r\n");
        EXPECT_TRUE(ReadWholeFile(box + "page.htm").find(c.written) != std::string::npos);
        // Removing the file makes the MailToFiles run below write it anew.
        ASSERT_EQ(::unlink(dir.File(c.written).c_str()), 0);

        char list[128] = {};
        // The size is one byte less than the zeroed array, so the list always ends in a zero.
        MailMessage_MailToFiles(source.c_str(), box.c_str(), list, sizeof list - 1);
        EXPECT_STREQ(Tessivar_LastError(), "");
        EXPECT_EQ(ReadWholeFile(source), text);
        const std::string listed = c.listed != nullptr ? c.listed : c.written;
        // The lone attachment is part 1.1.
        EXPECT_EQ(std::string(list), listed + "(1.1)\n");
        EXPECT_EQ(ReadWholeFile(dir.File(listed)), "planted\r\n");
    }
    // No case overwrites the other message in the box.
    EXPECT_EQ(ReadWholeFile(dir.File("other.eml")), "Subject: other\r\n\r\nkept\r\n");
}

TEST(Exports, MySumWrapsAround) {
    EXPECT_EQ(MySum(1, 2, 3), 6);
    EXPECT_EQ(MySum(INT32_MAX, 1, 0), INT32_MIN);
}

// Two threads render different messages into different directories at once;
// every page and attachment must land where its own call said.
TEST(Exports, ConcurrentCallsRenderWithTheirOwnAttachmentDirectory) {
    ScopedTempDir dir;
    const std::string dirA = dir.File("a") + "/", dirB = dir.File("b") + "/";
    ASSERT_EQ(::mkdir(dirA.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dirB.c_str(), 0755), 0);
    // Each thread renders 200 times to give the calls of both threads time to overlap; any
    // non-empty last error marks that thread as failed.
    auto render = [](std::string message, std::string target, bool* ok) {
        for (int i = 0; i < 200; ++i) {
            MailMessage_MailToHtml(message.c_str(), (target + "page.htm").c_str(), target.c_str(), "");
            if (Tessivar_LastError()[0] != '\0') *ok = false;
        }
    };
    bool okA = true, okB = true;
    std::thread a(render, FixturePath("mixed.eml"), dirA, &okA);
    std::thread b(render, FixturePath("nested.eml"), dirB, &okB);
    a.join();
    b.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    // Each directory holds only its own page and attachment, so no file went to the other call's
    // directory.
    EXPECT_EQ(SortedNames(dirA), (std::vector<std::string>{"data.zip", "page.htm"}));
    EXPECT_EQ(SortedNames(dirB), (std::vector<std::string>{"page.htm", "pic.jpg"}));
}

}  // namespace
}  // namespace kovax::engine
