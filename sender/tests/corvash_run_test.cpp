// The program as its callers run it: a send form in, the exit status and one
// line on standard error out, against a scriptable SMTP server on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mailindex/mail_index.h"
#include "platform/testing/scoped_temp_dir.h"
#include "sender/corvash_status.h"
#include "sender/send_form.h"
#include "sender/tests/fake_smtp_server.h"
#include "sender/tests/loop_testing.h"
#include "sender/tests/test_certificates.h"
#include "common/smtp_credentials.h"

extern char** environ;

namespace kovax::sender {
namespace {

using namespace std::chrono_literals;
using kovax::testing::ScopedTempDir;
using testing::FakeReply;
using testing::FakeSmtpServer;

// Reads a whole file in binary mode so CRLF line ends stay exact; a path that cannot be opened
// gives an empty string rather than an error.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file under `dir` with its content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Keyed by full path, so comparing two snapshots with == checks both which files exist and
    // each one's content byte for byte; directories and other non-regular entries are left out,
    // and `dir` must exist or the iterator throws.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files[entry.path().string()] = Read(entry.path().string());
    return files;
}

// Only the entries directly in `dir` are looked at, and bare file names are returned without their
// path, in the directory iterator's order.
std::vector<std::string> Names(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The size test comes first so the subtraction cannot wrap: "a" against ".eml" is skipped
        // rather than compared from a huge offset.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    return names;
}

struct RunResult {
    // Stays -1 when the child did not exit normally, so no exit constant can match a killed run.
    int status = -1;
    std::string stderrText;
    std::string stdoutText;
};

// Each test gets a fresh temporary root holding a user directory with an out box, a separate tmp
// directory, three page templates, and a fake SMTP server whose port goes into every form.
class CorvashRun : public ::testing::Test {
protected:
    void SetUp() override {
        testing::EnsureNotificationWindow();
        userDir_ = root_.File("user");
        tempDir_ = root_.File("tmp");
        std::filesystem::create_directories(userDir_ + "/out");
        std::filesystem::create_directories(tempDir_);
        // The TTTTT markers let tests see which were replaced: the first test expects every marker
        // in temp1 to become OUT but only the first one in temp2, and one test deletes temp3.
        root_.Write("user/temp1.htm", "<html>box TTTTT page TTTTT</html>");
        root_.Write("user/temp2.htm", "<a href=\"/x/user?BOX=TTTTT&FILE=%s&KEEP=TTTTT\">");
        root_.Write("user/temp3.htm", "<a href=\"/x/user?BOX=TTTTT&ATT=%s\">");
    }

    SendForm Form() {
        SendForm form;
        form.server = "127.0.0.1";
        form.port = server_.Port();
        // Two To addresses, one with a display name, and one Cc give three RCPT commands in that
        // order; the body line starting with a dot makes the program dot-stuff it in DATA.
        form.to = "Taro <taro@kovax.test>, jiro@kovax.test";
        form.cc = "copy@kovax.test";
        form.senderAddress = "me@kovax.test";
        form.subject = "hello";
        form.body = "body text\r\n.starts with a dot\r\n";
        form.userDirectory = userDir_;
        return form;
    }

    // Every call writes the same path, root/form.dat, replacing the previous form, and returns
    // that path.
    std::string WriteForm(const SendForm& form) { return root_.Write("form.dat", BuildSendForm(form)); }

