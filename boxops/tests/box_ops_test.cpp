/*
 * Checks the box operations against real box directories: folders made, renamed and removed,
 * messages moved, deleted, restored and purged, the trash emptied by age, the auto-empty setting
 * read, a kill at each file step repaired, and two moves of one message raced. The fixture makes a
 * temporary user with the three page templates and the "in", "out" and "trash" boxes. Store writes
 * mails and Build builds a box the way receive does. ExpectConsistent then checks every box's
 * files, counter, summary and index total, the user total, that each stored id is in exactly one
 * box, and that no intent record is left.
 */
#include "boxops/box_ops.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/box_store.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "mailindex/mail_index.h"
#include "mailmanager/mailbox/mailbox_generator.h"
#include "platform/ascii_text.h"
#include "platform/failure_record.h"
#include "platform/replacing_file.h"
#include "platform/testing/scoped_temp_dir.h"

// Test mails name only the fields they are about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kovax::boxops {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;
using testing::WriteWholeFile;
namespace fs = std::filesystem;

// TTTTT is the placeholder Build replaces with the box word; in this page template every
// occurrence is replaced, so a built page's back link reads "BOX=WORD" followed by a quote, which
// the move test looks for.
constexpr const char* kPageTemplate = "<a href=\"list?BOX=TTTTT\">back</a><h2>%s</h2>\n";
// In both link formats Build replaces only the first TTTTT.
constexpr const char* kLinkFormat = "/x/user?TYPE=MESSAGE&amp;BOX=TTTTT&amp;FILE=%s";
// LinkedParts finds attachments by exactly this "TYPE=SHOWATTACH&amp;BOX=...&amp;FILE=" shape, so
// the format must keep it for ExpectConsistent to tell parts from orphan files.
constexpr const char* kAttachFormat = "/x/user?TYPE=SHOWATTACH&amp;BOX=TTTTT&amp;FILE=%s";

// `id` becomes the Message-ID and is how the tests tell messages apart. `day` sets the Date header
// and through it the stored name. A non-empty `attachments` makes the mail multipart.
struct Mail {
    std::string id;
    int day = 1;
    std::vector<std::string> attachments;
    std::string subject = "Hello";
};

// Builds a CRLF mail. Without attachments it is one plain body. With them it is multipart/mixed
// with boundary "b": a text part, then one text/plain attachment part per name whose content is
// the id and the name. Two mails with an attachment of the same name thus have different part
// contents.
std::string MailText(const Mail& m) {
    std::string text = "From: Sender <sender@example.com>\r\nTo: you@example.jp\r\nSubject: " + m.subject +
                       "\r\nDate: Mon, " + std::to_string(m.day) + " Dec 2025 12:00:00 +0000\r\nMessage-ID: <" +
                       m.id + ">\r\n";
    // The blank line ends the headers.
    if (m.attachments.empty()) return text + "\r\nbody of " + m.id + "\r\n";
    text += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n";
    for (const std::string& name : m.attachments)
        text += "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"" + name +
                "\"\r\n\r\n" + m.id + " " + name + "\r\n";
    return text + "--b--\r\n";
}

// Uses the same Date text as MailText, so the key matches the mail's header, and sequence number
// 1. Store moves on to 2, 3, ... while the name is taken.
std::string StoredNameOf(const Mail& m) {
    return StoredName(MakeDateKey("Mon, " + std::to_string(m.day) + " Dec 2025 12:00:00 +0000"), m.id, 1, ".eml");
}

// Upper-cases ASCII only: "trash" gives "TRASH", "f1" gives "F1".
std::string BoxWord(std::string box) {
    for (char& c : box) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return box;
}

// The message ids of the files of a box, by file name.
std::map<std::string, std::string> MessagesIn(const std::string& boxDir) {
    // A box directory that does not exist yields an empty map, so a removed folder holds nothing
    // here.
    std::map<std::string, std::string> ids;
    if (!fs::is_directory(boxDir)) return ids;
    for (const auto& e : fs::directory_iterator(boxDir)) {
        const std::string name = e.path().filename();
        // Dot files such as ".origins" and ".name", and every non-".eml" file, are not messages.
        if (name.front() == '.' || !name.ends_with(".eml")) continue;
        const std::string text = ReadWholeFile(e.path());
        const size_t at = text.find("Message-ID: <");
        // 13 is the length of "Message-ID: <"; the id runs from there to the next '>'. A mail
        // without that header maps to an empty id.
        ids[name] = at == std::string::npos ? "" : text.substr(at + 13, text.find('>', at) - at - 13);
    }
    return ids;
}

