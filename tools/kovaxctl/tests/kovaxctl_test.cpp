// kovaxctl run as the administrator runs it, against throwaway installations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/account_file.h"
#include "common/config.h"
#include "common/identities.h"
#include "common/smtp_credentials.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "mailindex/mail_index.h"
#include "server/passwords.h"
#include "tools/kovaxctl/tests/kovaxctl_support.h"

namespace kovax::ctl {
namespace {

namespace fs = std::filesystem;
using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using testing::Fixtures;
using testing::Kovaxctl;
using testing::CtlRun;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the permission bits together with the setuid, setgid and sticky bits. Returns 0 when stat
// fails, so a missing file never matches an expected 0600.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets a fresh temporary root holding config, data and html paths, plus a scratch
// directory where the Kovaxctl runner keeps its stdin, stdout and stderr files.
class KovaxctlTest : public ::testing::Test {
public:
    // ctl_ is built from root_, which works because root_ is declared before ctl_ and so is
    // constructed first.
    KovaxctlTest() : ctl_(root_.File("scratch")) {}

    std::string Config() const { return root_.File("config"); }
    std::string Data() const { return root_.File("data"); }
    std::string Html() const { return root_.File("html"); }
    std::string Templates() const { return Fixtures() + "/templates"; }

    // kovaxctl on this installation with the fixture templates.
    CtlRun Ctl(std::vector<std::string> args, const std::string& input = {}) {
        // Global options must come before the subcommand, so they are inserted at the front.
        args.insert(args.begin(), {"--config", Config(), "--templates", Templates()});
        return ctl_(args, input);
    }

    void Init() {
        // /bin/true serves as the sender program, so sending in these tests does nothing.
        const CtlRun run = Ctl({"init", "--data", Data(), "--html", Html(), "--sender", "/bin/true"});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    void AddTaro() {
        // No --quota is given, so taro gets the default quota, which later tests expect to be 100
        // megabytes.
        const CtlRun run = Ctl({"useradd", "taro", "--password-stdin", "--email", "taro@kovax.test"}, "taro-pw\n");
        ASSERT_EQ(run.status, 0) << run.err;
    }
    std::string TaroDir() const { return UserDirectory(Data(), "taro"); }

protected:
    ScopedTempDir root_;
    Kovaxctl ctl_;
};

TEST_F(KovaxctlTest, InitMakesAnInstallationThatChecksClean) {
    Init();
    const std::string ini = Config() + "/KOVAX.INI";
    EXPECT_EQ(ReadIniValue(ini, "PROGRAM", "PATH"), Data());
    EXPECT_EQ(ReadIniValue(ini, "PROGRAM", "HTMLPATH"), Html());
    // LISTEN and the SMTP PORT are not given to init, so these are its defaults.
    EXPECT_EQ(ReadIniValue(ini, "SERVER", "LISTEN"), "127.0.0.1:8080");
    EXPECT_EQ(ReadIniValue(ini, "SMTP", "PORT"), "25");
    EXPECT_EQ(ReadIniValue(ini, "SENDER", "PATH"), "/bin/true");
    EXPECT_EQ(ModeOf(Config() + "/passwd"), 0600u);
    EXPECT_EQ(ModeOf(Config() + "/session.key"), 0600u);
    // The session key is 32 bytes long and readable by its owner only.
    EXPECT_EQ(fs::file_size(Config() + "/session.key"), 32u);
    EXPECT_EQ(ReadWholeFile(Data() + "/failed.htm"), ReadWholeFile(Templates() + "/failed.htm"));
    EXPECT_EQ(ReadWholeFile(Html() + "/login.htm"), ReadWholeFile(Templates() + "/login.htm"));
    EXPECT_EQ(ReadWholeFile(Html() + "/static/kovax.css"), ReadWholeFile(Templates() + "/static/kovax.css"));
    EXPECT_TRUE(fs::is_directory(Data() + "/USER"));
    EXPECT_TRUE(fs::is_directory(Html() + "/USER"));
    // No temporary file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
        // A name containing ".XXXXXX" would be a temporary file left over from an interrupted
        // replace.
        EXPECT_FALSE(entry.path().filename().string().find(".XXXXXX") != std::string::npos) << entry.path();
    }

    AddTaro();
    const CtlRun check = Ctl({"check"});
    EXPECT_EQ(check.status, 0) << check.out;
    // A healthy installation gives exactly this one line, so any extra warning fails the test.
    EXPECT_EQ(check.out, "no problems found\n");

