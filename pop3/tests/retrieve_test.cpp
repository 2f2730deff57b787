/*
 * Exercises RetrieveAllMessages, CheckForMail and GetMessageSize against an in-process fake POP3
 * server, then checks the box directory, the messages the server still holds, the log of commands
 * it received and LastFailure(). The RetrieveTest fixture owns a temporary user directory with the
 * box "in" beside the ids record directory and one default server, which Retrieve() starts only
 * after a test has set its messages, hook and capabilities. Tests that loop over cases build their
 * own server and TempBox in each pass, so no pass inherits files, ids or server state from
 * another. UniqueIdTest makes repeated calls against one running server to show how the record of
 * fetched ids decides what is skipped, fetched or deleted. The last tests check ParseUidList and
 * the wait, deadline and port settings read from the environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/box_store.h"
#include "platform/testing/scoped_temp_dir.h"
#include "pop3/fennick_calls.h"
#include "pop3/last_failure.h"
#include "pop3/pop3_connection.h"
#include "pop3/tests/fake_pop3_server.h"
#include "pop3/uid_record.h"

namespace kovax::pop3 {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using testing::FakePop3Server;
using testing::FakeReply;
using std::chrono::milliseconds;

// Every dated test message carries this one date, so every dated file name starts with the same
// Key() prefix.
const char kDate[] = "Sat, 07 Feb 1998 00:25:33 +0900";

// `extra` goes between Message-ID and Subject, so a line such as "Status: RO\r\n" passed here
// lands inside the header; the body follows the empty line unchanged.
std::string Message(const std::string& id, const std::string& body, const std::string& extra = "") {
    return "Date: " + std::string(kDate) + "\r\nMessage-ID: <" + id + ">\r\n" + extra +
           "Subject: test\r\n\r\n" + body;
}

// Computed with the same MakeDateKey the retrieval code uses, so expected names follow whatever
// date format that function produces.
std::string Key() { return MakeDateKey(kDate); }

// The directory of the ids records of the box `box`: beside it, never in it.
std::string RecordDir(const std::string& box) {
    // For a box "<dir>/in" this gives "<dir>/" plus kRecordDirectory; NamesNeverLeaveTheBox
    // expects that entry to be named ".fennick".
    return std::filesystem::path(box).parent_path().string() + "/" + std::string(kRecordDirectory);
}

// The content of the one ids record kept for `box`; empty when there is none.
std::string RecordOf(const std::string& box) {
    // The error_code overload turns a missing record directory into an empty loop instead of an
    // exception, which is how the empty result comes about.
    std::error_code ec;
    // rfind(prefix, 0) == 0 is a prefix test; the first entry named "uidl-..." is taken, which
    // suits a box written by a single account.
    for (const auto& e : std::filesystem::directory_iterator(RecordDir(box), ec))
        if (e.path().filename().string().rfind("uidl-", 0) == 0) return ReadWholeFile(e.path().string());
    return "";
}

// Counts every entry, temporary files and subdirectories included, so a leftover partial file
// makes the count too high; the directory must exist.
size_t FilesIn(const std::string& dir) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

// A box directory "in" in a fresh user directory, removed with it.
class TempBox {
public:
    // Creates the box under the fresh root; the box goes away when root_ is destroyed with the
    // TempBox.
    TempBox() { std::filesystem::create_directory(Path()); }
    std::string Path() const { return root_.Path() + "/in"; }
    std::string File(const std::string& name) const { return Path() + "/" + name; }

private:
    ScopedTempDir root_;
};

// Fixture: the fresh directory `dir`, the box "in" inside it and a default server; `box` can be
// pointed elsewhere by a test as long as it is restored before TearDown.
class RetrieveTest : public ::testing::Test {
protected:
    // The box must exist before each call; a test that removes it recreates it so that Files() in
    // TearDown can iterate it.
    void SetUp() override { box = dir.Path() + "/in"; std::filesystem::create_directory(box); }

    void TearDown() override {
        // Whatever happened, the password shows in no failure text and no file.
        EXPECT_EQ(LastFailure().find(server.password), std::string::npos) << LastFailure();
        // Files(true) also reads the ids record beside the box, so the password must appear
        // neither in stored messages nor in the record; boxes of TempBox objects are not covered
        // here.
        for (const auto& [name, content] : Files(true))
            EXPECT_EQ(content.find(server.password), std::string::npos) << name;
    }

    // Answers commands starting with `prefix` with `reply`, others normally.
    void Reply(const std::string& prefix, FakeReply reply) {
        // Replaces any earlier hook. The lambda captures by value, so it outlives the arguments;
        // returning nullopt lets the fake server give its normal answer.
        server.hook = [prefix, reply](const std::string& command) -> std::optional<FakeReply> {
            if (command.rfind(prefix, 0) == 0) return reply;
            return std::nullopt;
        };
    }

    // The server is started here, so every setting must be made before this call. The Account
    // keeps c_str() pointers into the server's user and password strings, which live as long as
    // the fixture.
    int32_t Retrieve(bool deleteOn, milliseconds wait = milliseconds(5000)) {
        server.Start();
        const Account account{"127.0.0.1", server.user.c_str(), server.password.c_str(),
                              server.Port(), wait};
        // deleteOn becomes the integer 1 or 0; the result is the number of messages stored or, per
        // the tests below, -1 for a failed connection or greeting and -3 for a refused login.
        return RetrieveAllMessages(account, box.c_str(), ".eml", deleteOn ? 1 : 0);
    }

    // Every file in the box, temporary ones included, by name; with
    // `withRecord`, the record of fetched ids too (as ".fennick/" + its name).
    std::map<std::string, std::string> Files(bool withRecord = false) const {
        // A std::map keeps names sorted and maps each one to its whole content.
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(box))
            files[e.path().filename().string()] = ReadWholeFile(e.path().string());
        // Here too a missing record directory gives no entries instead of throwing.
        std::error_code ec;
        if (withRecord)
            for (const auto& e : std::filesystem::directory_iterator(RecordDir(box), ec))
                files[".fennick/" + e.path().filename().string()] = ReadWholeFile(e.path().string());
        return files;
    }

    // Counts occurrences in the whole command log of the fixture server, one command per line; the
    // search moves on one byte past each hit, so "DELE 1" in "DELE 1\nDELE 10\n" counts 2.
    size_t Count(const std::string& needle) {
        const std::string received = server.Received();
        size_t count = 0;
        for (size_t at = received.find(needle); at != std::string::npos; at = received.find(needle, at + 1))
            ++count;
        return count;
    }

    // Members are destroyed in reverse order: the server goes first, the temporary directory last.
    ScopedTempDir dir;
    std::string box;
    FakePop3Server server;
};

// Message b2 has a body line starting with ".." and a line that is only ".", which the server
// sends dot-stuffed; byte-for-byte equality shows the client undid the stuffing and kept CRLFs.
TEST_F(RetrieveTest, StoresEveryMessageByteForByte) {
    for (const bool deleteOn : {true, false}) {
        SCOPED_TRACE(deleteOn ? "deletion on" : "deletion off");
        FakePop3Server s;
        const std::vector<std::string> messages = {
            Message("a1@x", "one\r\n"), Message("b2@x", "..two\r\n.\r\n"), Message("c3@x", "three\r\n")};
        s.messages = messages;
        s.Start();
        TempBox d;
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        // The bool deleteOn is passed where an integer flag is taken, as 1 or 0.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", deleteOn), 3);
        EXPECT_EQ(ReadWholeFile(d.File(Key() + "_a1@x.eml")), messages[0]);
        EXPECT_EQ(ReadWholeFile(d.File(Key() + "_b2@x.eml")), messages[1]);
        EXPECT_EQ(ReadWholeFile(d.File(Key() + "_c3@x.eml")), messages[2]);
        // Exactly three entries: each final name once and no temporary file left over.
        EXPECT_EQ(FilesIn(d.Path()), 3u);
        // With deletion on the server holds nothing afterwards; with it off all three remain.
        EXPECT_EQ(s.Remaining().size(), deleteOn ? 0u : 3u);
    }
}

// The first message has "Status: RO" in its header; the second only has "status:" inside its
// Subject value, which must not count as a read mark.
TEST_F(RetrieveTest, ReadMessagesAreSkippedAndDeletedOnlyWhenDeletionIsOn) {
    for (const bool deleteOn : {true, false}) {
        SCOPED_TRACE(deleteOn ? "deletion on" : "deletion off");
        FakePop3Server s;
        s.messages = {Message("r@x", "read\r\n", "Status: RO\r\n"),
                      Message("u@x", "unread\r\n", "Subject: Re: status: review\r\n")};
        s.Start();
        TempBox d;
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        // Only the unread one is stored and counted; the read one is never fetched with RETR, so
        // its state comes from the header alone.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", deleteOn), 1);
        EXPECT_EQ(s.Received().find("RETR 1"), std::string::npos);
        // The read message is deleted unfetched only when deletion is on.
        EXPECT_EQ(s.Received().find("DELE 1") != std::string::npos, deleteOn);
        EXPECT_FALSE(std::filesystem::exists(d.File(Key() + "_r@x.eml")));
        EXPECT_TRUE(std::filesystem::exists(d.File(Key() + "_u@x.eml")));
        // With deletion off nothing leaves the server, read or not.
        EXPECT_EQ(s.Remaining().size(), deleteOn ? 0u : 2u);
    }
}

// Three messages share date and id, and two have neither Date nor Message-ID; the first of each
// group gets the plain name, later ones _002, _003 in arrival order.
TEST_F(RetrieveTest, SameDateAndIdGetSuffixes) {
    server.messages = {Message("abc123", "first\r\n"), Message("abc123", "second\r\n"),
                       Message("abc123", "third\r\n"), "Subject: none\r\n\r\nx\r\n",
                       "Subject: none\r\n\r\ny\r\n"};
    // Deletion off, so the five messages also stay on the server.
    EXPECT_EQ(Retrieve(false), 5);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_abc123.eml"), server.messages[0]);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_abc123_002.eml"), server.messages[1]);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_abc123_003.eml"), server.messages[2]);
    EXPECT_EQ(ReadWholeFile(box + "/NO_DATE_NO_MESSAGE_ID.eml"), server.messages[3]);
    EXPECT_EQ(ReadWholeFile(box + "/NO_DATE_NO_MESSAGE_ID_002.eml"), server.messages[4]);
}

// An existing file with the wanted name, even an empty one, counts as taken: the new message goes
// to the _002 name and the empty file stays at size 0.
TEST_F(RetrieveTest, ExistingEmptyFileIsNeverReplaced) {
    const std::string taken = box + "/" + Key() + "_abc123.eml";
    // The temporary ofstream creates the empty file and closes it at once.
    std::ofstream(taken).close();
    const std::string message = Message("abc123", "body\r\n");
    server.messages = {message};
    EXPECT_EQ(Retrieve(true), 1);
    EXPECT_EQ(std::filesystem::file_size(taken), 0u);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_abc123_002.eml"), message);
}

TEST_F(RetrieveTest, NamesNeverLeaveTheBox) {
    // An id of 400 characters; its name has to be cut to kMaxFileName, so only its length is
    // checked below.
    const std::string longId(400, 'x');
    server.messages = {
        Message("../../../escape", "1\r\n"),
        Message("..\\..\\x", "2\r\n"),
        Message("a:b*c?d\"e|f<g", "3\r\n"),
        "Date: Sat, 07 Feb ../x 00:25:33\r\nMessage-ID: /etc/passwd\r\n\r\n4\r\n",
        "Message-ID: <ctl\x01\x1f\x7fz>\r\n\r\n5\r\n",
        Message(longId, "6\r\n"),
    };
    // All six are stored despite their names; with deletion on all six are deleted.
    EXPECT_EQ(Retrieve(true), 6);
    const auto files = Files();
    // Exactly six entries, so the long id was stored under some shortened name and nothing extra
    // was written into the box.
    ASSERT_EQ(files.size(), 6u);
    // Slashes and backslashes become '_', so the dots remain in the name but can no longer form a
    // path step.
    EXPECT_TRUE(files.count(Key() + "_.._.._.._escape.eml"));
    EXPECT_TRUE(files.count(Key() + "_.._.._x.eml"));
    // The characters : * ? " | < > each become '_'.
    EXPECT_TRUE(files.count(Key() + "_a_b_c_d_e_f_g.eml"));
    EXPECT_TRUE(files.count(".._x0207002533__etc_passwd.eml"));
    // Control bytes become '_', and without a Date the name starts with NO_DATE_.
    EXPECT_TRUE(files.count("NO_DATE_ctl___z.eml"));
    // Every name, the shortened long one included, fits within kMaxFileName.
    for (const auto& [name, content] : files) EXPECT_LE(name.size(), kMaxFileName) << name;
    // Only the box and the directory of ids records were written in.
    std::vector<std::string> written;
    // The user directory must hold only the box and the record directory: no name led outside the
    // box.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{".fennick", "in"}));
}

// The RETR reply is built by hand from the fake server's Stuffed() form, so the test controls
// exactly where the receive boundaries fall.
TEST_F(RetrieveTest, StuffedLinesAtReceiveBoundaries) {
    const std::string message = Message("s@x", "..a\r\n..b\r\n.\r\nend\r\n");
    const std::string reply = "+OK\r\n" + testing::Stuffed(message);
    // Cut so that pieces begin with the stuffed dot, with CR, with LF, and so on.
    std::vector<std::string> pieces;
    // The first "\r\n\r\n" ends the header, since "+OK\r\n" is directly followed by header lines;
    // `body` is the offset of the first body byte in the reply.
    const size_t body = reply.find("\r\n\r\n") + 4;
    size_t at = 0;
    // Each cut ends one piece and starts the next, so unstuffing and line-end checks must work
    // across piece boundaries.
    for (size_t cut : {body, body + 1, body + 5, body + 6, body + 11, body + 13, body + 16}) {
        pieces.push_back(reply.substr(at, cut - at));
        at = cut;
    }
    // The rest of the reply, ending with the terminating line, is the last piece.
    pieces.push_back(reply.substr(at));
    server.messages = {message};
    // Only RETR is answered in pieces; every other command gets the server's normal reply.
    Reply("RETR", FakeReply{pieces});
    EXPECT_EQ(Retrieve(true), 1);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_s@x.eml"), message);
    // Nothing remains on the server, so the pieced transfer was accepted, deleted and committed by
    // QUIT.
    EXPECT_TRUE(server.Remaining().empty());
}

// RETR 1 is refused with -ERR; message 2 is still fetched normally.
TEST_F(RetrieveTest, RefusedRetrStoresNothingAndKeepsTheMessage) {
    const std::string refused = Message("gone@x", "1\r\n");
    server.messages = {refused, Message("here@x", "2\r\n")};
    server.hook = [](const std::string& command) -> std::optional<FakeReply> {
        if (command == "RETR 1") return FakeReply{{"-ERR message locked\r\n"}};
        return std::nullopt;
    };
    // Only message 2 is counted, though deletion is on.
    EXPECT_EQ(Retrieve(true), 1);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.count(Key() + "_here@x.eml"));
    // No DELE for the message that was never stored, so the server keeps it unchanged.
    EXPECT_EQ(Count("DELE 1"), 0u);
    ASSERT_EQ(server.Remaining().size(), 1u);
    EXPECT_EQ(server.Remaining()[0], refused);
}

TEST_F(RetrieveTest, CutTransferNeverGetsAFinalNameAndTheNextCallFetchesItWhole) {
    // The body holds a line starting with a dot and 5000 filler bytes, so cuts at half the reply
    // land deep inside the body.
    const std::string message = Message("cut@x", "one\r\n.dot\r\n" + std::string(5000, 'z') + "\r\n");
    const std::string reply = "+OK\r\n" + testing::Stuffed(message);
    const std::string later = Message("later@x", "2\r\n");
    struct Case {
        const char* where;
        size_t sent;       // bytes of the RETR reply sent before the connection drops
        bool listRefused;  // no size to hold the transfer against
    };
    // The reply ends with ".\r\n": sending size()-3 bytes delivers the whole message without its
    // terminating line, size()-1 bytes delivers "." and CR but no LF.
    const Case cases[] = {
        {"after the status line", 5, false},
        {"inside the header", 20, false},
        {"inside the body", reply.size() / 2, false},
        {"inside the body, LIST refused", reply.size() / 2, true},
        {"before the terminating line", reply.size() - 3, true},
        {"inside the terminating line", reply.size() - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        FakePop3Server s;
        s.messages = {message, later};
        // Captured by reference in the hook: only the first RETR 1 is cut, so the second call gets
        // the whole message.
        bool cut = false;  // only the first RETR is cut
        s.hook = [&](const std::string& command) -> std::optional<FakeReply> {
            if (command == "RETR 1" && !cut) {
                cut = true;
                // Sends the first c.sent bytes of the reply, then closes the connection.
                return FakeReply{{reply.substr(0, c.sent)}, FakeReply::Then::kClose};
            }
            // LIST is refused only before the cut, so the second call has sizes to check against.
            if (c.listRefused && !cut && command.rfind("LIST", 0) == 0) return FakeReply{{"-ERR\r\n"}};
            return std::nullopt;
        };
        s.Start();
        TempBox d;
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        // The call ends at the cut: the partial message is neither stored nor counted, and message
        // 2 is never asked for.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1), 0);
        // Neither a final name nor a temporary file; nothing deleted, nothing more asked.
        EXPECT_EQ(FilesIn(d.Path()), 0u);
        EXPECT_EQ(s.Received().find("DELE"), std::string::npos);
        EXPECT_EQ(s.Received().find("RETR 2"), std::string::npos);
        // The first failure of the call is the one named.
        EXPECT_NE(LastFailure().find(c.listRefused ? "LIST 1: no size" : "message 1: transfer ended early"),
                  std::string::npos)
            << LastFailure();

        // The second call fetches both messages whole and deletes them.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1), 2);
        // A call with no failure leaves LastFailure() empty, so the earlier text does not carry
        // over.
        EXPECT_EQ(LastFailure(), "");
        EXPECT_EQ(FilesIn(d.Path()), 2u);
        EXPECT_EQ(ReadWholeFile(d.File(Key() + "_cut@x.eml")), message);
        EXPECT_EQ(ReadWholeFile(d.File(Key() + "_later@x.eml")), later);
        EXPECT_TRUE(s.Remaining().empty());
    }
}

// QUIT is lost in three ways: the connection drops, the server says nothing, or the reply is cut
// after "+O".
TEST_F(RetrieveTest, LostQuitIsAReadableFailure) {
    struct Case {
        const char* what;
        FakeReply quit;
    };
    const Case cases[] = {
        {"connection dropped", FakeReply{{}, FakeReply::Then::kClose}},
        {"no answer", FakeReply{{}, FakeReply::Then::kSilence}},
        {"cut reply", FakeReply{{"+O"}, FakeReply::Then::kClose}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePop3Server s;
        s.messages = {Message("a@x", "1\r\n"), Message("b@x", "2\r\n")};
        bool lost = false;  // only the first QUIT is lost
        s.hook = [&](const std::string& command) -> std::optional<FakeReply> {
            if (command != "QUIT" || lost) return std::nullopt;
            lost = true;
            return c.quit;
        };
        s.Start();
        TempBox d;
        // A short wait of 300 ms, so the silent case gives up quickly.
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(300)};
        // The messages are in the box, but the server deleted none of them.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1), 2);
        // The log holds one command per line; DELE 2 directly before QUIT shows the deletes were
        // sent.
        EXPECT_NE(s.Received().find("DELE 2\nQUIT\n"), std::string::npos) << s.Received();
        EXPECT_EQ(s.Remaining().size(), 2u);
        // LastFailure() names QUIT and says no deletion took place.
        EXPECT_NE(LastFailure().find("QUIT: "), std::string::npos) << LastFailure();
        EXPECT_NE(LastFailure().find("no message was deleted"), std::string::npos) << LastFailure();

        // The recorded ids stand for the stored copies: deleted, not fetched again.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1), 0);
        EXPECT_EQ(LastFailure(), "");
        EXPECT_TRUE(s.Remaining().empty());
        // Still two files: nothing was fetched again into _002 copies.
        EXPECT_EQ(FilesIn(d.Path()), 2u);
        EXPECT_TRUE(std::filesystem::exists(d.File(Key() + "_a@x.eml")));
        EXPECT_TRUE(std::filesystem::exists(d.File(Key() + "_b@x.eml")));
    }
}

// Each DELE is checked at the moment the server sees it: the file must already hold the full
// message and the record must already list the message's id.
TEST_F(RetrieveTest, EveryDeleteComesAfterItsFileAndIdAreInTheBox) {
    // Several batches: one is stored while the next arrives.
    const int count = int(kStoreBatchMessages) * 2 + 50;
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) messages.push_back(Message("m" + std::to_string(i) + "@x", "body\r\n"));
    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "one command at a time");
        TempBox d;
        // `box` now points at the TempBox, because the hook and Files() read it; it is set back at
        // the end of the pass for TearDown.
        box = d.Path();
        FakePop3Server s;
        s.messages = messages;
        // The comma operator sets both fields only when pipelining is on; joinReplies lets the
        // server send several replies in one go.
        if (pipelining) s.capabilities = {"UIDL", "PIPELINING"}, s.joinReplies = true;
        std::vector<std::string> missing;
        s.hook = [&](const std::string& command) -> std::optional<FakeReply> {
            if (command.rfind("DELE ", 0) == 0) {
                const int n = std::stoi(command.substr(5));
                const std::string name = Key() + "_m" + std::to_string(n - 1) + "@x.eml";
                // DELE n refers to message index n-1; a file that is missing or differs from the
                // message is reported.
                if (ReadWholeFile(box + "/" + name) != messages[size_t(n - 1)]) missing.push_back(name);
                const std::string record = RecordOf(box);
                // The fake server gives message n the id "uid-n"; the surrounding newlines keep
                // "uid-1" from matching "uid-10".
                if (record.find("\nuid-" + std::to_string(n) + "\n") == std::string::npos)
                    missing.push_back("the id of " + name);
            }
            return std::nullopt;
        };
        s.Start();
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        EXPECT_EQ(RetrieveAllMessages(account, box.c_str(), ".eml", 1), count);
        const std::string received = s.Received();
        size_t deletes = 0;
        // Counts every "DELE " in the log; exactly `count` hits means each message was deleted
        // once.
        for (size_t at = received.find("DELE "); at != std::string::npos; at = received.find("DELE ", at + 1)) ++deletes;
        EXPECT_EQ(deletes, size_t(count));
        // gtest evaluates the streamed message only when the check fails, so missing[0] is read
        // only when `missing` has entries.
        EXPECT_TRUE(missing.empty()) << missing.size() << " deleted before stored, first " << missing[0];
        EXPECT_TRUE(s.Remaining().empty());
        EXPECT_EQ(Files().size(), size_t(count));
        // More than one command in flight happens only when the server offers PIPELINING.
        EXPECT_EQ(s.MostCommandsAtOnce() > 1, pipelining);
        // Restores the fixture box so the next pass and TearDown use it.
        box = dir.Path() + "/in";
    }
}

// A pipelining server's replies come several to a receive, one ending and the
// next beginning anywhere in it.
TEST_F(RetrieveTest, PipelinedRepliesArrivingTogetherStayApart) {
    // Each body starts with a stuffed dot line and has a filler of i*37 % 3000 letters, so sizes
    // vary: i = 81 gives 2997 bytes, i = 82 gives 34.
    std::vector<std::string> messages;
    for (int i = 1; i <= 100; ++i) {
        std::string body = ".starts with a dot\r\n" + std::string(size_t(i * 37 % 3000), 'a' + char(i % 26)) + "\r\n";
        // Every seventh body has a lone "." line and a ".." line, which after stuffing must not be
        // taken as the end of the reply.
        if (i % 7 == 0) body += ".\r\n..\r\n";
        // Message 10 is marked read.
        messages.push_back(Message("p" + std::to_string(i) + "@x", body, i == 10 ? "Status: RO\r\n" : ""));
    }
    server.messages = messages;
    server.capabilities = {"TOP", "UIDL", "PIPELINING"};
    server.joinReplies = true;
    // The prefix "RETR 20" matches only message 20, since there is no message 200.
    Reply("RETR 20", FakeReply{{"-ERR locked\r\n"}});
    // 100 messages less the read one and the refused one gives 98 stored.
    EXPECT_EQ(Retrieve(true), 98);
    EXPECT_NE(LastFailure().find("message 20: RETR refused"), std::string::npos) << LastFailure();
    EXPECT_GT(server.MostCommandsAtOnce(), 1u);
    const auto files = Files();
    EXPECT_EQ(files.size(), 98u);
    for (int i = 1; i <= 100; ++i) {
        const auto found = files.find(Key() + "_p" + std::to_string(i) + "@x.eml");
        // Neither the read message 10 nor the refused message 20 has a file.
        if (i == 10 || i == 20) {
            EXPECT_EQ(found, files.end()) << i;
        } else {
            ASSERT_NE(found, files.end()) << i;
            EXPECT_EQ(found->second, messages[size_t(i - 1)]) << i;
        }
    }
    // The read one is deleted unfetched, the refused one stays.
    ASSERT_EQ(server.Remaining().size(), 1u);
    // Index 19 is message 20: the refused one stays, while the read one was deleted unfetched.
    EXPECT_EQ(server.Remaining()[0], messages[19]);
}

TEST_F(RetrieveTest, PipelinedTransferCutLeavesEarlierMessagesStoredOnce) {
    // The cut comes in the second batch, while the first is being stored.
    const int count = int(kStoreBatchMessages) + 60;
    const int cutAt = int(kStoreBatchMessages) + 40;
    std::vector<std::string> messages;
    for (int i = 1; i <= count; ++i) messages.push_back(Message("c" + std::to_string(i) + "@x", std::to_string(i) + "\r\n"));
    server.messages = messages;
    server.capabilities = {"UIDL", "PIPELINING"};
    server.joinReplies = true;
    bool cut = false;
    server.hook = [&](const std::string& command) -> std::optional<FakeReply> {
        // Only the first RETR of message cutAt is cut: it sends the status line and "Date: ", then
        // closes.
        if (command != "RETR " + std::to_string(cutAt) || cut) return std::nullopt;
        cut = true;
        return FakeReply{{"+OK\r\nDate: "}, FakeReply::Then::kClose};
    };
    // What was received before the cut is stored and counted, but never deleted.
    EXPECT_EQ(Retrieve(true), cutAt - 1);
    EXPECT_NE(LastFailure().find("message " + std::to_string(cutAt) + ": transfer ended early"), std::string::npos)
        << LastFailure();
    EXPECT_EQ(Files().size(), size_t(cutAt - 1));
    // Nothing left the server, not even the messages stored before the cut.
    EXPECT_EQ(server.Remaining().size(), size_t(count));
    // The next call deletes those by their ids and fetches only the rest.
    const Account account{"127.0.0.1", server.user.c_str(), server.password.c_str(), server.Port(), milliseconds(5000)};
    // The recorded ids let the first cutAt-1 messages be deleted without fetching, so only the
    // last 21 are fetched and counted.
    EXPECT_EQ(RetrieveAllMessages(account, box.c_str(), ".eml", 1), count - cutAt + 1);
    EXPECT_EQ(LastFailure(), "");
    EXPECT_EQ(Files().size(), size_t(count));
    EXPECT_TRUE(server.Remaining().empty());
    // Every file holds its message, and the total of `count` files shows none was stored twice.
    for (int i = 1; i <= count; ++i)
        EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_c" + std::to_string(i) + "@x.eml"), messages[size_t(i - 1)]);
}

TEST_F(RetrieveTest, SilenceMidTransferEndsTheCall) {
    server.messages = {Message("slow@x", "1\r\n"), Message("next@x", "2\r\n")};
    // RETR 1 sends the status line and "Date: ", then nothing more.
    Reply("RETR 1", FakeReply{{"+OK\r\nDate: "}, FakeReply::Then::kSilence});
    // A wait of 200 ms per receive; the call gives up without storing anything.
    EXPECT_EQ(Retrieve(true, milliseconds(200)), 0);
    // The log ends at RETR 1: the call ends without asking for anything else and without QUIT.
    EXPECT_TRUE(server.Received().ends_with("RETR 1\n")) << server.Received();
    // The failure text quotes the wait in milliseconds.
    EXPECT_NE(LastFailure().find("no answer within 200 ms"), std::string::npos) << LastFailure();
}

TEST_F(RetrieveTest, DripFedTransferEndsAtTheCallsDeadline) {
    // A byte every 300 ms: no wait of 1 s runs out, but the 2 s of the whole call do.
    const std::string slow = Message("slow@x", "3\r\n");
    server.messages = {Message("a@x", "1\r\n"), Message("b@x", "2\r\n"), slow, Message("d@x", "4\r\n")};
    FakeReply drip{{"+OK\r\n"}};
    // Each byte of the message is a piece of its own, sent with a 300 ms pause in between.
    for (const char c : slow) drip.pieces.emplace_back(1, c);
    drip.pause = milliseconds(300);
    // Captured by reference so that only the first RETR 3 drips; the second call gets a normal
    // reply.
    bool dripped = false;  // only the first RETR 3
    server.hook = [&](const std::string& command) -> std::optional<FakeReply> {
        if (command != "RETR 3" || dripped) return std::nullopt;
        dripped = true;
        return drip;
    };
    server.Start();
    Account account{"127.0.0.1", server.user.c_str(), server.password.c_str(), server.Port(), milliseconds(1000)};
    // callLimit bounds the whole call, separately from the per-receive wait.
    account.callLimit = milliseconds(2000);
    const auto start = std::chrono::steady_clock::now();
    // What was stored before stays stored and counted; the connection is dropped
    // without QUIT, so the server deletes nothing.
    EXPECT_EQ(RetrieveAllMessages(account, box.c_str(), ".eml", 1), 2);
    const auto took = std::chrono::steady_clock::now() - start;
    // The call ends near the 2 s limit, not at any single 1 s wait and not after the whole drip.
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(2900));
    // The failure names message 3 and the whole-call limit in seconds.
    EXPECT_NE(LastFailure().find("message 3: transfer ended early (receive: the fetch took longer than 2 s"),
              std::string::npos)
        << LastFailure();
    // No DELE and no QUIT: the connection is dropped, so the server deletes nothing.
    EXPECT_EQ(server.Received().find("DELE"), std::string::npos) << server.Received();
    EXPECT_EQ(server.Received().find("QUIT"), std::string::npos) << server.Received();
    EXPECT_EQ(server.Remaining().size(), 4u);
    EXPECT_EQ(Files().size(), 2u);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_a@x.eml"), server.messages[0]);

    // The ids of the stored ones were recorded: the next call deletes them
    // without fetching them again, within the deadline as every normal call.
    account.wait = milliseconds(5000);
    const size_t before = server.Received().size();
    // Messages 1 and 2 are deleted by their recorded ids; messages 3 and 4 are fetched and
    // counted, which gives 2.
    EXPECT_EQ(RetrieveAllMessages(account, box.c_str(), ".eml", 1), 2);
    EXPECT_EQ(LastFailure(), "");
    const std::string session = server.Received().substr(before);
    // Only this call's part of the log is searched, and message 1 is not fetched again.
    EXPECT_EQ(session.find("RETR 1"), std::string::npos) << session;
    EXPECT_TRUE(server.Remaining().empty());
    EXPECT_EQ(Files().size(), 4u);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_slow@x.eml"), slow);
}

// LIST may report up to 4 bytes more than the transfer brings: with a message of N bytes, a LIST
// size of N+4 is accepted, N+5 is not.
TEST_F(RetrieveTest, SizeTestAllowsFourBytesShort) {
    struct Case {
        int extra;  // LIST reports the size plus this
        int32_t counted;
    };
    for (const Case& k : {Case{0, 1}, Case{4, 1}, Case{5, 0}}) {
        FakePop3Server s;
        s.messages = {Message("m@x", "body\r\n")};
        // The reported size is the real size plus `extra`.
        const std::string size = std::to_string(s.messages[0].size() + size_t(k.extra));
        s.hook = [size](const std::string& command) -> std::optional<FakeReply> {
            if (command == "LIST 1") return FakeReply{{"+OK 1 " + size + "\r\n"}};
            return std::nullopt;
        };
        s.Start();
        TempBox d;
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1), k.counted) << k.extra;
        // A rejected transfer is not counted and its message stays on the server.
        EXPECT_EQ(s.Remaining().size(), k.counted ? 0u : 1u) << k.extra;
    }
}

// Each case refuses one command, matched by prefix, and checks the result, the files, what remains
// on the server and the failure text.
TEST_F(RetrieveTest, ErrAtEachStep) {
    struct Case {
        const char* command;  // refused with -ERR
        int32_t result;
        size_t stored;     // files in the box
        size_t remaining;  // messages on the server afterwards
        const char* failure;  // part of LastFailure(); null: none noted
    };
    // A refused login gives -3; a refused STAT stores nothing; a refused TOP, LIST or DELE still
    // stores the message; a refused QUIT leaves the deletions uncommitted.
    const Case cases[] = {
        {"USER", -3, 0, 1, "refused the user name"},
        {"PASS", -3, 0, 1, "refused the login"},
        {"STAT", 0, 0, 1, "STAT: no message count"},
        {"TOP", 1, 1, 0, nullptr},                 // no header, so no Status: fetched
        {"LIST", 1, 1, 0, "LIST 1: no size"},      // no size to hold the transfer against
        {"RETR", 0, 0, 1, "message 1: RETR refused"},
        {"DELE", 1, 1, 1, "DELE 1: refused"},      // stored; the server keeps its copy
        {"QUIT", 1, 1, 1, "the server refused QUIT"},  // deletions not done
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        FakePop3Server s;
        s.messages = {Message("m@x", "body\r\n")};
        const std::string command = c.command;
        s.hook = [command](const std::string& line) -> std::optional<FakeReply> {
            if (line.rfind(command, 0) == 0) return FakeReply{{"-ERR refused\r\n"}};
            return std::nullopt;
        };
        s.Start();
        TempBox d;
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1), c.result);
        EXPECT_EQ(FilesIn(d.Path()), c.stored);
        EXPECT_EQ(s.Remaining().size(), c.remaining);
        // QUIT is sent last in every case, even after a refused login.
        EXPECT_TRUE(s.Received().ends_with("QUIT\n")) << s.Received();
        // A case with a null failure expects LastFailure() to stay empty.
        if (c.failure) EXPECT_NE(LastFailure().find(c.failure), std::string::npos) << LastFailure();
        else EXPECT_EQ(LastFailure(), "");
    }
}

TEST_F(RetrieveTest, HeaderWithoutEndIsCappedAndTheDialogueStaysInStep) {
    // Without an empty line TOP sends the whole message; a Status line past
    // the cap is not seen, the message is fetched whole all the same.
    std::string endless = "Message-ID: <long@x>\r\n";
    while (endless.size() < kMaxHeaderBlock + 100000) endless += "X-Filler: " + std::string(70, 'f') + "\r\n";
    endless += "Status: RO\r\n";
    const std::string next = Message("next@x", "2\r\n");
    // No Date header and no empty line, so the stored name is NO_DATE_ with the id.
    server.messages = {endless, next};
    // Both are stored: the capped header did not hide the read mark's absence, and the rest of the
    // TOP reply was consumed so the next message's dialogue starts in step.
    EXPECT_EQ(Retrieve(true), 2);
    // EXPECT_TRUE over the comparison keeps a failure report from printing both very large
    // strings.
    EXPECT_TRUE(ReadWholeFile(box + "/NO_DATE_long@x.eml") == endless);
    EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_next@x.eml"), next);
    EXPECT_TRUE(server.Remaining().empty());
}

TEST_F(RetrieveTest, OverlongStatusLineEndsTheCall) {
    server.messages = {Message("m@x", "1\r\n")};
    // A status line longer than kMaxStatusLine with no line end, followed by silence: the call
    // must stop on the length instead of waiting.
    Reply("STAT", FakeReply{{"+OK " + std::string(kMaxStatusLine + 10, '9')}, FakeReply::Then::kSilence});
    EXPECT_EQ(Retrieve(true), 0);
    EXPECT_NE(LastFailure().find("status line longer"), std::string::npos) << LastFailure();
    // The call ends before any message is fetched.
    EXPECT_EQ(Count("RETR"), 0u);
}

TEST_F(RetrieveTest, FailedListStillCountsAStoredMessage) {
    server.messages = {Message("m@x", "body\r\n")};
    // LIST refused for every message: there is no size to check, yet the message is stored,
    // counted and deleted.
    Reply("LIST", FakeReply{{"-ERR\r\n"}});
    EXPECT_EQ(Retrieve(true), 1);
    EXPECT_TRUE(server.Remaining().empty());
}

TEST_F(RetrieveTest, StatWithoutCountFetchesNothing) {
    // STAT refused, and STAT answered "+OK" without a count: both give no messages.
    for (const char* stat : {"-ERR\r\n", "+OK\r\n"}) {
        FakePop3Server s;
        s.messages = {Message("m@x", "body\r\n")};
        const FakeReply reply{{stat}};
        s.hook = [reply](const std::string& command) -> std::optional<FakeReply> {
            if (command == "STAT") return reply;
            return std::nullopt;
        };
        s.Start();
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        EXPECT_EQ(RetrieveAllMessages(account, box.c_str(), ".eml", 1), 0) << stat;
        // The exact log shows the order of a call with no count: CAPA, USER, PASS, STAT and
        // straight to QUIT, with no UIDL.
        EXPECT_EQ(s.Received(), "CAPA\nUSER alice\nPASS hunter2-secret\nSTAT\nQUIT\n");
    }
}

TEST_F(RetrieveTest, ClaimedCountsAndNumbersSizeNothing) {
    // A server, or anyone before TLS, may claim any count or message number.
    // Here a call looks at 5 messages at most; the server holds 3.
    struct Case {
        const char* command;  // answered with `reply`
        std::string reply;
        const char* failure;  // part of LastFailure() after the first call; null: none noted
    };
    // Claimed counts and ids beyond the server's three messages or beyond any integer must not
    // make the call look past its own limit of 5.
    const Case cases[] = {
        {"STAT", "+OK 2147483647 0\r\n", "the server lists 2147483647 messages"},
        {"STAT", "+OK 5 0\r\n", "LIST 4: no size"},
        // More lines than STAT said, numbers beyond it and beyond any integer.
        {"UIDL", "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n4 u4\r\n2147483647 big\r\n99999999999999999999 bigger\r\n.\r\n",
         nullptr},
        {"LIST", "+OK 2147483648 99999999999\r\n", "LIST 1: no size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakePop3Server s;
        s.messages = {Message("a@x", "1\r\n"), Message("b@x", "2\r\n"), Message("c@x", "3\r\n")};
        const std::string command = c.command;
        const FakeReply reply{{c.reply}};
        s.hook = [command, reply](const std::string& line) -> std::optional<FakeReply> {
            if (line.rfind(command, 0) == 0) return reply;
            return std::nullopt;
        };
        s.Start();
        TempBox d;
        // The sixth field is the most messages one call looks at, here 5.
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000), 5};
        // Deletion off; the three real messages are stored in every case.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 0), 3);
        if (c.failure) EXPECT_NE(LastFailure().find(c.failure), std::string::npos) << LastFailure();
        else EXPECT_EQ(LastFailure(), "");
        // Message 6 lies past the limit of 5, so it is never asked for.
        for (const char* beyond : {"TOP 6 ", "LIST 6", "RETR 6"})
            EXPECT_EQ(s.Received().find(beyond), std::string::npos) << beyond;
        // The ids that were listed for real are recorded: nothing comes twice.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 0), 0);
        EXPECT_EQ(FilesIn(d.Path()), 3u);
    }
}

TEST_F(RetrieveTest, FailedWriteLeavesNoFileAndNoDeletion) {
    server.messages = {Message("big@x", std::string(200000, 'b') + "\r\n")};
    // A file size limit makes the write fail as a full disk would.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // With SIGXFSZ ignored, exceeding the file size limit makes the write fail with an error
    // instead of ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The limit of 100000 bytes is half the size of the 200001-byte body, so the write is cut
    // partway.
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int32_t result = Retrieve(true);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, 0);
    // No final file and no partial temporary file remain in the box.
    EXPECT_TRUE(Files().empty());
    // Nothing was stored, so nothing is deleted and the message stays on the server.
    EXPECT_EQ(Count("DELE"), 0u);
    EXPECT_EQ(server.Remaining().size(), 1u);
    EXPECT_NE(LastFailure().find("writing"), std::string::npos) << LastFailure();
}

TEST_F(RetrieveTest, MissingBoxStoresNothingAndDeletesNothing) {
    // With the box gone the call must store nothing, so it never fetches or deletes.
    std::filesystem::remove(box);
    server.messages = {Message("m@x", "body\r\n")};
    EXPECT_EQ(Retrieve(true), 0);
    EXPECT_EQ(Count("RETR"), 0u);
    EXPECT_EQ(Count("DELE"), 0u);
    EXPECT_EQ(server.Remaining().size(), 1u);
    // TearDown iterates the box and would throw on a missing directory.
    std::filesystem::create_directory(box);  // for the checks of TearDown
}

TEST_F(RetrieveTest, RefusedLoginFetchesNothingAndNeverQuotesTheServer) {
    server.messages = {Message("m@x", "body\r\n")};
    // A server that echoes the password must not get it into the failure text.
    Reply("PASS", FakeReply{{"-ERR bad password hunter2-secret\r\n"}});
    // A refused login gives -3.
    EXPECT_EQ(Retrieve(true), -3);
    // After the refused PASS the call sends only QUIT.
    EXPECT_EQ(server.Received(), "CAPA\nUSER alice\nPASS hunter2-secret\nQUIT\n");
    EXPECT_FALSE(LastFailure().empty());
}

TEST_F(RetrieveTest, FailedConnectionOrGreeting) {
    // A -ERR greeting ends the call with -1 before any command is sent.
    server.greeting = FakeReply{{"-ERR busy\r\n"}};
    EXPECT_EQ(Retrieve(true), -1);
    EXPECT_EQ(server.Received(), "");
    uint16_t port;
    {
        // A server that is never started and is destroyed at the end of this block leaves a port
        // that nothing answers on.
        FakePop3Server closed;
        port = closed.Port();
    }
    const Account nobody{"127.0.0.1", "alice", "pw", port, milliseconds(2000)};
    // A failed connection gives -1 from RetrieveAllMessages but -3 from CheckForMail and
    // GetMessageSize.
    EXPECT_EQ(RetrieveAllMessages(nobody, box.c_str(), ".eml", 1), -1);
    EXPECT_EQ(CheckForMail(nobody), -3);
    EXPECT_EQ(GetMessageSize(nobody, 1), -3);
}

TEST_F(RetrieveTest, CheckForMailAndMessageSize) {
    server.messages = {Message("a@x", "1\r\n"), Message("b@x", "22\r\n")};
    server.Start();
    const Account account{"127.0.0.1", server.user.c_str(), server.password.c_str(), server.Port(),
                          milliseconds(5000)};
    // CheckForMail returns the number of messages on the server.
    EXPECT_EQ(CheckForMail(account), 2);
    // GetMessageSize returns the size of the numbered message in bytes.
    EXPECT_EQ(GetMessageSize(account, 2), static_cast<int32_t>(server.messages[1].size()));
    // A number past the last message gives -3, as does a refused login.
    EXPECT_EQ(GetMessageSize(account, 3), -3);
    const Account wrong{"127.0.0.1", "alice", "wrong", server.Port(), milliseconds(5000)};
    EXPECT_EQ(CheckForMail(wrong), -3);
    // Neither function deletes anything.
    EXPECT_EQ(server.Remaining().size(), 2u);
}

// Several calls against one server, as the receive extension makes them over time.
class UniqueIdTest : public RetrieveTest {
protected:
    // Three messages with ids "uid-1" to "uid-3" by the fake server's default; the server is not
    // started here, so tests can set a hook first.
    void SetUp() override {
        RetrieveTest::SetUp();
        server.messages = {Message("a@x", "1\r\n"), Message("b@x", "2\r\n"), Message("c@x", "3\r\n")};
    }

    // Does not start the server. `session` is set to the part of the cumulative log that this call
    // sent.
    int32_t Call(bool deleteOn, int32_t mostMessages = kMaxMessagesPerCall) {
        const Account account{"127.0.0.1", server.user.c_str(), server.password.c_str(), server.Port(),
                              milliseconds(5000), mostMessages};
        const size_t before = server.Received().size();
        const int32_t result = RetrieveAllMessages(account, box.c_str(), ".eml", deleteOn ? 1 : 0);
        session = server.Received().substr(before);
        return result;
    }

    // Stored messages (the record and temporary files left out).
    size_t Stored() const {
        size_t count = 0;
        // Counts names that do not start with a dot.
        for (const auto& [name, content] : Files()) count += name[0] != '.';
        return count;
    }

    std::string Record() const { return RecordOf(box); }

    std::string session;  // what the last Call sent
};

// With deletion off, ids recorded in the first call keep the second from fetching anything.
TEST_F(UniqueIdTest, KeepModeStoresEachMessageOnceAndFetchesNewOnes) {
    server.Start();
    EXPECT_EQ(Call(false), 3);
    EXPECT_EQ(Stored(), 3u);
    // Nothing new: no per-message command at all.
    EXPECT_EQ(Call(false), 0);
    // With nothing new the call sends only STAT and UIDL after login, then QUIT: no TOP, LIST or
    // RETR.
    EXPECT_EQ(session, "CAPA\nUSER alice\nPASS hunter2-secret\nSTAT\nUIDL\nQUIT\n");
    EXPECT_EQ(Stored(), 3u);
    // A new message arrives as message 4 with id "uid-4".
    server.Deliver(Message("d@x", "4\r\n"));
    EXPECT_EQ(Call(false), 1);
    // Only the new one is fetched; the old ones are skipped by id.
    EXPECT_EQ(session.find("RETR 1"), std::string::npos);
    EXPECT_NE(session.find("RETR 4"), std::string::npos);
    EXPECT_EQ(Stored(), 4u);
    EXPECT_TRUE(std::filesystem::exists(box + "/" + Key() + "_d@x.eml"));
    // Deletion is off, so all four remain.
    EXPECT_EQ(server.Remaining().size(), 4u);
}

TEST_F(UniqueIdTest, CutBeforeQuitThenDeleteModeDeletesWithoutFetchingAgain) {
    // The server never sees QUIT, so it keeps every message it was asked to delete.
    bool cut = true;
    // While `cut` is true the server closes on QUIT, so none of the deletes are committed.
    server.hook = [&](const std::string& command) -> std::optional<FakeReply> {
        if (cut && command == "QUIT") return FakeReply{{}, FakeReply::Then::kClose};
        return std::nullopt;
    };
    server.Start();
    // All three are stored and counted, but the server still holds them.
    EXPECT_EQ(Call(true), 3);
    EXPECT_EQ(server.Remaining().size(), 3u);
    cut = false;
    // The second call finds the ids recorded and deletes by id alone.
    EXPECT_EQ(Call(true), 0);
    // No RETR and no TOP: the stored copies stand for the messages.
    EXPECT_EQ(session.find("RETR"), std::string::npos) << session;
    EXPECT_EQ(session.find("TOP"), std::string::npos) << session;
    EXPECT_NE(session.find("DELE 3"), std::string::npos) << session;
    EXPECT_TRUE(server.Remaining().empty());
    EXPECT_EQ(Stored(), 3u);
    // The ids of the deleted messages leave the record with them, at once.
    EXPECT_EQ(Record().find("uid-"), std::string::npos) << Record();
}

// RFC 1939 lets a server give a new message the id of a deleted one. An id
// kept after its deletion was committed would pass the new message for one
// already stored: deleted unread, or never fetched.
TEST_F(UniqueIdTest, AnIdTheServerReusesAfterADeletionIsANewMessage) {
    for (const bool deleteNext : {true, false}) {
        SCOPED_TRACE(deleteNext ? "deletion on" : "deletion off");
        FakePop3Server s;
        s.messages = server.messages;
        s.Start();
        TempBox d;
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        // The first call fetches and deletes all three; the record then holds none of their ids.
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1), 3);
        EXPECT_TRUE(s.Remaining().empty());
        EXPECT_EQ(RecordOf(d.Path()).find("uid-"), std::string::npos) << RecordOf(d.Path());

        // A new message is given the id "uid-2" and becomes message 1 on the server.
        s.Deliver(Message("new@x", "fresh\r\n"), "uid-2");
        const size_t before = s.Received().size();
        EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", deleteNext ? 1 : 0), 1) << LastFailure();
        // The reused id is not taken for a stored message: message 1 is fetched.
        EXPECT_NE(s.Received().find("RETR 1", before), std::string::npos) << s.Received().substr(before);
        EXPECT_EQ(ReadWholeFile(d.File(Key() + "_new@x.eml")), Message("new@x", "fresh\r\n"));
        // With deletion on the new message is deleted after it is stored; with it off it stays.
        EXPECT_EQ(s.Remaining().size(), deleteNext ? 0u : 1u);
    }
}

// A listing that ends before its terminating line shows only some messages:
// taken whole, the others would lose their ids and be fetched again.
TEST_F(UniqueIdTest, AUidlListingCutShortFetchesDeletesAndForgetsNothing) {
    for (const bool deleteOn : {false, true}) {
        for (const std::vector<std::string>& cut : std::vector<std::vector<std::string>>{
                 {"+OK\r\n1 uid-1\r\n"}, {"+OK\r\n1 uid-1\r\n2 ui"}, {"+OK\r\n"}}) {
            SCOPED_TRACE(cut.back() + (deleteOn ? " deletion on" : " deletion off"));
            FakePop3Server s;
            s.messages = server.messages;
            bool cutNext = false;
            s.hook = [&](const std::string& command) -> std::optional<FakeReply> {
                // Captured by reference: UIDL is cut only while cutNext is true.
                if (cutNext && command == "UIDL") return FakeReply{cut, FakeReply::Then::kClose};
                return std::nullopt;
            };
            s.Start();
            TempBox d;
            const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
            // Stored, never deleted: the record holds all three ids.
            EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 0), 3);
            const std::string record = RecordOf(d.Path());
            s.Deliver(Message("d@x", "4\r\n"));

            cutNext = true;
            const size_t before = s.Received().size();
            // The call with the cut listing stores nothing and counts 0.
            EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", deleteOn ? 1 : 0), 0);
            const std::string session = s.Received().substr(before);
            // Nothing per message is sent: no TOP, LIST, RETR or DELE.
            for (const char* command : {"TOP", "LIST", "RETR", "DELE"})
                EXPECT_EQ(session.find(command), std::string::npos) << session;
            EXPECT_NE(LastFailure().find("UIDL"), std::string::npos) << LastFailure();
            // The record is left exactly as it was, byte for byte.
            EXPECT_EQ(RecordOf(d.Path()), record);

            // The next whole listing fetches only the new message.
            cutNext = false;
            // With a whole listing only the delivered message is fetched, and the box holds four
            // files.
            EXPECT_EQ(RetrieveAllMessages(account, d.Path().c_str(), ".eml", 0), 1);
            EXPECT_EQ(FilesIn(d.Path()), 4u);
        }
    }
}

// What the record says decides what is skipped and, with deletion on, deleted
// unread. A record that mail could have written, or one that does not verify,
// counts as none: everything is fetched again, nothing deleted unread.
TEST_F(UniqueIdTest, OnlyARecordOfOursThatVerifiesIsTrusted) {
    // The account line of earlier versions: host and user in hexadecimal.
    auto hex = [](const std::string& text) {
        std::string out;
        char two[3];
        // Each byte becomes two lowercase hex digits; the buffer holds the two digits and
        // snprintf's terminating null.
        for (const unsigned char c : text) std::snprintf(two, sizeof two, "%02x", c), out += two;
        return out;
    };
    // An account line of the host and user in hex, then one id per line.
    const std::string oldForm = "account " + hex("127.0.0.1") + " " + hex("alice") + "\nuid-1\nuid-2\nuid-3\n";
    enum class Plant { kNone, kOldFile, kOldSymlink, kRecord };
    // Each case plants a record, runs one call with deletion on and checks whether the record was
    // trusted.
    const struct {
        const char* what;
        Plant plant;
        std::string text;     // the planted content (the record: applied to a valid one, below)
        mode_t mode;
        bool trusted;         // nothing fetched
    } cases[] = {
        {"a valid record", Plant::kRecord, "", 0600, true},
        {"a record with a changed id", Plant::kRecord, "uid-1>uid-9", 0600, false},
        {"a record cut short", Plant::kRecord, "cut", 0600, false},
        {"a record of another account", Plant::kRecord, "account>account 00", 0600, false},
        {"a valid record that Save did not write (mode 0644)", Plant::kRecord, "", 0644, false},
        {"the old record, as earlier versions wrote it", Plant::kOldFile, oldForm, 0600, true},
        {"an attachment taking the old record's name", Plant::kOldFile, oldForm, 0644, false},
        {"the old name linked elsewhere", Plant::kOldSymlink, oldForm, 0600, false},
        {"the old name, another account", Plant::kOldFile, "account 00 00\nuid-1\nuid-2\nuid-3\n", 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePop3Server s;
        s.messages = server.messages;
        s.Start();
        TempBox d;
        // The record for this box, host and user; Path() is beside the box and OldPath() is inside
        // it, as the checks below show.
        UidRecord record(d.Path(), "127.0.0.1", "alice");
        if (c.plant == Plant::kRecord) {
            FailureRecord failures;
            // Loading from an empty box must succeed before ids are added and saved.
            ASSERT_TRUE(record.Load(failures));
            for (const char* uid : {"uid-1", "uid-2", "uid-3"}) record.Add(uid);
            ASSERT_TRUE(record.Save(failures)) << failures.Text();
            std::string text = ReadWholeFile(record.Path());
            if (c.text == "cut") {
                // Cuts the record at the last "end ", removing that line and everything after it.
                text.resize(text.rfind("end "));
            } else if (const size_t arrow = c.text.find('>'); arrow != std::string::npos) {
                const std::string from = c.text.substr(0, arrow);
                // The part to replace must be in the saved record, or the case would test nothing.
                ASSERT_NE(text.find(from), std::string::npos);
                text.replace(text.find(from), from.size(), c.text.substr(arrow + 1));
            }
            // The record is rewritten after Save, then given the case's mode; the 0644 case keeps
            // valid content under another mode.
            kovax::testing::WriteWholeFile(record.Path(), text);
            ::chmod(record.Path().c_str(), c.mode);
        } else if (c.plant == Plant::kOldFile) {
            kovax::testing::WriteWholeFile(record.OldPath(), c.text);
            ::chmod(record.OldPath().c_str(), c.mode);
        } else if (c.plant == Plant::kOldSymlink) {
            // A file outside the box, reached by a symbolic link at the old record's name.
            const std::string elsewhere = d.Path() + "/../elsewhere";
            kovax::testing::WriteWholeFile(elsewhere, c.text);
            ::chmod(elsewhere.c_str(), c.mode);
            std::filesystem::create_symlink(elsewhere, record.OldPath());
        }
        const Account account{"127.0.0.1", s.user.c_str(), s.password.c_str(), s.Port(), milliseconds(5000)};
        // Deletion is on, so trusting a wrong record would delete messages unread.
        const int32_t stored = RetrieveAllMessages(account, d.Path().c_str(), ".eml", 1);
        const std::string session = s.Received();
        if (c.trusted) {
            // Trusted: the three messages are deleted by id, nothing is stored and nothing
            // fetched.
            EXPECT_EQ(stored, 0);
            EXPECT_EQ(session.find("RETR"), std::string::npos) << session;
        } else {
            // Every message fetched before its DELE: none deleted unread.
            EXPECT_EQ(stored, 3) << LastFailure();
            for (int n = 1; n <= 3; ++n)
                EXPECT_LT(session.find("RETR " + std::to_string(n)), session.find("DELE " + std::to_string(n)))
                    << session;
        }
        // Whatever was found, the record now lives beside the box and verifies.
        EXPECT_TRUE(std::filesystem::is_regular_file(record.Path()));
        // The record starts with its fixed header tag.
        EXPECT_EQ(RecordOf(d.Path()).rfind("kovax-fennick-uidl", 0), 0u);
        // An old record taken over is gone from the box; anything else there stays.
        if (c.plant == Plant::kOldFile && c.trusted) EXPECT_FALSE(std::filesystem::exists(record.OldPath()));
    }
}

TEST_F(UniqueIdTest, ServerWithoutUidlFetchesAsBefore) {
    // The server does not offer UIDL, so no ids can be recorded.
    server.offersUidl = false;
    server.Start();
    EXPECT_EQ(Call(false), 3);
    // The second call fetches all three again.
    EXPECT_EQ(Call(false), 3);
    // Six files: the second copies get _002 names.
    EXPECT_EQ(Stored(), 6u);
    EXPECT_TRUE(std::filesystem::exists(box + "/" + Key() + "_a@x_002.eml"));
    // No record file is written.
    EXPECT_EQ(Record(), "");
}

TEST_F(UniqueIdTest, OddIdsAreRecordedAndUnusableOnesFetchedAgain) {
    // Ids with characters no file name may hold, a long one within bounds,
    // one too long, and one given to two messages.
    server.messages.push_back(Message("d@x", "4\r\n"));
    server.messages.push_back(Message("e@x", "5\r\n"));
    // Five ids for five messages: one with characters no file name may hold, one of 300 bytes, one
    // of kMaxUidBytes+1 bytes, and one given to two messages.
    server.uids = {"a/b\\c:*?\"<>|..", std::string(300, 'L'), std::string(kMaxUidBytes + 1, 'X'), "twice",
                   "twice"};
    server.Start();
    // All five are stored on the first call.
    EXPECT_EQ(Call(false), 5);
    // The second call skips messages 1 and 2 but fetches 3, 4 and 5 again, whose ids cannot be
    // used.
    EXPECT_EQ(Call(false), 3);
    EXPECT_EQ(session.find("RETR 1"), std::string::npos) << session;
    EXPECT_EQ(session.find("RETR 2"), std::string::npos) << session;
    // Five files plus three second copies gives eight.
    EXPECT_EQ(Stored(), 8u);
    EXPECT_TRUE(std::filesystem::exists(box + "/" + Key() + "_c@x_002.eml"));
    // The id with odd characters is stored in the record as it came.
    EXPECT_NE(Record().find(server.uids[0] + "\n"), std::string::npos);
    // A duplicated id is recorded for neither message.
    EXPECT_EQ(Record().find("twice"), std::string::npos);
}

TEST_F(UniqueIdTest, EachAccountHasItsOwnRecord) {
    server.Start();
    EXPECT_EQ(Call(false), 3);
    // Another account with the same ids, fetched into the same box.
    FakePop3Server other;
    // A second server with another user name and the same default ids.
    other.user = "bob";
    other.messages = {Message("z@x", "z\r\n")};
    other.Start();
    const Account bob{"127.0.0.1", "bob", other.password.c_str(), other.Port(), milliseconds(5000)};
    // Its own record: its message is fetched once, then skipped.
    EXPECT_EQ(RetrieveAllMessages(bob, box.c_str(), ".eml", 0), 1);
    EXPECT_EQ(RetrieveAllMessages(bob, box.c_str(), ".eml", 0), 0);
    // The same account written with another case of the host name is the same account.
    const Account upper{"LOCALHOST", server.user.c_str(), server.password.c_str(), server.Port(),
                        milliseconds(5000)};
    const Account lower{"localhost", server.user.c_str(), server.password.c_str(), server.Port(),
                        milliseconds(5000)};
    EXPECT_EQ(RetrieveAllMessages(lower, box.c_str(), ".eml", 0), 3);
    // The same host in upper case counts as the same account and finds its ids.
    EXPECT_EQ(RetrieveAllMessages(upper, box.c_str(), ".eml", 0), 0);
    // Three from the first account, one from the second and three from the "localhost" account
    // give seven.
    EXPECT_EQ(Stored(), 7u);
}

TEST_F(UniqueIdTest, CallThatSawPartOfTheListingForgetsNoId) {
    // Seven messages in all, with ids "uid-1" to "uid-7".
    for (const char* id : {"d@x", "e@x", "f@x", "g@x"}) server.messages.push_back(Message(id, "more\r\n"));
    server.Start();
    EXPECT_EQ(Call(false), 7);
    // Messages 6 and 7 are past what this call looks at, not gone from the server.
    EXPECT_EQ(Call(false, 5), 0);
    EXPECT_NE(LastFailure().find("lists 7 messages"), std::string::npos) << LastFailure();
    // The ids of messages 6 and 7 are kept, though this call did not look at those messages.
    EXPECT_NE(Record().find("uid-7\n"), std::string::npos) << Record();
    // A call without the limit finds all seven already stored.
    EXPECT_EQ(Call(false), 0);
    EXPECT_EQ(Stored(), 7u);
}

TEST_F(UniqueIdTest, RecordIsWrittenBeforeAnyDelete) {
    // DELE n is refused unless the record already holds "uid-n" when the server receives it.
    server.hook = [&](const std::string& command) -> std::optional<FakeReply> {
        if (command.rfind("DELE ", 0) == 0) {
            const std::string uid = "uid-" + command.substr(5) + "\n";
            if (Record().find(uid) == std::string::npos) return FakeReply{{"-ERR test: not recorded yet\r\n"}};
        }
        return std::nullopt;
    };
    server.Start();
    EXPECT_EQ(Call(true), 3);
    // Every DELE was accepted, so the record was written before the first of them.
    EXPECT_TRUE(server.Remaining().empty()) << LastFailure();
}

// ParseUidList returns one entry per message number from 0 to the total; index 0 and numbers with
// no usable id stay empty.
TEST(ParseUidList, TakesWellFormedLinesOnly) {
    const std::string listing =
        "+OK 7 messages\r\n"
        "1 one\r\n"
        "2  leading-space\r\n"
        "3 tab\there\r\n"
        "x 4\r\n"
        "9 beyond-total\r\n"
        "0 zero\r\n"
        "4\r\n"
        "5 five\r\n"
        "6 five\r\n"
        "7 " + std::string(kMaxUidBytes, '~') + "\r\n";
    // With a total of 7 the result has 8 entries.
    const std::vector<std::string> uids = ParseUidList(listing, 7);
    // 1 is kept. 2 has two spaces and 3 holds a tab, so both are dropped. "x 4", 9 and 0 are
    // ignored. 4 has no id. The id "five" given to 5 and 6 is dropped for both. 7, at exactly
    // kMaxUidBytes, is kept.
    const std::vector<std::string> expected = {"", "one", "", "", "", "", "", std::string(kMaxUidBytes, '~')};
    EXPECT_EQ(uids, expected);
    // An empty listing with a total of 0 still gives the single entry for index 0.
    EXPECT_EQ(ParseUidList("+OK\r\n", 0).size(), 1u);
}

}  // namespace
}  // namespace kovax::pop3

namespace kovax::pop3 {
namespace {

// The wait is read in whole seconds from 1 to 3600; unset, empty, 0, out of range, negative or
// with a unit gives kDefaultWait.
TEST(WaitSetting, TakenFromTheEnvironmentWhenValid) {
    struct Case {
        const char* value;  // null: not set
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        {nullptr, kDefaultWait}, {"", kDefaultWait},     {"5", std::chrono::seconds(5)},
        {"3600", std::chrono::seconds(3600)},            {"0", kDefaultWait},
        {"3601", kDefaultWait},  {"-1", kDefaultWait},   {"10s", kDefaultWait},
    };
    for (const Case& c : cases) {
        // The third argument 1 overwrites any value left from the previous case.
        if (c.value) ::setenv(kWaitVariable, c.value, 1);
        else ::unsetenv(kWaitVariable);
        EXPECT_EQ(WaitFromEnvironment(), c.wait) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(kWaitVariable);
}

}  // namespace
}  // namespace kovax::pop3

namespace kovax::pop3 {
namespace {

// The deadline is read in whole seconds from 1 to 86400; anything else gives kDefaultDeadline.
TEST(DeadlineSetting, TakenFromTheEnvironmentWhenValid) {
    struct Case {
        const char* value;  // null: not set
        std::chrono::milliseconds deadline;
    };
    const Case cases[] = {
        {nullptr, kDefaultDeadline}, {"", kDefaultDeadline},   {"2", std::chrono::seconds(2)},
        {"86400", std::chrono::seconds(86400)},                {"0", kDefaultDeadline},
        {"86401", kDefaultDeadline}, {"-5", kDefaultDeadline}, {"600s", kDefaultDeadline},
    };
    for (const Case& c : cases) {
        if (c.value) ::setenv(kDeadlineVariable, c.value, 1);
        else ::unsetenv(kDeadlineVariable);
        EXPECT_EQ(DeadlineFromEnvironment(), c.deadline) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(kDeadlineVariable);
}

// The port is taken from 1 to 65535; 0, 65536, a negative value or trailing text gives kPop3Port.
TEST(PortSetting, TakenFromTheEnvironmentWhenValid) {
    const std::pair<const char*, uint16_t> cases[] = {
        {nullptr, kPop3Port}, {"", kPop3Port},      {"1110", 1110},       {"65535", 65535},
        {"0", kPop3Port},     {"65536", kPop3Port}, {"-110", kPop3Port},  {"110x", kPop3Port},
    };
    for (const auto& [value, port] : cases) {
        if (value) ::setenv(kPortVariable, value, 1);
        else ::unsetenv(kPortVariable);
        EXPECT_EQ(PortFromEnvironment(), port) << (value ? value : "(unset)");
    }
    ::unsetenv(kPortVariable);
}

}  // namespace
}  // namespace kovax::pop3