// Turns each "%XX" into its byte, for example "note%20b.txt" becomes "note b.txt". A '%' with
// fewer than two characters after it is kept as it is.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// File names only, in the map's sorted order; the crash test relies on that order to pick the
// trash's first message.
std::vector<std::string> MessagesInNamesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& [file, id] : MessagesIn(dir)) names.push_back(file);
    return names;
}

// The attachment files the pages of a box link.
std::set<std::string> LinkedParts(const std::string& boxDir, const std::string& box) {
    std::set<std::string> parts;
    const std::string start = "TYPE=SHOWATTACH&amp;BOX=" + BoxWord(box) + "&amp;FILE=";
    for (const auto& e : fs::directory_iterator(boxDir)) {
        const std::string name = e.path().filename();
        if (!name.ends_with(".htm") || name == "summary.htm") continue;
        const std::string page = ReadWholeFile(e.path());
        for (size_t at = 0; (at = page.find(start, at)) != std::string::npos;) {
            at += start.size();
            parts.insert(PercentDecoded(page.substr(at, page.find('"', at) - at)));
        }
    }
    return parts;
}

class BoxOpsTest : public ::testing::Test {
protected:
    // The three templates are also left in the user directory as temp1.htm to temp3.htm with the
    // placeholder unfilled. "draft" is not made, so ListFolders is seen to list it without its
    // directory.
    void SetUp() override {
        user_ = dir_.Path();
        WriteWholeFile(user_ + "/temp1.htm", kPageTemplate);
        WriteWholeFile(user_ + "/temp2.htm", kLinkFormat);
        WriteWholeFile(user_ + "/temp3.htm", kAttachFormat);
        for (const char* box : {"in", "out", "trash"}) fs::create_directories(user_ + "/" + box);
    }

    std::string Box(const std::string& box) const { return user_ + "/" + box; }

    // Stores `mails` into `box` and, with `build`, builds it as receive does.
    std::vector<std::string> Store(const std::string& box, const std::vector<Mail>& mails, bool build = true) {
        // Returns the stored names in the order of `mails`, and records each id in ids_ so
        // ExpectConsistent can insist that it is found exactly once.
        std::vector<std::string> names;
        for (const Mail& m : mails) {
            std::string name = StoredNameOf(m);
            // The same date and id in one box give the next sequence number instead of
            // overwriting.
            for (int k = 2; fs::exists(Box(box) + "/" + name); ++k) {
                name = StoredName(MakeDateKey("Mon, " + std::to_string(m.day) + " Dec 2025 12:00:00 +0000"), m.id,
                                  k, ".eml");
            }
            WriteWholeFile(Box(box) + "/" + name, MailText(m));
            names.push_back(name);
            ids_.insert(m.id);
        }
        // With `build` false the messages are left with no page, summary row or counter.
        if (build) Build(box);
        return names;
    }

    // Order as in receive: pages, then the box counter, then the user total, which sums the
    // counters, then the index note for the box.
    void Build(const std::string& box) {
        const std::string word = BoxWord(box);
        // With `all` false only the first placeholder is replaced, as the link formats need.
        auto fill = [&](std::string text, bool all) {
            for (size_t at = 0; (at = text.find("TTTTT", at)) != std::string::npos;) {
                text.replace(at, 5, word);
                if (!all) break;
            }
            return text;
        };
        FailureRecord failures;
        const std::string dir = Box(box) + "/";
        // The box directory is both source and output, and only "*.eml" files are taken as
        // messages.
        mailbox::CMailboxGenerator generator(dir, dir, "*.eml", failures,
                                             {fill(kPageTemplate, true), fill(kLinkFormat, false),
                                              fill(kAttachFormat, false)});
        generator.GeneratePages();
        generator.WriteBoxSize(dir + kCounterFileName);
        RecomputeUserTotal(user_);
        mailindex::NoteStored(user_, box);
    }

    // Every directory whose name has no dot, which covers the built-ins and the "f<number>"
    // folders.
    std::vector<std::string> AllBoxes() const {
        std::vector<std::string> boxes;
        for (const auto& e : fs::directory_iterator(user_))
            if (e.is_directory() && e.path().filename().string().find('.') == std::string::npos)
                boxes.push_back(e.path().filename());
        return boxes;
    }