    // A second init changes nothing and keeps the key (sessions survive).
    const std::string key = ReadWholeFile(Config() + "/session.key");
    // init without --data or --html works from the existing configuration and must not make a new
    // session key.
    const CtlRun again = Ctl({"init"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadWholeFile(Config() + "/session.key"), key);
}

TEST_F(KovaxctlTest, UserAddMakesTheUserTreeAndAccountFile) {
    Init();
    // The password holds a space. Standard input is taken up to the newline, so "hana pw" is
    // stored whole.
    const CtlRun run = Ctl({"useradd", "hanako", "--password-stdin", "--email", "hanako@kovax.test", "--quota", "250"},
                        "hana pw\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string dir = UserDirectory(Data(), "hanako");
    for (const char* sub : {"in", "out", "addressbook"}) EXPECT_TRUE(fs::is_directory(dir + "/" + sub)) << sub;
    // The user's templates name the user.
    EXPECT_EQ(ReadWholeFile(dir + "/temp1.htm"),
              "<html><body>TTTTT %s <a href=\"/x/user?TYPE=USER&USER=hanako\">hanako</a></body></html>\n");
    // The user's html directory sits under Html()/USER/ with the HexName of the user; the data
    // side uses UserDirectory.
    EXPECT_EQ(ReadWholeFile(Html() + "/USER/" + HexName("hanako") + "/folders.htm"),
              ReadWholeFile(Templates() + "/folders.htm"));
    EXPECT_EQ(ModeOf(dir + "/password.dat"), 0600u);
    const AccountFile account = ReadAccountFile(dir);
    EXPECT_EQ(account.QuotaMegabytes(), 250u);
    EXPECT_EQ(account.Email(), "hanako@kovax.test");
    EXPECT_TRUE(account.AccountsInUse().empty());
    server::PasswordFile passwd(Config() + "/passwd");
    EXPECT_TRUE(passwd.Verify("hanako", "hana pw"));
    // A prefix of the password must not verify.
    EXPECT_FALSE(passwd.Verify("hanako", "hana"));
    EXPECT_EQ(ModeOf(Config() + "/passwd"), 0600u);

    const CtlRun list = Ctl({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_THAT(list.out, HasSubstr("hanako@kovax.test"));
    EXPECT_THAT(list.out, HasSubstr("250"));

    const CtlRun change = Ctl({"passwd", "hanako", "--password-stdin"}, "new-pw\n");
    EXPECT_EQ(change.status, 0) << change.err;
    server::PasswordFile reread(Config() + "/passwd");
    EXPECT_TRUE(reread.Verify("hanako", "new-pw"));
    EXPECT_FALSE(reread.Verify("hanako", "hana pw"));
}

TEST_F(KovaxctlTest, AccountsEmailAndQuotaGoThroughTheAccountFile) {
    Init();
    AddTaro();
    // Account 1 is set with --delete, so its messages are deleted after retrieval.
    CtlRun run = Ctl({"account", "taro", "1", "--server", "pop.kovax.test", "--user", "taro1", "--password-stdin",
                   "--delete"},
                  "pop secret\n");
    ASSERT_EQ(run.status, 0) << run.err;
    run = Ctl({"account", "taro", "3", "--server", "pop3.kovax.test", "--user", "taro3", "--password-stdin"}, "p3\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("account 2 is incomplete, so account 3 is not fetched"));
    ASSERT_EQ(Ctl({"email", "taro", "taro@example.jp"}).status, 0);
    ASSERT_EQ(Ctl({"quota", "taro", "7"}).status, 0);

    AccountFile account = ReadAccountFile(TaroDir());
    EXPECT_EQ(account.Email(), "taro@example.jp");
    EXPECT_EQ(account.QuotaMegabytes(), 7u);
    Pop3Account first = account.Record(1);
    EXPECT_EQ(first.server, "pop.kovax.test");
    EXPECT_EQ(first.user, "taro1");
    EXPECT_EQ(first.password, "pop secret");
    EXPECT_TRUE(first.deleteAfterRetrieval);
    EXPECT_EQ(account.Record(3).user, "taro3");
    EXPECT_FALSE(account.Record(3).deleteAfterRetrieval);
    EXPECT_EQ(account.AccountsInUse().size(), 1u);
    EXPECT_EQ(ModeOf(TaroDir() + "/password.dat"), 0600u);

    // One field changed, the others kept; the password never shown.
    ASSERT_EQ(Ctl({"account", "taro", "1", "--keep"}).status, 0);
    first = ReadAccountFile(TaroDir()).Record(1);
    EXPECT_FALSE(first.deleteAfterRetrieval);
    EXPECT_EQ(first.password, "pop secret");
    // Showing an account prints its server but never its password.
    run = Ctl({"account", "taro", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("pop.kovax.test"));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("pop secret")));

    // --clear empties account 1 only; account 3 is left intact.
    run = Ctl({"account", "taro", "1", "--clear"});
    EXPECT_EQ(run.status, 0) << run.err;
    account = ReadAccountFile(TaroDir());
    EXPECT_TRUE(account.Record(1).server.empty());
    EXPECT_TRUE(account.Record(1).password.empty());
    EXPECT_EQ(account.Record(3).server, "pop3.kovax.test");
}

TEST_F(KovaxctlTest, SmtpLoginIsKeptOwnerOnlyAndNeverShown) {
    Init();
    AddTaro();
    CtlRun run = Ctl({"smtp", "taro"});
    EXPECT_EQ(run.status, 0) << run.err;
    // A user with no SMTP login is shown as "user -" and "password not set".
    EXPECT_THAT(run.out, HasSubstr("user -, password not set"));

    run = Ctl({"smtp", "taro", "--user", "taro@example.jp", "--password-stdin"}, "smtp secret\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string file = TaroDir() + "/" + kSmtpCredentialsName;
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ReadSmtpCredentials(TaroDir())->password, "smtp secret");

    // A new password keeps the user name; showing never shows the password.
    ASSERT_EQ(Ctl({"smtp", "taro", "--password-stdin"}, "newer\n").status, 0);
    EXPECT_EQ(ReadSmtpCredentials(TaroDir())->user, "taro@example.jp");
    EXPECT_EQ(ReadSmtpCredentials(TaroDir())->password, "newer");
    run = Ctl({"smtp", "taro"});
    EXPECT_THAT(run.out, HasSubstr("user taro@example.jp, password set"));
    // The password must appear on neither stdout nor stderr.
    EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr("newer")));
    EXPECT_EQ(Ctl({"check"}).status, 0) << Ctl({"check"}).out;

    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string error;
    };
    const std::vector<Case> refused = {
        {{"smtp", "taro", "--clear", "--user", "x"}, "", "--clear takes no other option"},
        {{"smtp", "nobody", "--user", "x", "--password-stdin"}, "pw\n", "no user nobody"},
        {{"smtp", "taro", "--user", "a\tb", "--password-stdin"}, "pw\n", "--user:"},
        {{"smtp", "taro", "--user", "x", "--password-stdin"}, "", "no password"},
    };
    for (const Case& c : refused) {
        run = Ctl(c.args, c.input);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_THAT(run.err, HasSubstr(c.error));
    }
    EXPECT_EQ(ReadSmtpCredentials(TaroDir())->password, "newer");

    // --clear removes the credentials file. After that a password alone is refused, since there is
    // no user name left to keep.
    ASSERT_EQ(Ctl({"smtp", "taro", "--clear"}).status, 0);
    EXPECT_FALSE(fs::exists(file));
    run = Ctl({"smtp", "taro", "--password-stdin"}, "pw\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("give --user"));
}

TEST_F(KovaxctlTest, AccountFileChangesWaitForTheUsersLock) {
    Init();
    AddTaro();
    pid_t pid;
    {
        // While this lock is held, kovaxctl must wait and not write the account file. The lock is
        // released at the end of the block.
        UserLock lock(TaroDir());
        ASSERT_TRUE(lock.Held());
        // Start returns at once. The quota command works without --templates, so none is given.
        pid = ctl_.Start({"--config", Config(), "quota", "taro", "42"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int status = 0;
        // WNOHANG returning 0 means the child is still running after 500 ms, and the quota is
        // still the default 100.
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "kovaxctl changed the account file under a held lock";
        EXPECT_EQ(ReadAccountFile(TaroDir()).QuotaMegabytes(), 100u);
    }
    // Once the lock is released, the waiting kovaxctl finishes and writes quota 42.
    const CtlRun run = ctl_.Wait(pid);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadAccountFile(TaroDir()).QuotaMegabytes(), 42u);
}

// The administrator gives taro the sales address, which he then may make an
// identity of; taking it back takes his identities of it too.
TEST_F(KovaxctlTest, IdentityGivesAndTakesBackAddresses) {
    Init();
    AddTaro();
    CtlRun run = Ctl({"identity", "taro", "--allow", "sales@example.jp"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("taro may send from sales@example.jp"));
    ASSERT_EQ(Ctl({"identity", "taro", "--allow", "help@example.jp"}).status, 0);
    // The same mailbox with a differently cased domain is not added again; the list keeps the
    // first spelling.
    ASSERT_EQ(Ctl({"identity", "taro", "--allow", "sales@EXAMPLE.JP"}).status, 0);  // the same mailbox
    EXPECT_EQ(ReadSenderGrants(TaroDir()), (std::vector<std::string>{"sales@example.jp", "help@example.jp"}));
    EXPECT_EQ(ModeOf(TaroDir() + "/" + kSenderGrantsFileName), 0600u);

    // Taro's identities, as the settings page would store them.
    IdentityList list;
    list.Add("sales@example.jp", "\x89\x63\x8B\xC6", "");  // "営業" in Shift-JIS
    list.Add("help@example.jp", "Help", "Help desk");
    ASSERT_TRUE(WriteIdentities(TaroDir(), list));
    run = Ctl({"identity", "taro"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("their own address and the addresses given here"));
    EXPECT_THAT(run.out, HasSubstr("given: help@example.jp"));
    EXPECT_THAT(run.out, HasSubstr("identity 0: taro@kovax.test"));
    // The listing shows the identity's display name and reports that it has no signature.
    EXPECT_THAT(run.out, HasSubstr("sales@example.jp, name \"\xE5\x96\xB6\xE6\xA5\xAD\", no signature"));

    // Revoking sales also drops taro's identity using it. Index 0 stays the own address and help
    // moves to index 1.
    run = Ctl({"identity", "taro", "--revoke", "sales@example.jp"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadSenderGrants(TaroDir()), std::vector<std::string>{"help@example.jp"});
    list = ReadIdentities(TaroDir());
    ASSERT_EQ(list.identities.size(), 2u);
    EXPECT_EQ(list.identities[1].address, "help@example.jp");
    EXPECT_EQ(Ctl({"check"}).status, 0) << Ctl({"check"}).out;

    // The refused addresses include ones carrying a second address or a line break with a header,
    // which "plain address" rejects.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"identity", "taro", "--allow", "a@b.jp", "--revoke", "a@b.jp"}, "give --allow or --revoke, not both"},
        {{"identity", "taro", "--allow", "sales"}, "\"sales\" is not a plain address"},
        {{"identity", "taro", "--allow", "a@b.jp>, c@d.jp"}, "is not a plain address"},
        {{"identity", "taro", "--allow", "a@b.jp\r\nBcc: c@d.jp"}, "is not a plain address"},
        {{"identity", "taro", "--revoke", "taro@kovax.test"}, "taro@kovax.test is not an address given to taro"},
        {{"identity", "jiro", "--allow", "a@b.jp"}, "no user jiro"},
    };
    // A snapshot taken so the test can show no refused command rewrote the identities file.
    const std::string identities = ReadWholeFile(TaroDir() + "/" + kIdentitiesFileName);
    for (const Case& c : refused) {
        run = Ctl(c.args);
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
    // The file must be byte-for-byte unchanged after all the refused commands.
    EXPECT_EQ(ReadWholeFile(TaroDir() + "/" + kIdentitiesFileName), identities);
    EXPECT_EQ(ReadSenderGrants(TaroDir()), std::vector<std::string>{"help@example.jp"});
}

TEST_F(KovaxctlTest, UserDelNeedsPurgeThenRemovesEverything) {
    Init();
    AddTaro();
    // The html path is computed before the deletion so its removal can be checked afterwards.
    const std::string html = Html() + "/USER/" + HexName("taro");
    // Without --purge, userdel exits 1 and removes nothing: the account file and the passwd entry
    // both remain.
    CtlRun run = Ctl({"userdel", "taro"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("give --purge"));
    EXPECT_TRUE(fs::exists(TaroDir() + "/password.dat"));
    EXPECT_TRUE(server::PasswordFile(Config() + "/passwd").Hash("taro"));

    run = Ctl({"userdel", "taro", "--purge"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(TaroDir()));
    EXPECT_FALSE(fs::exists(html));
    EXPECT_FALSE(server::PasswordFile(Config() + "/passwd").Hash("taro"));
    // The purge leaves no directory behind under USER.
    EXPECT_TRUE(fs::is_empty(Data() + "/USER"));
    EXPECT_EQ(Ctl({"check"}).status, 0);
}

TEST_F(KovaxctlTest, ReindexRebuildsTheMessageIndexKeepingItsMarks) {
    Init();
    AddTaro();
    const auto store = [&](const std::string& box, const std::string& id) {
        // Names are a timestamp, an underscore and the id; "one" gives "20251201120000_one.eml".
        const std::string name = "20251201120000_" + id + ".eml";
        kovax::testing::WriteWholeFile(TaroDir() + "/" + box + "/" + name,
                                "From: a@kovax.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id + ">\r\n\r\nx\r\n");
        return name;
    };
    const std::string seen = store("in", "one");
    store("in", "two");
    store("out", "three");
    {
        // The index is opened inside this block so it is closed before kovaxctl rebuilds it.
        const auto index = mailindex::MailIndex::Open(TaroDir());
        ASSERT_TRUE(index);
        ASSERT_TRUE(index->SetFlag("in", seen, mailindex::Flag::kFlagged, true));
        ASSERT_TRUE(index->MarkSeen("in", seen));
    }
    // A log file torn by a crash is no obstacle: SQLite drops its broken frames.
    kovax::testing::WriteWholeFile(TaroDir() + "/" + mailindex::kIndexFileName + "-wal", "garbage");
    CtlRun run = Ctl({"reindex", "taro"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Three messages, of which "one" was marked seen, so 2 are unread, spread over the in and out
    // boxes.
    EXPECT_THAT(run.out, HasSubstr("index of taro rebuilt: 3 messages (2 unread) in 2 boxes"));
    const auto index = mailindex::MailIndex::Open(TaroDir());
    ASSERT_TRUE(index);
    const std::optional<mailindex::MessageRow> row = index->Find("in", seen);
    ASSERT_TRUE(row);
    // The flagged and seen marks survive the rebuild.
    EXPECT_TRUE(row->seen && row->flagged);
    // The rebuilt index file is owner-only.
    EXPECT_EQ(ModeOf(TaroDir() + "/" + mailindex::kIndexFileName), 0600u);
    EXPECT_EQ(Ctl({"check"}).status, 0) << Ctl({"check"}).out;

    run = Ctl({"reindex", "nobody"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("no user nobody"));
}

TEST_F(KovaxctlTest, SearchPrintsTheHitsOfEveryBox) {
    Init();
    AddTaro();
    const auto store = [&](const std::string& box, const std::string& id, const std::string& body) {
        kovax::testing::WriteWholeFile(TaroDir() + "/" + box + "/" + id + ".eml",
                                       "From: a@kovax.test\r\nSubject: " + id +
                                           "\tsent\r\nDate: Mon, 1 Dec 2025 12:00:00 +0900\r\n"
                                           "Content-Type: text/plain; charset=UTF-8\r\n\r\n" + body + "\r\n");
    };
    // The term matches the bodies of "one" and "two" but not "three".
    store("in", "one", "定例会議のお知らせ");
    store("out", "two", "会議室の予約");
    store("out", "three", "nothing");
    CtlRun run = Ctl({"search", "taro", "会議"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Each hit line is box, file, ISO date with the message's own offset, and subject. The
    // subject's tab is shown as a space: "one\tsent" gives "one sent".
    EXPECT_THAT(run.out, HasSubstr("in\tone.eml\t2025-12-01T12:00:00+09:00\tone sent\n"));
    EXPECT_THAT(run.out, HasSubstr("out\ttwo.eml\t"));
    EXPECT_THAT(run.out, Not(HasSubstr("three")));
    // The hit count goes to stderr, so stdout holds only hit lines.
    EXPECT_THAT(run.err, HasSubstr("2 hits"));
    // "box:out" limits the search to the out box, so one.eml is not listed.
    run = Ctl({"search", "taro", "box:out 会議", "--all"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("one.eml"), std::string::npos) << run.out;
    EXPECT_THAT(run.out, HasSubstr("two.eml"));
    // Quotes and SQL-like words are taken as plain search text: the search succeeds and returns no
    // hits.
    EXPECT_EQ(Ctl({"search", "taro", "\"'; DROP TABLE messages"}).status, 0);
    // Page numbers start at 1, so --page 0 is refused with exit 1.
    EXPECT_EQ(Ctl({"search", "taro", "x", "--page", "0"}).status, 1);
    EXPECT_THAT(Ctl({"search", "nobody", "x"}).err, HasSubstr("no user nobody"));
}

TEST_F(KovaxctlTest, ErrorsSayWhatIsWrong) {
    Init();
    AddTaro();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;
    };
    // 50 characters, one more than the 49 that server and address fields allow.
    const std::string longName(50, 'h');
    // Exit 2 marks command-line usage errors; exit 1 marks values or states that are refused.
    const std::vector<Case> cases = {
        {{}, "", 2, "usage: kovaxctl"},
        {{"frobnicate"}, "", 2, "unknown command \"frobnicate\""},
        {{"useradd"}, "", 2, "useradd takes 1 argument, 0 given"},
        {{"useradd", "jiro", "--bogus"}, "", 2, "unknown option --bogus for useradd"},
        {{"useradd", "jiro", "--quota"}, "", 2, "--quota needs a value"},
        {{"useradd", "jiro", "--password-stdin=yes"}, "", 2, "--password-stdin takes no value"},
        {{"useradd", "ji ro", "--password-stdin"}, "pw\n", 1, "\"ji ro\" is not a user name"},
        {{"useradd", "../x", "--password-stdin"}, "pw\n", 1, "is not a user name"},
        {{"useradd", "a+b", "--password-stdin"}, "pw\n", 1, "is not a user name"},
        {{"useradd", "taro", "--password-stdin"}, "pw\n", 1, "user taro exists"},
        {{"useradd", "Taro", "--password-stdin"}, "pw\n", 1, "would share its directory with the user taro"},
        {{"useradd", "jiro", "--password-stdin"}, "", 1, "no password on standard input"},
        {{"useradd", "jiro", "--password-stdin"}, "\n", 1, "the password is empty"},
        {{"useradd", "jiro"}, "", 1, "no terminal to ask for the password"},
        {{"useradd", "jiro", "--quota", "0", "--password-stdin"}, "pw\n", 1, "--quota 0: not a number"},
        {{"useradd", "jiro", "--email", "nobody", "--password-stdin"}, "pw\n", 1, "--email nobody: not an address"},
        {{"passwd", "jiro", "--password-stdin"}, "pw\n", 1, "no user jiro"},
        {{"userdel", "jiro", "--purge"}, "", 1, "no user jiro"},
        {{"account", "taro", "21"}, "", 1, "account number 21: use 1 to 20"},
        {{"account", "taro", "x"}, "", 1, "account number x: use 1 to 20"},
        {{"account", "jiro", "1"}, "", 1, "no user jiro"},
        {{"account", "taro", "1", "--server", "pop.kovax.test"}, "", 1,
         "account 1 needs --server, --user and --password-stdin"},
        {{"account", "taro", "1", "--server", longName}, "", 1, "use 1 to 49 characters"},
        {{"account", "taro", "1", "--user", "a-user-name-of-20-ch"}, "", 1, "use 1 to 19 characters"},
        {{"account", "taro", "1", "--server", "h", "--user", "u", "--password-stdin"}, std::string(50, 'p') + "\n", 1,
         "the POP3 password is longer than 49 characters"},
        {{"account", "taro", "1", "--clear", "--keep"}, "", 1, "--clear takes no other option"},
        {{"account", "taro", "1", "--delete", "--keep"}, "", 1, "give --delete or --keep, not both"},
        {{"email", "taro", "taro"}, "", 1, "\"taro\" is not an address"},
        {{"email", "taro", longName + "@kovax.test"}, "", 1, "is not an address of at most 49 characters"},
        {{"quota", "taro", "lots"}, "", 1, "quota lots: not a number of megabytes"},
        {{"quota", "taro", "4294967296"}, "", 1, "not a number of megabytes"},
        {{"init", "--data", root_.File("elsewhere")}, "", 1, "exists and is kept"},
        {{"init", "--owner", "no-such-user-here"}, "", 1, "no system user no-such-user-here"},
        {{"init", "--fetch-allow", "127.0.0.1"}, "", 1, "exists and is kept"},
        {{"init", "--fetch-allow", "10.0.0.0/99"}, "", 1, "--fetch-allow 10.0.0.0/99: \"10.0.0.0/99\" is not"},
        {{"--config", root_.File("none"), "list"}, "", 1, "no configuration directory"},
        {{"--templates", root_.File("none"), "useradd", "jiro", "--password-stdin"}, "pw\n", 1, "MANIFEST"},
    };
    // All cases run against the same installation, so each one depends on the ones before it
    // having changed nothing.
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        const CtlRun run = Ctl(args, c.input);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(run.status, c.status) << shown << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << shown;
    }
    // None of them changed taro, nor added anyone.
    EXPECT_EQ(server::PasswordFile::Users(Config() + "/passwd"), std::vector<std::string>{"taro"});
    EXPECT_TRUE(ReadAccountFile(TaroDir()).Record(1).server.empty());
    EXPECT_EQ(ReadAccountFile(TaroDir()).QuotaMegabytes(), 100u);
    EXPECT_EQ(Ctl({"check"}).status, 0) << Ctl({"check"}).out;
}

TEST_F(KovaxctlTest, HelpOnEveryCommand) {
    // Help needs no installation: ctl_ runs with no --config or --templates, and each help still
    // documents --config.
    for (const char* command :
         {"init", "useradd", "passwd", "userdel", "list", "account", "smtp", "email", "quota", "check", "identity", "reindex",
          "search"}) {
        const CtlRun run = ctl_({command, "--help"});
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_THAT(run.out, HasSubstr(std::string("usage: kovaxctl ") + command)) << command;
        EXPECT_THAT(run.out, HasSubstr("--config DIR")) << command;
    }
    const CtlRun run = ctl_({"--help"});
    EXPECT_EQ(run.status, 0);
    // The general help lists every command form, including account --clear.
    EXPECT_THAT(run.out, HasSubstr("kovaxctl account NAME N --clear"));
}

TEST_F(KovaxctlTest, TemplatesChangedHereAreKeptUnlessForced) {
    // Templates of a newer release: one file changed.
    ScopedTempDir newer;
    // Copy the full fixture set, then change two files to play a newer release.
    fs::copy(Templates(), newer.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    newer.Write("failed.htm", "<html>failed, newer</html>\n");
    newer.Write("login.htm", "<html>login, newer</html>\n");
    Init();
    // The administrator edits the login page.
    std::ofstream(Html() + "/login.htm") << "<html>our own login</html>\n";

    // failed.htm is still as installed, so it is replaced. login.htm was edited, so it is kept and
    // named in stdout.
    CtlRun run = ctl_({"--config", Config(), "--templates", newer.Path(), "init"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadWholeFile(Data() + "/failed.htm"), "<html>failed, newer</html>\n");
    EXPECT_EQ(ReadWholeFile(Html() + "/login.htm"), "<html>our own login</html>\n");
    EXPECT_THAT(run.out, HasSubstr("kept " + Html() + "/login.htm"));

    // --force-templates overwrites the edited login page.
    run = ctl_({"--config", Config(), "--templates", newer.Path(), "init", "--force-templates"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadWholeFile(Html() + "/login.htm"), "<html>login, newer</html>\n");
    // Once replaced, it counts as installed again: the next release replaces it.
    newer.Write("login.htm", "<html>login, newest</html>\n");
    // Without force, the release after that replaces login.htm, because its hash was recorded at
    // the forced write.
    EXPECT_EQ(ctl_({"--config", Config(), "--templates", newer.Path(), "init"}).status, 0);
    EXPECT_EQ(ReadWholeFile(Html() + "/login.htm"), "<html>login, newest</html>\n");
}

// A release that adds or changes a user's page reaches the users already there
// when init runs again; a page changed by hand stays.
TEST_F(KovaxctlTest, InitAgainGivesEarlierUsersTheNewTemplates) {
    Init();
    AddTaro();
    const std::string userHtml = UserDirectory(Html(), "taro");
    ScopedTempDir newer;
    fs::copy(Templates(), newer.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // list.htm is new and carries kUserMarker. temp1.htm and folders.htm change, and folders.htm
    // was also edited in taro's html directory.
    newer.Write("list.htm", "<html>list of @@USER@@</html>\n");
    newer.Write("temp1.htm", "<html>message page, newer</html>\n");
    newer.Write("folders.htm", "<html>folders of @@USER@@, newer</html>\n");
    // The appended line adds list.htm as a user-data template. Any run of spaces separates the two
    // words.
    std::ofstream(newer.File("MANIFEST"), std::ios::app) << "list.htm          user-data\n";
    std::ofstream(userHtml + "/folders.htm") << "<html>taro's own folders</html>\n";

    const CtlRun run = ctl_({"--config", Config(), "--templates", newer.Path(), "init"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The newly listed template reaches taro with the marker replaced by his name.
    EXPECT_EQ(ReadWholeFile(TaroDir() + "/list.htm"), "<html>list of taro</html>\n");
    EXPECT_EQ(ReadWholeFile(TaroDir() + "/temp1.htm"), "<html>message page, newer</html>\n");
    EXPECT_EQ(ReadWholeFile(userHtml + "/folders.htm"), "<html>taro's own folders</html>\n");
    EXPECT_THAT(run.out, HasSubstr("kept " + userHtml + "/folders.htm"));
    // check run with the newer templates finds no user template missing.
    const CtlRun check = ctl_({"--config", Config(), "--templates", newer.Path(), "check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(KovaxctlTest, ManifestErrorsNameTheLine) {
    ScopedTempDir bad;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"failed.htm\n", "MANIFEST:1: expected"},
        {"# fine\nfailed.htm data\nfailed.htm somewhere\n", "MANIFEST:3: expected"},
        {"../secret data\n", "MANIFEST:1: expected"},
        {"static/.hidden html\n", "MANIFEST:1: expected"},
        {"missing.htm data\n", "MANIFEST:1: " + bad.Path() + "/missing.htm"},
    };
    bad.Write("failed.htm", "x");
    for (const auto& [manifest, message] : cases) {
        bad.Write("MANIFEST", manifest);
        const CtlRun run = ctl_({"--config", Config(), "--templates", bad.Path(), "init", "--data", Data()});
        EXPECT_EQ(run.status, 1) << manifest;
        EXPECT_THAT(run.err, HasSubstr(message)) << manifest;
    }
    // Every manifest error is found before anything is written, so the config directory never
    // comes into being.
    EXPECT_FALSE(fs::exists(Config())) << "nothing is created from a bad manifest";
}

TEST_F(KovaxctlTest, CheckFindsEachKindOfProblem) {
    struct Case {
        const char* what;
        std::function<void(KovaxctlTest&)> damage;
        std::string problem;
    };
    // Each case pairs a piece of damage with the line check must print for it.
    const std::vector<Case> cases = {
        {"passwd readable", [](KovaxctlTest& t) { fs::permissions(t.Config() + "/passwd", fs::perms(0644)); },
         "/passwd: mode 0644, expected 0600"},
        {"session key readable",
         [](KovaxctlTest& t) { fs::permissions(t.Config() + "/session.key", fs::perms(0640)); },
         "/session.key: mode 0640, expected 0600"},
        {"account file readable",
         [](KovaxctlTest& t) { fs::permissions(t.TaroDir() + "/password.dat", fs::perms(0644)); },
         "/password.dat: mode 0644, expected 0600"},
        {"account file short", [](KovaxctlTest& t) { fs::resize_file(t.TaroDir() + "/password.dat", 200); },
         "/password.dat: 200 bytes, expected 5824"},
        {"passwd line", [](KovaxctlTest& t) { std::ofstream(t.Config() + "/passwd", std::ios::app) << "jiro\n"; },
         "/passwd:2: not \"name:hash\""},
        {"shared template", [](KovaxctlTest& t) { fs::remove(t.Data() + "/failed.htm"); },
         "/failed.htm: template missing"},
        {"user template", [](KovaxctlTest& t) { fs::remove(t.TaroDir() + "/temp1.htm"); },
         "/temp1.htm: template of user taro is missing"},
        {"user box", [](KovaxctlTest& t) { fs::remove(t.TaroDir() + "/in"); }, "/in: directory of user taro is missing"},
        {"user directory", [](KovaxctlTest& t) { fs::remove_all(t.Html() + "/USER/" + HexName("taro")); },
         "directory of user taro is missing"},
        {"stray directory", [](KovaxctlTest& t) { fs::create_directory(t.Data() + "/USER/6A69726F"); },
         "/USER/6A69726F: belongs to no user"},
        {"world-writable", [](KovaxctlTest& t) {
             // Mode 0666 is set explicitly so the result does not depend on the umask.
             std::ofstream(t.TaroDir() + "/in/x.eml") << "x";
             fs::permissions(t.TaroDir() + "/in/x.eml", fs::perms(0666));
         },
         "/in/x.eml: writable by everyone (mode 0666)"},
        {"symbolic link", [](KovaxctlTest& t) { fs::create_symlink("/etc", t.Html() + "/USER/" + HexName("taro") + "/etc"); },
         "/etc: a symbolic link"},
        {"server section", [](KovaxctlTest& t) { std::ofstream(t.Config() + "/KOVAX.INI", std::ios::app) << "[SERVER]\nLISTN=1\n"; },
         "KOVAX.INI: "},
        {"data path", [](KovaxctlTest& t) { fs::rename(t.Html(), t.Html() + "-moved"); },
         "[PROGRAM] HTMLPATH=" },
        {"sender", [](KovaxctlTest& t) {
             const std::string ini = ReadWholeFile(t.Config() + "/KOVAX.INI");
             std::ofstream(t.Config() + "/KOVAX.INI") << ini.substr(0, ini.find("\n[SENDER]"));
         },
         "[SENDER] PATH is not set"},
        {"owner", [](KovaxctlTest& t) {
             const std::string mail = t.TaroDir() + "/in/1.eml";
             std::ofstream(mail) << "x";
             ASSERT_EQ(::chown(mail.c_str(), 12345, 12345), 0);
         },
         "/in/1.eml: owned by 12345, expected "},
    };
    for (const Case& c : cases) {
        // Handing a file to uid 12345 needs root, so without it this case is skipped.
        if (c.what == std::string("owner") && ::geteuid() != 0) continue;  // only root gives files away
        KovaxctlTest& t = *this;
        // Every case starts from a clean installation of its own.
        fs::remove_all(Config());
        fs::remove_all(Data());
        fs::remove_all(Html());
        fs::remove_all(Html() + "-moved");
        Init();
        AddTaro();
        // check must pass before the damage, so that the problem found afterwards is the one this
        // case caused.
        ASSERT_EQ(Ctl({"check"}).status, 0) << c.what << Ctl({"check"}).out;
        c.damage(t);
        const CtlRun run = Ctl({"check"});
        // check exits 1 when it finds problems; they are listed on stdout, and a summary goes to
        // stderr.
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_THAT(run.out, HasSubstr(c.problem)) << c.what;
        EXPECT_THAT(run.err, HasSubstr("kovaxctl check: ")) << c.what;
    }
}

}  // namespace
}  // namespace kovax::ctl