    // Runs the program with `argument` while this test's loop serves the fake server.
    RunResult Run(const std::vector<std::string>& arguments, const std::vector<std::string>& settings = {}) {
        // Both output files are truncated in the child on each run, so a result holds only that
        // run's output.
        const std::string errPath = root_.File("stderr.txt");
        const std::string outPath = root_.File("stdout.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn takes non-const argument strings, hence the casts; the vector ends with the
        // null entry argv needs.
        std::vector<char*> argv{const_cast<char*>(KOVAX_CORVASH)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // TMPDIR points at the test's own tmp directory so tests can check the program leaves
        // nothing there.
        std::vector<std::string> env{"TMPDIR=" + tempDir_, "KOVAX_SMTP_TIMEOUT=10"};
        // Test settings go before the default config directory and before anything inherited.
        env.insert(env.end(), settings.begin(), settings.end());
        // No installation's KOVAX.INI unless the test gives one (the first setting wins).
        env.push_back("KOVAX_CONFIG_DIR=" + root_.File("no-config"));
        // The rest of the parent's environment is passed on after the test's own entries, except
        // TMPDIR, which would duplicate the one set above.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
        std::vector<char*> envp;
        // These pointers point into `env`'s strings, which must stay alive and unchanged until
        // posix_spawn has returned.
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        RunResult result;
        // posix_spawn reports failure through its return value, not errno; an EXPECT lets the test
        // go on to report what followed.
        EXPECT_EQ(posix_spawn(&pid, KOVAX_CORVASH, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // A blocking waitpid would stop the loop the fake server answers from, so the child is
        // polled with WNOHANG for up to 30 seconds.
        const bool ended = testing::PumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
        EXPECT_TRUE(ended);
        // A child that overruns is killed and reaped, so it leaves no zombie and nothing still
        // writes the output files read below.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // Death by a signal maps to -1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.stderrText = Read(errPath);
        result.stdoutText = Read(outPath);
        return result;
    }

    ScopedTempDir root_;
    std::string userDir_;
    std::string tempDir_;
    FakeSmtpServer server_;
};

TEST_F(CorvashRun, DeliveredMailIsFiledAndTheBoxRebuilt) {
    const std::string attachment = root_.Write("report.txt", "attached");
    SendForm form = Form();
    form.attachment = attachment;
    form.deleteAttachment = true;
    const std::string formPath = WriteForm(form);

    const RunResult run = Run({formPath});
    EXPECT_EQ(run.status, kExitDelivered);
    EXPECT_EQ(run.stderrText, "");
    EXPECT_EQ(run.stdoutText, "DELIVERED\n");
    // Commands 2 to 4 are the recipients: two commands come before them, then each To address in
    // order, then the Cc.
    const std::vector<std::string> rcpt(server_.Commands().begin() + 2, server_.Commands().begin() + 5);
    EXPECT_EQ(rcpt, (std::vector<std::string>{"RCPT TO:<taro@kovax.test>", "RCPT TO:<jiro@kovax.test>",
                                              "RCPT TO:<copy@kovax.test>"}));

    const std::vector<std::string> stored = Names(userDir_ + "/out", ".eml");
    ASSERT_EQ(stored.size(), 1u);
    std::string sent = server_.Data();
    // Undoes dot-stuffing so the text can be compared with the stored copy: "\r\n..starts with a
    // dot" becomes "\r\n.starts with a dot".
    for (size_t at; (at = sent.find("\r\n..")) != std::string::npos;) sent.erase(at + 2, 1);
    // The filed copy must be exactly the message the server received, after unstuffing.
    EXPECT_EQ(Read(userDir_ + "/out/" + stored[0]), sent);
    const std::string summary = Read(userDir_ + "/out/summary.htm");
    // Every marker of the page template, only the first of the link templates.
    EXPECT_NE(summary.find("BOX=OUT&FILE="), std::string::npos) << summary;
    EXPECT_NE(summary.find("&KEEP=TTTTT"), std::string::npos) << summary;
    // The page file shares the .eml's name with its four-character extension replaced by .htm.
    const std::string page = Read(userDir_ + "/out/" + stored[0].substr(0, stored[0].size() - 4) + ".htm");
    EXPECT_NE(page.find("box OUT page OUT"), std::string::npos) << page;
    EXPECT_TRUE(std::filesystem::exists(userDir_ + "/out/counter.dat"));
    EXPECT_TRUE(std::filesystem::exists(userDir_ + "/counter.dat"));

    // After a delivery, the form and the attachment (deleteAttachment was set) are gone, and the
    // tmp directory is empty.
    EXPECT_FALSE(std::filesystem::exists(formPath));
    EXPECT_FALSE(std::filesystem::exists(attachment));
    EXPECT_TRUE(std::filesystem::is_empty(tempDir_));
}

// Bcc addresses are recipients of the envelope; the mail the server takes has
// no Bcc line, and the copy in the out box is that mail with it in front.
// Every attachment the form names is sent, each read beside the form.
TEST_F(CorvashRun, BccReachesTheEnvelopeAndTheCopyOnly) {
    // Both attachments are named a.txt but lie in different directories beside the form, so a name
    // clash must not drop either of them.
    std::filesystem::create_directories(root_.File("attach/2"));
    SendForm form = Form();
    form.cc = "";
    form.bcc = "Secret <secret@kovax.test>";
    form.inReplyTo = "<orig@kovax.test>";
    // The form is written later to root/form.dat, so attach/ lies in the form's own directory.
    form.attachments = {root_.Write("attach/a.txt", "one"), root_.Write("attach/2/a.txt", "two")};
    const RunResult run = Run({WriteForm(form)});
    EXPECT_EQ(run.status, kExitDelivered) << run.stderrText;
    const std::vector<std::string> rcpt(server_.Commands().begin() + 2, server_.Commands().begin() + 5);
    EXPECT_EQ(rcpt, (std::vector<std::string>{"RCPT TO:<taro@kovax.test>", "RCPT TO:<jiro@kovax.test>",
                                              "RCPT TO:<secret@kovax.test>"}));
    std::string sent = server_.Data();
    for (size_t at; (at = sent.find("\r\n..")) != std::string::npos;) sent.erase(at + 2, 1);
    // Checked after unstuffing, so neither the hidden address nor the header name may appear
    // anywhere in the sent text.
    EXPECT_EQ(sent.find("secret"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Bcc"), std::string::npos);
    EXPECT_NE(sent.find("In-Reply-To: <orig@kovax.test>\r\n"), std::string::npos);
    EXPECT_NE(sent.find("b25l"), std::string::npos);  // "one"
    EXPECT_NE(sent.find("dHdv"), std::string::npos);  // "two"
    const std::vector<std::string> stored = Names(userDir_ + "/out", ".eml");
    ASSERT_EQ(stored.size(), 1u);
    // The copy is the sent text with only a Bcc line in front, its display name quoted.
    EXPECT_EQ(Read(userDir_ + "/out/" + stored[0]), "Bcc: \"Secret\" <secret@kovax.test>\r\n" + sent);
}

TEST_F(CorvashRun, FailedDeliveryLeavesTheOutBoxAsItWas) {
    root_.Write("user/out/20260101000000old@host.eml", "Subject: old\r\n\r\nold\r\n");
    root_.Write("user/out/summary.htm", "old summary");
    // Taken once before all the cases; each failing case must leave the out box, old mail and
    // summary included, exactly like this.
    const std::map<std::string, std::string> before = Snapshot(userDir_ + "/out");
    struct Case {
        const char* failing;
        FakeReply reply;
        std::string expected;
    };
    // `failing` is the exact command line the hook matches, and `expected` is compared as a prefix
    // only; in the third case the empty reply with the true flag hangs up at the final dot without
    // answering, so what follows the prefix may vary.
    const Case cases[] = {
        {"RCPT TO:<jiro@kovax.test>", {{"554 no such user\r\n"}},
         "Can't Send Message: The mail was not delivered (RCPT TO): the server refused it\n"},
        {"MAIL FROM:<me@kovax.test>", {{"451 try later\r\n"}},
         "Can't Send Message: The mail was not delivered (MAIL FROM): the server refused it for now\n"},
        {".", {{}, true}, "Can't Send Message: The mail was not delivered (the end of the message): "},
        // A positive reply where 354 was due is a protocol error, not an ended connection.
        {"DATA", {{"250 ok\r\n"}},
         "Can't Send Message: The mail was not delivered (DATA): the server answered \"250 ok\" where 354 was "
         "expected, a protocol error\n"},
        {"MAIL FROM:<me@kovax.test>", {{"354 go ahead\r\n"}},
         "Can't Send Message: The mail was not delivered (MAIL FROM): the server answered \"354 go ahead\" where a "
         "2xx reply was expected, a protocol error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // The hook is replaced for each case and captures `c` by reference, which stays valid
        // through this iteration's Run; returning nullopt leaves the server's own reply in place.
        server_.hook = [&](const std::string& line) -> std::optional<FakeReply> {
            if (line == c.failing) return c.reply;
            return std::nullopt;
        };
        const std::string formPath = WriteForm(Form());
        const RunResult run = Run({formPath});
        EXPECT_EQ(run.status, kExitNotDelivered);
        EXPECT_EQ(run.stdoutText, "");  // never told as delivered
        EXPECT_EQ(run.stderrText.substr(0, c.expected.size()), c.expected);
        // No partial copy and no rewritten summary may remain after a failure.
        EXPECT_EQ(Snapshot(userDir_ + "/out"), before);
        EXPECT_FALSE(std::filesystem::exists(formPath));
        EXPECT_TRUE(std::filesystem::is_empty(tempDir_));
    }
}

TEST_F(CorvashRun, AcceptedMailStaysDeliveredWhenQuitFails) {
    // The server takes the mail at the final dot and hangs up without answering QUIT.
    server_.hook = [](const std::string& line) -> std::optional<FakeReply> {
        // The true flag makes the server close the connection after sending 250, so QUIT goes
        // unanswered.
        if (line == ".") return FakeReply{{"250 queued\r\n"}, true};
        return std::nullopt;
    };
    const RunResult run = Run({WriteForm(Form())});
    // Still reported as delivered, because the 250 for the final dot arrived before the connection
    // dropped.
    EXPECT_EQ(run.status, kExitDelivered) << run.stderrText;
    EXPECT_EQ(Names(userDir_ + "/out", ".eml").size(), 1u);
}

// The form is trusted only as far as its own directory: an attachment named
// elsewhere is neither read nor deleted, however it is reached.
TEST_F(CorvashRun, AttachmentOutsideTheFormsDirectoryIsRefusedAndKept) {
    // A second temporary directory outside root_, whose file must never be read, mailed or
    // deleted.
    ScopedTempDir elsewhere;
    const std::string secret = elsewhere.Write("secret.txt", "not for mailing");
    const std::string formDir = root_.File("run");
    std::filesystem::create_directories(formDir);
    std::filesystem::create_symlink(secret, formDir + "/link.txt");
    struct Case {
        const char* what;
        std::string attachment;
    };
    // The dot-dot case climbs from root/run to the parent of root and then enters the other
    // temporary directory by name, so it only reaches the secret when both directories share a
    // parent.
    const Case cases[] = {
        {"absolute path elsewhere", secret},
        {"dot-dot out of the directory",
         formDir + "/../../" + std::filesystem::path(elsewhere.Path()).filename().string() + "/secret.txt"},
        {"link inside to a file elsewhere", formDir + "/link.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendForm form = Form();
        form.attachment = c.attachment;
        form.deleteAttachment = true;
        // The form is written into run/, making formDir the form's directory for every case.
        const std::string formPath = root_.Write("run/form.dat", BuildSendForm(form));
        const RunResult run = Run({formPath});
        EXPECT_EQ(run.status, kExitRefused);
        EXPECT_EQ(run.stderrText, "Can't Send Message: The attachment is not beside the send form.\n");
        // Refused before any connection is made, so the server recorded no command.
        EXPECT_TRUE(server_.Commands().empty());
        EXPECT_EQ(Read(secret), "not for mailing");
        // The link itself must still be there as a link, neither deleted nor replaced.
        EXPECT_TRUE(std::filesystem::is_symlink(formDir + "/link.txt"));
        EXPECT_FALSE(std::filesystem::exists(formPath));
    }
}

// Another holder keeps the user's lock past the wait: the mail is delivered,
// said so at once, and its copy waits among the pending ones until the next
// run files it with its own.
TEST_F(CorvashRun, CopyWaitsWhenTheLockStaysTaken) {
    // While the program runs, this test process holds an exclusive flock on the user's lock file.
    const int other = ::open((userDir_ + "/user.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    SendForm form = Form();
    form.subject = "first";
    const auto start = std::chrono::steady_clock::now();
    // KOVAX_LOCK_WAIT shortens the program's wait for the lock; the elapsed-time check below
    // bounds how long that wait may take.
    const RunResult held = Run({WriteForm(form)}, {"KOVAX_LOCK_WAIT=1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(held.status, kExitDeliveredNotFiled) << held.stderrText;
    EXPECT_EQ(held.stdoutText, "DELIVERED\n");
    EXPECT_NE(held.stderrText.find("Out Box: the out box is busy; the copy is kept"), std::string::npos)
        << held.stderrText;
    // The copy is in neither the out box nor tmp, only in .sent-pending, and it is the first mail.
    EXPECT_EQ(Names(userDir_ + "/out", ".eml").size(), 0u);
    ASSERT_EQ(Names(userDir_ + "/.sent-pending", ".eml").size(), 1u);
    EXPECT_NE(Read(userDir_ + "/.sent-pending/" + Names(userDir_ + "/.sent-pending", ".eml")[0]).find("Subject: first"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(tempDir_));

    ::close(other);
    // Closing the descriptor above released the flock, so this run can take the lock.
    form.subject = "second";
    const RunResult next = Run({WriteForm(form)});
    EXPECT_EQ(next.status, kExitDelivered) << next.stderrText;
    // The second run files the pending copy as well as its own and leaves the pending directory
    // empty.
    EXPECT_EQ(Names(userDir_ + "/out", ".eml").size(), 2u);
    EXPECT_TRUE(Names(userDir_ + "/.sent-pending", ".eml").empty());
    const std::string summary = Read(userDir_ + "/out/summary.htm");
    EXPECT_NE(summary.find("first"), std::string::npos);
    EXPECT_NE(summary.find("second"), std::string::npos);

    // Both copies went into the message index as they were filed.
    EXPECT_TRUE(std::filesystem::exists(userDir_ + "/" + mailindex::kIndexFileName));
    const auto index = mailindex::MailIndex::Open(userDir_);
    ASSERT_TRUE(index);
    mailindex::ListResult listed;
    ASSERT_TRUE(index->List("out", {}, listed)) << index->LastError();
    ASSERT_EQ(listed.total, 2);
    // The listing puts the mail filed last first.
    EXPECT_EQ(listed.rows[0].subject, "second");
}

TEST_F(CorvashRun, MissingTemplateKeepsTheCopy) {
    // Without temp3 the mail is still delivered and its copy kept, but no summary page is written.
    std::filesystem::remove(userDir_ + "/temp3.htm");
    const RunResult run = Run({WriteForm(Form())});
    EXPECT_EQ(run.status, kExitDelivered);
    EXPECT_NE(run.stderrText.find("Out Box: a page template"), std::string::npos) << run.stderrText;
    EXPECT_EQ(Names(userDir_ + "/out", ".eml").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(userDir_ + "/out/summary.htm"));
}

TEST_F(CorvashRun, MailsOfOneSecondEachKeepTheirCopy) {
    // The runs follow one another with no pause, so their copies can share a second; all three
    // must still be kept under distinct names.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Run({WriteForm(Form())}).status, kExitDelivered);
    EXPECT_EQ(Names(userDir_ + "/out", ".eml").size(), 3u);
}

TEST_F(CorvashRun, RefusalsAndUnusableForms) {
    SendForm noAddress = Form();
    // Clearing both To and Cc leaves no destination at all.
    noAddress.to = noAddress.cc = "";
    SendForm missingAttachment = Form();
    missingAttachment.attachment = root_.File("gone.bin");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        std::string stderrText;
        bool formDeleted;
    };
    // The path every WriteForm uses; the check on it below tells whether the run deleted the form.
    const std::string formPath = root_.File("form.dat");
    const Case cases[] = {
        {"no destination", {"@noaddress"}, kExitRefused,
         "Can't Send Message: You must supply at least one destination address.\n", true},
        {"missing attachment", {"@missing"}, kExitRefused, "Can't Send Message: Attachment file can't be opened.\n",
         true},
        {"no argument", {}, kExitNoForm, "Corvash: usage: corvash SENDFORM\n", false},
        {"quoted path", {"\"" + formPath + "\""}, kExitNoForm, "", false},
        {"blank path", {"  "}, kExitNoForm, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = c.arguments;
        // The @ placeholders stand for specially written forms; the other cases still write a
        // normal form so the form-kept check has something to find.
        if (!arguments.empty() && arguments[0] == "@noaddress") arguments[0] = WriteForm(noAddress);
        else if (!arguments.empty() && arguments[0] == "@missing") arguments[0] = WriteForm(missingAttachment);
        else WriteForm(Form());
        // The server's command log grows across cases, so each case compares its count instead of
        // expecting it to be empty.
        const size_t commandsBefore = server_.Commands().size();
        const RunResult run = Run(arguments);
        EXPECT_EQ(run.status, c.status);
        if (!c.stderrText.empty()) EXPECT_EQ(run.stderrText, c.stderrText);
        else EXPECT_NE(run.stderrText.find("cannot be read"), std::string::npos) << run.stderrText;
        EXPECT_EQ(std::filesystem::exists(formPath), !c.formDeleted);
        EXPECT_EQ(server_.Commands().size(), commandsBefore);
        EXPECT_TRUE(Names(userDir_ + "/out", ".eml").empty());
    }
}

}  // namespace
}  // namespace kovax::sender

namespace kovax::sender {
namespace {

// Submission with STARTTLS and a login: the password comes from the user
// directory, and only from there, and shows nowhere.
class CorvashSubmission : public CorvashRun {
protected:
    void SetUp() override {
        CorvashRun::SetUp();
        context_ = testing::ServerContext(ca_.Issue({"IP:127.0.0.1"}));
        server_.tlsContext = context_;
        caFile_ = root_.Write("ca.pem", ca_.Pem());
        Settings("SECURITY=starttls\nAUTH=plain\n");
        ASSERT_TRUE(WriteSmtpCredentials(userDir_, {"taro", kPassword}));
        // Creates the spool directory inside the user directory, where SpoolForm puts forms.
        std::filesystem::create_directories(userDir_ + "/.spool/run");
    }
    // Frees the context made in SetUp.
    void TearDown() override { SSL_CTX_free(context_); }

    void Settings(const std::string& lines) {
        // CAFILE is appended to every configuration so the program trusts the test CA whatever the
        // case sets.
        kovax::testing::WriteWholeFile(root_.File("etc/KOVAX.INI"), "[SMTP]\n" + lines + "CAFILE=" + caFile_ + "\n");
    }
    // Points the program at root/etc; this setting comes before the default config directory Run
    // adds.
    RunResult Send(const std::string& formPath) { return Run({formPath}, {"KOVAX_CONFIG_DIR=" + root_.File("etc")}); }
    // Unlike WriteForm's root/form.dat, this form lies inside the user directory.
    std::string SpoolForm() { return root_.Write("user/.spool/run/form", BuildSendForm(Form())); }

    // The password, plain or as the dialogue encodes it, in any file of the
    // user's but the credentials, or in what the program said.
    bool PasswordShown(const RunResult& run) {
        const std::string encoded = "AHFlpy9Ty2CbrlS5ITEdaUHyhPSsov==";  // NUL taro NUL password
        // Both of the program's outputs are searched.
        for (const std::string& text : {run.stderrText, run.stdoutText})
            if (text.find(kPassword) != std::string::npos || text.find(encoded) != std::string::npos) return true;
        // Every file under root is searched, including the saved outputs and forms; only paths
        // containing the credentials file name are skipped.
        for (const auto& [path, content] : Snapshot(root_.Path()))
            if (path.find(kSmtpCredentialsName) == std::string::npos &&
                (content.find(kPassword) != std::string::npos || content.find(encoded) != std::string::npos))
                return true;
        return false;
    }

    static constexpr const char* kPassword = "secret-smtp-pass";
    testing::TestCa ca_;
    SSL_CTX* context_ = nullptr;
    std::string caFile_;
};

TEST_F(CorvashSubmission, SendsWithTheUsersOwnLogin) {
    const RunResult run = Send(SpoolForm());
    EXPECT_EQ(run.status, kExitDelivered) << run.stderrText;
    ASSERT_GE(server_.Commands().size(), 4u);
    // STARTTLS is the second command and AUTH the fourth, so the login is only sent after the
    // switch to TLS.
    EXPECT_EQ(server_.Commands()[1], "STARTTLS");
    EXPECT_EQ(server_.Commands()[3], "AUTH PLAIN AHFlpy9Ty2CbrlS5ITEdaUHyhPSsov==");
    EXPECT_EQ(Names(userDir_ + "/out", ".eml").size(), 1u);
    EXPECT_FALSE(PasswordShown(run));
}

TEST_F(CorvashSubmission, RefusedLoginIsToldWithoutThePassword) {
    server_.hook = [](const std::string& line) -> std::optional<FakeReply> {
        // A server that repeats what it was given.
        if (line.rfind("AUTH PLAIN ", 0) == 0) return FakeReply{{"535 5.7.8 no: " + line.substr(11) + "\r\n"}};
        return std::nullopt;
    };
    const RunResult run = Send(SpoolForm());
    EXPECT_EQ(run.status, kExitNotDelivered);
    EXPECT_EQ(run.stdoutText, "");
    EXPECT_NE(run.stderrText.find("did not accept your user name and password"), std::string::npos) << run.stderrText;
    EXPECT_FALSE(PasswordShown(run)) << run.stderrText;
    EXPECT_TRUE(Names(userDir_ + "/out", ".eml").empty());
}

// Settings and forms that must not lead to a connection at all.
TEST_F(CorvashSubmission, NothingIsSentWithoutUsableSettingsOrLogin) {
    struct Case {
        const char* name;
        std::string settings;
        bool credentials;
        bool formInUserDirectory;
        std::string told;
    };
    // The cases share one user directory; the third removes the stored login, so each iteration
    // ends by writing it again.
    const std::vector<Case> cases = {
        {"misspelt SECURITY", "SECURITY=tsl\nAUTH=plain\n", true, true, "SECURITY=tsl is not one of"},
        {"misspelt AUTH", "SECURITY=tls\nAUTH=cram\n", true, true, "AUTH=cram is not one of"},
        {"no login stored", "SECURITY=starttls\nAUTH=login\n", false, true, "No user name and password"},
        // A form elsewhere cannot borrow the login of the directory it names.
        {"form outside the user directory", "SECURITY=starttls\nAUTH=login\n", true, false,
         "No user name and password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites KOVAX.INI for each case, always keeping CAFILE.
        Settings(c.settings);
        if (!c.credentials) RemoveSmtpCredentials(userDir_);
        // The fourth case puts the form at root/form.dat, outside the user directory whose login
        // it would need.
        const std::string formPath = c.formInUserDirectory ? SpoolForm() : WriteForm(Form());
        const RunResult run = Send(formPath);
        EXPECT_EQ(run.status, kExitNotDelivered);
        EXPECT_NE(run.stderrText.find(c.told), std::string::npos) << run.stderrText;
        // Nothing reached the server, not even the first command.
        EXPECT_TRUE(server_.Commands().empty());
        EXPECT_FALSE(std::filesystem::exists(formPath));
        // Restores the login so later cases start with credentials stored.
        ASSERT_TRUE(WriteSmtpCredentials(userDir_, {"taro", kPassword}));
    }
}

}  // namespace
}  // namespace kovax::sender