    // Every message in exactly one box with its page; no file a page does not
    // account for; counters, summaries and the user total right.
    void ExpectConsistent() {
        // `seen` counts each message id across all boxes; `total` adds up what the user total must
        // be.
        std::map<std::string, int> seen;
        uint64_t total = 0;
        for (const std::string& box : AllBoxes()) {
            SCOPED_TRACE(box);
            const std::string dir = Box(box);
            const std::map<std::string, std::string> messages = MessagesIn(dir);
            for (const auto& [file, id] : messages) ++seen[id];
            const std::set<std::string> parts = LinkedParts(dir, box);
            uint64_t bytes = 0;
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string name = e.path().filename();
                // Every file but counter.dat counts toward the box's counter, dot records
                // included. Rewriting ".origins" therefore needs a rebuild before the counter
                // matches again.
                if (name != "counter.dat") bytes += fs::file_size(e.path());
                // Messages and records need no page; every other ".htm" must belong to a message,
                // and every other file must be an attachment a page links.
                if (name.ends_with(".eml") || name == "summary.htm" || name == "counter.dat" || name == ".origins" ||
                    name == ".name")
                    continue;
                if (name.ends_with(".htm")) {
                    EXPECT_TRUE(messages.count(name.substr(0, name.size() - 4) + ".eml")) << "orphan page " << name;
                    continue;
                }
                EXPECT_TRUE(parts.count(name)) << "orphan file " << name;
            }
            for (const std::string& part : parts) EXPECT_TRUE(fs::exists(dir + "/" + part)) << "lost part " << part;
            for (const auto& [file, id] : messages)
                EXPECT_TRUE(fs::exists(dir + "/" + file.substr(0, file.size() - 4) + ".htm")) << "no page " << file;
            const std::optional<uint32_t> counter = ReadCounter(dir);
            // A box with messages must have a counter; an empty box may have none, but any counter
            // it has must match.
            if (!messages.empty() || counter) {
                ASSERT_TRUE(counter.has_value());
                EXPECT_EQ(*counter, bytes);
            }
            // Each box with a counter adds its value plus 4 to the expected user total.
            if (counter) total += *counter + 4;
            if (!messages.empty()) {
                const std::string summary = ReadWholeFile(dir + "/summary.htm");
                size_t rows = 0;
                // One "<!--" in summary.htm is taken as one row, so the row count must equal the
                // message count.
                for (size_t at = 0; (at = summary.find("<!--", at)) != std::string::npos; ++at) ++rows;
                EXPECT_EQ(rows, messages.size());
            }
            // The index lists what the directory holds.
            auto index = mailindex::MailIndex::Open(user_);
            ASSERT_TRUE(index);
            mailindex::ListResult listed;
            // A page size of 1000 is above any box here, so `total` covers the whole box.
            ASSERT_TRUE(index->List(box, {.pageSize = 1000}, listed));
            EXPECT_EQ(listed.total, static_cast<int64_t>(messages.size()));
        }
        EXPECT_EQ(ReadCounter(user_).value_or(0), total);
        for (const std::string& id : ids_) EXPECT_EQ(seen[id], 1) << id;
        // A finished call or a Repair leaves no intent record behind.
        EXPECT_FALSE(fs::exists(user_ + "/.boxops.intent"));
    }

    // "box/file" of the first box holding the id, or empty when no box holds it.
    std::string Where(const std::string& id) const {
        for (const std::string& box : AllBoxes())
            for (const auto& [file, mid] : MessagesIn(Box(box)))
                if (mid == id) return box + "/" + file;
        return {};
    }

    ScopedTempDir dir_;
    std::string user_;
    std::set<std::string> ids_;
};

// ---- folders ---------------------------------------------------------------

