/*
 * Runs the send handler in-process through the bridge's fake request, with no web server involved.
 * SetUp builds a throwaway root holding the data, tmp and systemtmp directories, taro's user tree
 * with an out box, three row templates and an account file, and a KOVAX.INI that names the fake
 * SMTP server's port; it also points KOVAX_CONFIG_DIR, KOVAX_SMTP_TIMEOUT and TMPDIR at the test
 * setup, and TearDown restores them. Send builds a multipart body, and Process runs
 * bridge::ProcessRequest on another thread while this thread pumps the loop that serves the fake
 * server. Leftovers then lists whatever a request left in the temporary directories or the spool.
 */
#pragma once
// The send extension through the bridge's fake request, for the handler's
// tests: a user tree, KOVAX.INI naming the real sending program, and a
// scriptable SMTP server on loopback served by this thread's loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "bridge/testing/fake_request.h"
#include "common/account_file.h"
#include "common/counter_file.h"
#include "common/identities.h"
#include "common/user_tree.h"
#include "platform/testing/scoped_temp_dir.h"
#include "sender/tests/fake_smtp_server.h"
#include "sender/tests/loop_testing.h"

namespace kovax::send::testing {

using namespace std::chrono_literals;
using bridge::testing::FakeRequest;
using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;
using sender::testing::FakeReply;
using sender::testing::FakeSmtpServer;

// "日本語" in UTF-8 as a browser sends it, and in Shift-JIS as the handler sees it.
inline const std::string kUtf8Nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
inline const std::string kSjisNihongo = "\x93\xFA\x96\x7B\x8C\xEA";

struct Upload {
    std::string name;
    std::string content;
};

// Each upload becomes its own ATTACH file part after all the fields; an empty list gives a form of
// text fields only.
inline std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::vector<Upload>& uploads) {
    const std::string boundary = "----KovaxSendTest";
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    for (const Upload& upload : uploads)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ATTACH\"; filename=\"" + upload.name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + upload.content + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

class SendRequests : public ::testing::Test {
protected:
    void SetUp() override {
        sender::testing::EnsureNotificationWindow();
        data_ = root_.File("data");
        temp_ = root_.File("tmp");
        userDir_ = UserDirectory(data_, "taro");
        std::filesystem::create_directories(userDir_ + "/out");
        std::filesystem::create_directories(temp_);
        // Write takes a path below the root, so the absolute user directory is made relative
        // first.
        root_.Write(Relative(userDir_) + "/temp1.htm", "<html>TTTTT</html>");
        root_.Write(Relative(userDir_) + "/temp2.htm", "<a href=\"/x/user?BOX=TTTTT&FILE=%s\">");
        root_.Write(Relative(userDir_) + "/temp3.htm", "<a href=\"%s\">");
        account_.SetEmail("taro@kovax.test");
        account_.SetQuotaMegabytes(10);
        WriteAccount();
        // The fake server is a member constructed before SetUp, so its port is already known here.
        Configure("");
        ::setenv("KOVAX_CONFIG_DIR", root_.Path().c_str(), 1);
        ::setenv("KOVAX_SMTP_TIMEOUT", "10", 1);
        // The server's own temporary directory: nothing of a mail may stay there.
        systemTemp_ = root_.File("systemtmp");
        std::filesystem::create_directories(systemTemp_);
        // Saved so TearDown can put TMPDIR back, or unset it when it was not set before.
        if (const char* old = std::getenv("TMPDIR")) oldTemp_ = old;
        ::setenv("TMPDIR", systemTemp_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KOVAX_CONFIG_DIR");
        ::unsetenv("KOVAX_SMTP_TIMEOUT");
        if (oldTemp_) ::setenv("TMPDIR", oldTemp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // Strips the root and the separator after it, so a root of "/r" turns "/r/data/taro" into
    // "data/taro"; the path must lie below the root.
    std::string Relative(const std::string& path) const { return path.substr(root_.Path().size() + 1); }
    void WriteAccount() { ASSERT_TRUE(WriteAccountFile(userDir_, account_)); }
    // Rewrites the whole INI each time. `senderExtra` lands inside [SENDER] after PATH and must
    // end with a newline, or the [SMTP] header would join its last line.
    void Configure(const std::string& senderExtra, const std::string& program = KOVAX_CORVASH) {
        root_.Write("KOVAX.INI", "[PROGRAM]\nPATH=" + data_ + "\nHTMLPATH=" + root_.File("www") +
                                     "\n[SENDER]\nPATH=" + program + "\n" + senderExtra +
                                     "[SMTP]\nSERVER=127.0.0.1\nPORT=" + std::to_string(server_.Port()) + "\n");
    }

    // The usual compose fields; the subject mixes non-ASCII text with a markup-like suffix, and
    // `to` can be swapped per test.
    std::vector<std::pair<std::string, std::string>> Typed(std::string to = "Jiro <jiro@kovax.test>") {
        return {{"TYPE", "SEND"},        {"USER", "taro"},       {"TO", to},
                {"CC", ""},              {"SUBJECT", kUtf8Nihongo + " <b>"}, {"BODY", kUtf8Nihongo + "\r\nline"},
                {"FROMNAME", "Taro"}};
    }

    // The page, with the loop serving the fake server while the handler waits for the program.
    std::string Send(const std::vector<std::pair<std::string, std::string>>& fields, const Upload* upload = nullptr) {
        // One upload or none, passed on to the list form.
        return Send(fields, upload ? std::vector<Upload>{*upload} : std::vector<Upload>{});
    }
    std::string Send(const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::vector<Upload>& uploads) {
        FakeRequest request = FakeRequest::Post(Multipart(fields, uploads));
        Process(request);
        return request.written;
    }
    // Sets the logged-in user the handler sees, runs the request on another thread and pumps for
    // up to 60 seconds; a status other than success fails the test but is still returned.
    uint32_t Process(FakeRequest& request) {
        request.remoteUser = "taro";
        auto done = std::async(std::launch::async, [&] {
            return bridge::ProcessRequest(request, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"});
        });
        EXPECT_TRUE(sender::testing::PumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
        const uint32_t status = done.get();
        EXPECT_EQ(status, KOVAX_STATUS_SUCCESS);
        return status;
    }

    // recursive_directory_iterator throws on a missing directory, and both directories are created
    // in SetUp; the spool is checked only when it exists.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> left;
        for (const std::string& dir : {temp_, systemTemp_})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
                if (entry.is_regular_file()) left.push_back(entry.path().string());
        if (std::filesystem::exists(userDir_ + "/.spool"))
            for (const std::string& name : SortedNames(userDir_ + "/.spool")) left.push_back(name);
        return left;
    }

    ScopedTempDir root_;
    std::string data_;
    std::string temp_;
    std::string userDir_;
    std::string systemTemp_;
    // nullopt means TMPDIR was unset before the test.
    std::optional<std::string> oldTemp_;
    AccountFile account_;
    FakeSmtpServer server_;
};

}  // namespace kovax::send::testing