TEST_F(BoxOpsTest, FolderNamesAreCheckedAndKeptApartFromTheirDirectories) {
    std::string dir;
    // With no folder in use yet, the first one gets number 1.
    ASSERT_EQ(CreateFolder(user_, "仕事", &dir), FolderError::kNone);
    EXPECT_EQ(dir, "f1");
    EXPECT_TRUE(fs::is_directory(Box("f1")));
    EXPECT_TRUE(mailindex::IsIndexedBoxName(dir));
    EXPECT_EQ(FolderDisplayName(user_, "f1"), "仕事");

    const struct {
        std::string name;
        FolderError error;
    } cases[] = {
        {"仕事", FolderError::kExists},
        {"\u3000仕事 ", FolderError::kExists},  // blanks trimmed
        {"in", FolderError::kReserved},
        {"IN", FolderError::kReserved},
        {"ＩＮ", FolderError::kReserved},  // full-width
        {"Trash", FolderError::kReserved},
        {"ゴミ箱", FolderError::kReserved},
        {"受信箱", FolderError::kReserved},
        {"下書き", FolderError::kReserved},
        {"addressbook", FolderError::kReserved},
        {"f7", FolderError::kReserved},
        {"", FolderError::kBadName},
        {"   ", FolderError::kBadName},
        {"\u3000", FolderError::kBadName},
        {"a\x01" "b", FolderError::kBadName},
        {"a\nb", FolderError::kBadName},
        {"\xff\xfe", FolderError::kBadName},
        {"\xc0\xae", FolderError::kBadName},  // overlong "."
        {std::string(121, 'x'), FolderError::kBadName},
    };
    // Each case fails with its own error, and none of them makes a directory.
    for (const auto& c : cases) EXPECT_EQ(CreateFolder(user_, c.name, &dir), c.error) << c.name;

    // Names that look like paths are only names: the directory is the system's.
    for (const std::string name : {"../in", "a/b", ".hidden", "..", "summary.htm", "con"}) {
        ASSERT_EQ(CreateFolder(user_, name, &dir), FolderError::kNone) << name;
        EXPECT_TRUE(fs::is_directory(Box(dir))) << name;
        EXPECT_EQ(FolderDisplayName(user_, dir), name);
    }
    // "a/b" made no directory "a", and ".hidden" made no dot directory.
    EXPECT_FALSE(fs::exists(user_ + "/a"));
    EXPECT_FALSE(fs::exists(user_ + "/.hidden"));

    const std::vector<Folder> folders = ListFolders(user_);
    // The built-ins come first in fixed order whether or not their directories exist.
    ASSERT_GE(folders.size(), 4u);
    EXPECT_EQ(folders[0].dirName, "in");
    EXPECT_EQ(folders[1].dirName, "out");
    EXPECT_EQ(folders[2].dirName, "draft");
    EXPECT_EQ(folders[3].dirName, "trash");
    EXPECT_EQ(folders[3].displayName, "ゴミ箱");
    EXPECT_TRUE(folders[3].builtin);
    // Display names sort by their bytes, so "仕事", whose UTF-8 bytes are all above ASCII, sorts
    // after "../in", "con" and the other ASCII names.
    EXPECT_EQ(folders.back().displayName, "仕事");  // by display name, after the built-ins
    // Each folder box has a counter the user total counts.
    EXPECT_EQ(ReadCounter(user_).value_or(0), RecomputeUserTotal(user_));
}

TEST_F(BoxOpsTest, RenameKeepsTheDirectoryAndRefusesBuiltinsAndClashes) {
    std::string work, home;
    ASSERT_EQ(CreateFolder(user_, "仕事", &work), FolderError::kNone);
    ASSERT_EQ(CreateFolder(user_, "家族", &home), FolderError::kNone);
    // A message in the folder shows that a rename leaves the files where they are.
    const std::vector<std::string> names = Store(work, {{.id = "r1@x"}});

    EXPECT_EQ(RenameFolder(user_, work, "家族"), FolderError::kExists);
    EXPECT_EQ(RenameFolder(user_, work, "out"), FolderError::kReserved);
    EXPECT_EQ(RenameFolder(user_, work, ""), FolderError::kBadName);
    for (const char* builtin : {"in", "out", "draft", "trash", "addressbook"})
        EXPECT_EQ(RenameFolder(user_, builtin, "x"), FolderError::kReserved) << builtin;
    // Only the directory name of an existing folder names it; "f01" is not "f1".
    for (const char* missing : {"f99", "../in", "F1", "f01", ""})
        EXPECT_EQ(RenameFolder(user_, missing, "x"), FolderError::kMissing) << missing;

    ASSERT_EQ(RenameFolder(user_, work, "仕事2026"), FolderError::kNone);
    EXPECT_EQ(FolderDisplayName(user_, work), "仕事2026");
    EXPECT_TRUE(fs::exists(Box(work) + "/" + names[0]));
    // Its own old name is free again; renaming to the same name is no clash.
    EXPECT_EQ(RenameFolder(user_, work, "仕事2026"), FolderError::kNone);
    // `home` is reused as the output; after the rename "仕事" is free again.
    EXPECT_EQ(CreateFolder(user_, "仕事", &home), FolderError::kNone);
    ExpectConsistent();
}

TEST_F(BoxOpsTest, RemoveFolderOnlyEmptyOrIntoTheTrashAndRestoreFindsItGone) {
    std::string work;
    ASSERT_EQ(CreateFolder(user_, "仕事", &work), FolderError::kNone);
    Store(work, {{.id = "k1@x", .attachments = {"a.txt"}}, {.id = "k2@x", .day = 2}});

    // Without `moveMessagesToTrash` a folder with messages stays.
    EXPECT_EQ(RemoveFolder(user_, work, false), FolderError::kNotEmpty);
    for (const char* builtin : {"in", "out", "draft", "trash", "addressbook"})
        EXPECT_EQ(RemoveFolder(user_, builtin, true), FolderError::kReserved);
    // A path-like name is no folder, so kMissing, not kReserved.
    EXPECT_EQ(RemoveFolder(user_, "../in", true), FolderError::kMissing);

    ASSERT_EQ(RemoveFolder(user_, work, true), FolderError::kNone);
    EXPECT_FALSE(fs::exists(Box(work)));
    EXPECT_EQ(Where("k1@x").substr(0, 6), "trash/");
    ExpectConsistent();

    // A new folder does not take the number the trash remembers.
    std::string again;
    ASSERT_EQ(CreateFolder(user_, "仕事", &again), FolderError::kNone);
    // The trash remembers `work` as its messages' origin, so its number is not given out again.
    EXPECT_NE(again, work);

    // The origin folder is gone, so the message lands in "in".
    const Outcome out = Restore(user_, {MessagesIn(Box("trash")).begin()->first});
    ASSERT_EQ(out.moved.size(), 1u);
    EXPECT_TRUE(out.failed.empty());
    EXPECT_TRUE(fs::exists(Box("in") + "/" + out.moved[0]));
    ExpectConsistent();

    // An empty folder goes at once.
    std::string empty;
    ASSERT_EQ(CreateFolder(user_, "空", &empty), FolderError::kNone);
    // An empty folder needs no trash, even with `moveMessagesToTrash` false.
    EXPECT_EQ(RemoveFolder(user_, empty, false), FolderError::kNone);
    EXPECT_FALSE(fs::exists(Box(empty)));
    ExpectConsistent();
}

// ---- moves -------------------------------------------------------------------

TEST_F(BoxOpsTest, MovesBetweenBoxesKeepEverythingInOrder) {
    std::string folder;
    ASSERT_EQ(CreateFolder(user_, "日本語のフォルダ", &folder), FolderError::kNone);
    // Two mails with an attachment of one name: the box numbers the second.
    Store("in", {{.id = "m1@x", .day = 1},
                 {.id = "m2@x", .day = 2, .attachments = {"note.txt"}},
                 {.id = "m3@x", .day = 3, .attachments = {"note.txt", "b.txt"}},
                 {.id = "m4@x", .day = 4}});

    // Each case moves one message by its id from wherever the cases before left it.
    struct Case {
        const char* what;
        std::string id;
        std::string from;  // empty: Restore
        std::string to;
    };
    // The order matters: m3 is restored to "in" and m2 to the folder because that is where each
    // was deleted from.
    const std::vector<Case> cases = {
        {"in to folder", "m2@x", "in", folder},
        {"in to trash", "m3@x", "in", "trash"},
        {"trash to in", "m3@x", "", "in"},
        {"folder to trash", "m2@x", folder, "trash"},
        {"trash back to folder", "m2@x", "", folder},
        {"folder to out", "m2@x", folder, "out"},
        {"in to trash by page name", "m1@x", "in", "trash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = Where(c.id);
        ASSERT_FALSE(before.empty());
        std::string file = before.substr(before.find('/') + 1);
        // The page's name is given instead of the ".eml" name, and must be taken for its message.
        if (std::string(c.what).find("page name") != std::string::npos) file = file.substr(0, file.size() - 4) + ".htm";
        // Cases without a source go through Restore, those to the trash through Delete, the rest
        // through Move.
        const Outcome out = c.from.empty() ? Restore(user_, {file})
                            : c.to == "trash" ? Delete(user_, c.from, {file})
                                              : Move(user_, c.from, {file}, c.to);
        ASSERT_EQ(out.moved.size(), 1u);
        EXPECT_TRUE(out.failed.empty());
        EXPECT_EQ(Where(c.id), c.to + "/" + out.moved[0]);
        // The page names its box now.
        const std::string page = ReadWholeFile(Box(c.to) + "/" + out.moved[0].substr(0, out.moved[0].size() - 4) + ".htm");
        // The quote after the word keeps "BOX=IN" from matching a longer word that starts the same
        // way.
        EXPECT_NE(page.find("BOX=" + BoxWord(c.to) + "\""), std::string::npos);
        ExpectConsistent();
    }
}

TEST_F(BoxOpsTest, MarksAndTheRowFollowTheMessage) {
    const std::vector<std::string> names =
        Store("in", {{.id = "f1@x"}, {.id = "f2@x", .day = 2}, {.id = "f3@x", .day = 3}});
    auto index = mailindex::MailIndex::Open(user_);
    ASSERT_TRUE(index);
    // "nosuch.eml" has no row, so only two rows change.
    EXPECT_EQ(index->SetFlags("in", {names[0], names[1], "nosuch.eml"}, mailindex::Flag::kFlagged, true), 2);
    EXPECT_EQ(index->SetFlags("in", {names[0]}, mailindex::Flag::kSeen, true), 1);
    // The row's id must survive the move to the trash and back.
    const int64_t id = index->Find("in", names[0])->id;

    const Outcome out = Delete(user_, "in", {names[0], names[1]});
    ASSERT_EQ(out.moved.size(), 2u);
    const std::optional<mailindex::MessageRow> row = index->Find("trash", out.moved[0]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, id);
    EXPECT_TRUE(row->flagged);
    EXPECT_TRUE(row->seen);
    EXPECT_TRUE(index->Find("trash", out.moved[1])->flagged);
    EXPECT_FALSE(index->Find("in", names[0]));

    mailindex::ListResult in, trash;
    ASSERT_TRUE(index->List("in", {}, in));
    ASSERT_TRUE(index->List("trash", {}, trash));
    EXPECT_EQ(in.total, 1);
    // f3 was never marked seen, so it is the one unread left in "in".
    EXPECT_EQ(in.unread, 1);
    EXPECT_EQ(trash.total, 2);
    // f2 is flagged but never seen, so the trash has one unread.
    EXPECT_EQ(trash.unread, 1);
    // A threaded listing of the target finds the moved rows too.
    ASSERT_TRUE(index->List("trash", {.threads = true}, trash));
    EXPECT_EQ(trash.rows.size(), 2u);

    // Both came from "in", so both go back there.
    const Outcome back = Restore(user_, out.moved);
    ASSERT_EQ(back.moved.size(), 2u);
    EXPECT_EQ(index->Find("in", back.moved[0])->id, id);
    EXPECT_TRUE(index->Find("in", back.moved[0])->seen);
    // Unflagging several at once.
    EXPECT_EQ(index->SetFlags("in", back.moved, mailindex::Flag::kFlagged, false), 2);
    EXPECT_FALSE(index->Find("in", back.moved[1])->flagged);
    ExpectConsistent();
}

TEST_F(BoxOpsTest, ClashingNamesTakeTheNextFreeStoredName) {
    // One mail, fetched twice: once in the in box, once in the out box.
    const std::vector<std::string> in = Store("in", {{.id = "same@x", .attachments = {"a.txt"}}});
    const std::vector<std::string> out = Store("out", {{.id = "same@x", .attachments = {"a.txt"}}});
    // The same id stored in two boxes would fail the exactly-once check, so ids are not checked
    // here.
    ids_.clear();
    // Same mail, same date, each first in its box: both get the same stored name.
    ASSERT_EQ(in[0], out[0]);

    const Outcome moved = Move(user_, "out", {out[0]}, "in");
    ASSERT_EQ(moved.moved.size(), 1u);
    EXPECT_NE(moved.moved[0], in[0]);
    // In "in" the name is taken, so the next free one is the same name with "_002".
    EXPECT_EQ(moved.moved[0], in[0].substr(0, in[0].size() - 4) + "_002.eml");
    EXPECT_EQ(MessagesIn(Box("in")).size(), 2u);
    // Each page keeps its own attachment.
    const std::set<std::string> parts = LinkedParts(Box("in"), "in");
    // Two distinct part names: the two pages do not share one attachment file.
    EXPECT_EQ(parts.size(), 2u);
    ExpectConsistent();
}

TEST_F(BoxOpsTest, AMessageWithoutAPageMovesAndGetsOne) {
    // Stored without a build: no page, summary or counter yet.
    const std::vector<std::string> names = Store("in", {{.id = "np@x", .attachments = {"x.txt"}}}, false);
    ASSERT_FALSE(fs::exists(Box("in") + "/" + names[0].substr(0, names[0].size() - 4) + ".htm"));
    const Outcome out = Delete(user_, "in", names);
    ASSERT_EQ(out.moved.size(), 1u);
    // The move builds the page in the target even though the source had none.
    EXPECT_TRUE(fs::exists(Box("trash") + "/" + out.moved[0].substr(0, out.moved[0].size() - 4) + ".htm"));
    ExpectConsistent();
}

TEST_F(BoxOpsTest, HostileNamesMoveNothing) {
    const std::vector<std::string> names = Store("in", {{.id = "h1@x"}});
    std::string folder;
    ASSERT_EQ(CreateFolder(user_, "x", &folder), FolderError::kNone);
    WriteWholeFile(user_ + "/outside.eml", MailText({.id = "outside@x"}));

    // Path escapes, record and summary names, control characters, an over-long name, a missing
    // file, an empty name and a non-mail name: each fails alone.
    const std::vector<std::string> files = {"../outside.eml", "/etc/passwd", "..", ".", ".origins", "summary.htm",
                                            "counter.dat", "../in/" + names[0], "a\nb.eml", std::string(300, 'a') + ".eml",
                                            "nosuch.eml", "", "x.txt"};
    const Outcome out = Move(user_, "in", files, folder);
    EXPECT_TRUE(out.moved.empty());
    // Every name is reported as failed; none is silently skipped.
    EXPECT_EQ(out.failed.size(), files.size());
    for (const std::string box : {"../in", "IN", "addressbook", "f9", "in/..", "", "."}) {
        EXPECT_EQ(Move(user_, box, {names[0]}, folder).moved.size(), 0u) << box;
        EXPECT_EQ(Move(user_, "in", {names[0]}, box).moved.size(), 0u) << box;
    }
    // A move to the box it is already in moves nothing.
    EXPECT_EQ(Move(user_, "in", {names[0]}, "in").moved.size(), 0u);
    // "../outside.eml" named a real mail outside the box, and it was left there.
    EXPECT_TRUE(fs::exists(user_ + "/outside.eml"));
    EXPECT_EQ(Where("h1@x"), "in/" + names[0]);
    ExpectConsistent();
}

// ---- the trash -----------------------------------------------------------------

TEST_F(BoxOpsTest, EmptyTrashOlderThanDaysKeepsTheRecentOnes) {
    const std::vector<std::string> names = Store("in", {{.id = "e1@x", .attachments = {"a.txt"}},
                                                        {.id = "e2@x", .day = 2},
                                                        {.id = "e3@x", .day = 3}});
    const Outcome out = Delete(user_, "in", names);
    ASSERT_EQ(out.moved.size(), 3u);
    {
        // e1 was deleted 40 days ago.
        std::string text = ReadWholeFile(Box("trash") + "/.origins");
        const size_t line = text.find(out.moved[0]);
        ASSERT_NE(line, std::string::npos);
        const size_t end = text.find('\n', line);
        const size_t tab = text.rfind('\t', end);
        text.replace(tab + 1, end - tab - 1, std::to_string(std::time(nullptr) - 40 * 86400));
        // The record is rewritten through ReplacingFile and takes effect only on Commit.
        ReplacingFile file;
        ASSERT_TRUE(file.Open(Box("trash") + "/.origins"));
        file.Writer().WriteRaw(text);
        ASSERT_TRUE(file.Commit());
    }
    // Also needed because ExpectConsistent counts ".origins" in the trash's counter.
    Build("trash");  // the record's new length counted

    // With 30 days, only e1 (40 days old) goes; e2 and e3 were deleted just now.
    EXPECT_TRUE(EmptyTrash(user_, 30).moved == std::vector<std::string>{out.moved[0]});
    ids_.erase("e1@x");
    ExpectConsistent();

    // Delete from the trash is for good; Purge refuses what is not there.
    const Outcome purged = Delete(user_, "trash", {out.moved[1]});
    EXPECT_EQ(purged.moved.size(), 1u);
    ids_.erase("e2@x");
    // The first is path-like and the second was just deleted for good, so both fail.
    EXPECT_EQ(Purge(user_, {"../in/x.eml", out.moved[1]}).failed.size(), 2u);
    ExpectConsistent();

    // Only e3 is left, so emptying without an age deletes exactly one.
    EXPECT_EQ(EmptyTrash(user_).moved.size(), 1u);
    ids_.clear();
    EXPECT_TRUE(MessagesIn(Box("trash")).empty());
    ExpectConsistent();
}

TEST_F(BoxOpsTest, TrashDaysSetting) {
    const struct {
        const char* text;
        int days;
    } cases[] = {
        {"[TRASH]\nEMPTYDAYS=30\n", 30},
        {"[LIST]\nX=1\n[trash]\r\n emptydays = 7 \r\n", 7},
        {"[TRASH]\nEMPTYDAYS=0\n", 0},
        {"[TRASH]\nEMPTYDAYS=3650\n", 3650},
        {"[TRASH]\nEMPTYDAYS=3651\n", 0},
        {"[TRASH]\nEMPTYDAYS=-1\n", 0},
        {"[TRASH]\nEMPTYDAYS=7d\n", 0},
        {"[TRASH]\nEMPTYDAYS=99999999999999\n", 0},
        {"[OTHER]\nEMPTYDAYS=5\n", 0},
        {"", 0},
    };
    // Section and key match in any case, blanks around both are ignored, and anything that is not
    // a whole number in 1..3650, an overflowing one included, reads as 0.
    for (const auto& c : cases) {
        WriteWholeFile(user_ + "/list.ini", c.text);
        EXPECT_EQ(ReadTrashDays(user_), c.days) << c.text;
    }
    fs::remove(user_ + "/list.ini");
    // No list.ini at all also reads as 0.
    EXPECT_EQ(ReadTrashDays(user_), 0);
}

// ---- kills and races ------------------------------------------------------------

std::atomic<int> gStepsLeft{-1};

// fetch_sub returns the value before the decrement, so the process kills itself on exactly the
// step-th hooked step. At -1 that value never reaches 1, so nothing is killed before a test sets
// it.
void CountDown() {
    if (gStepsLeft.fetch_sub(1) == 1) ::raise(SIGKILL);
}
void OnStep(const char*, const std::string&) { CountDown(); }
// Step hooks and file step hooks feed one counter, so the boxops steps and the file steps are
// numbered together.
void OnFileStep(FileStep, const std::string&) { CountDown(); }

TEST_F(BoxOpsTest, AKillAtAnyFileStepIsRepaired) {
    std::string folder;
    ASSERT_EQ(CreateFolder(user_, "保存", &folder), FolderError::kNone);
    const std::vector<Mail> mails = {{.id = "k1@x", .attachments = {"note.txt"}},
                                     {.id = "k2@x", .day = 2, .attachments = {"note.txt", "b.txt"}},
                                     {.id = "k3@x", .day = 3}};
    // The work killed: every kind of call, one after the other.
    const auto work = [&] {
        Outcome a = Move(user_, "in", MessagesInNamesOf(Box("in")), folder);
        Outcome b = Delete(user_, folder, {a.moved.begin(), a.moved.begin() + 2});
        // The messages go back to the folder, the origin the trash remembers.
        Restore(user_, b.moved);  // back into the folder
        Delete(user_, folder, MessagesInNamesOf(Box(folder)));
        // The trash's first name in sorted order is purged; it may be k1.
        Purge(user_, {MessagesInNamesOf(Box("trash")).front()});
    };
    int killed = 0;
    // Each pass kills the work one step later, until a pass finishes without being killed; that
    // pass ends the loop.
    for (int step = 1; step < 1000; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        // A fresh user for each kill point.
        for (const std::string& box : AllBoxes()) fs::remove_all(Box(box));
        fs::remove(user_ + "/" + mailindex::kIndexFileName);
        for (const char* box : {"in", "out", "trash"}) fs::create_directories(Box(box));
        ids_.clear();
        ASSERT_EQ(CreateFolder(user_, "保存", &folder), FolderError::kNone);
        Store("in", mails);

        const pid_t child = ::fork();
        // Only the child sets the hooks and the counter, so the parent's own calls are never
        // killed.
        if (child == 0) {
            gStepsLeft = step;
            SetStepHook(OnStep);
            SetFileStepHook(OnFileStep);
            work();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!wasKilled) {
            // A child that was not killed must have finished cleanly.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
        ++killed;
        {
            // Repair runs under the lock, as every caller of it does.
            UserLock lock(user_);
            Repair(user_);
        }
        // The purged message (the trash's first, k1) may be gone or not, never twice.
        if (Where("k1@x").empty()) ids_.erase("k1@x");
        // k2 and k3 are never purged, so Repair must keep each of them in some box.
        for (const char* id : {"k2@x", "k3@x"}) ASSERT_FALSE(Where(id).empty()) << id;
        ExpectConsistent();
        // The first failing kill point is enough; the rest would only repeat it.
        if (HasFailure()) break;
    }
    // More than 20 kill points shows the hooks really stopped the work at many steps.
    EXPECT_GT(killed, 20);
}

TEST_F(BoxOpsTest, TwoMovesOfOneMessageAtOnceOneWins) {
    std::string folder;
    ASSERT_EQ(CreateFolder(user_, "a", &folder), FolderError::kNone);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::string> names =
            Store("in", {{.id = "race" + std::to_string(round) + "@x", .attachments = {"r.txt"}}});
        // The pipe is a start gate: each child blocks in read until the parent closes the write
        // end and read returns at end of file.
        int pipes[2];
        ASSERT_EQ(::pipe(pipes), 0);
        std::vector<pid_t> children;
        for (const std::string& to : {folder, std::string("trash")}) {
            const pid_t child = ::fork();
            if (child == 0) {
                char go;
                ::close(pipes[1]);
                [[maybe_unused]] auto r = ::read(pipes[0], &go, 1);
                // The lock makes the two moves run one after the other.
                UserLock lock(user_);
                const Outcome out = Move(user_, "in", names, to);
                ::_exit(out.moved.size() == 1 ? 10 : out.failed.size() == 1 ? 20 : 1);
            }
            children.push_back(child);
        }
        ::close(pipes[0]);
        ::close(pipes[1]);  // both start together
        std::multiset<int> codes;
        for (const pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            codes.insert(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        // Exactly one move wins and the other finds no stored message to move.
        EXPECT_EQ(codes, (std::multiset<int>{10, 20}));
        ExpectConsistent();
    }
}

}  // namespace
}  // namespace kovax::boxops
