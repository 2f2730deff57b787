// Users kovaxctl manages log in to a running kovaxd, and lose it the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/testing/kovaxd_harness.h"
#include "tools/kovaxctl/tests/kovaxctl_support.h"

namespace kovax::ctl {
namespace {

using server::testing::Kovaxd;
using server::testing::KovaxdOptions;
using testing::Fixtures;
using testing::Kovaxctl;

TEST(KovaxctlLogin, UserAddedPasswordChangedAndDeletedAsKovaxdSees) {
    Kovaxd server;
    KovaxdOptions options;
    // With no users configured, the Login before useradd must be refused, which shows the account
    // comes only from kovaxctl.
    options.users = {};
    ASSERT_TRUE(server.Start(options)) << server.Log();
    Kovaxctl ctl(server.Path("kovaxctl"));
    const std::vector<std::string> global = {"--config", server.ConfigDir(), "--templates", Fixtures() + "/templates"};
    // Global options go before the subcommand. The pause after each run lets the next Login or Get
    // see the change.
    const auto run = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), global.begin(), global.end());
        const auto result = ctl(args, input);
        // kovaxd looks at passwd again at most once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return result;
    };

    // An empty string from Login means the login was refused.
    EXPECT_EQ(server.Login("hanako", "hana-pw"), "");
    auto result = run({"useradd", "hanako", "--password-stdin"}, "hana-pw\n");
    ASSERT_EQ(result.status, 0) << result.err;
    // This cookie is kept so that, after the password changes, it can show the old session has
    // ended.
    const std::string cookie = server.Login("hanako", "hana-pw");
    ASSERT_NE(cookie, "") << server.Log();
    // Her pages are served from the directory kovaxctl made.
    const auto page = server.Get("/home/folders.htm", cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, kovax::testing::ReadWholeFile(Fixtures() + "/templates/folders.htm"));

    result = run({"passwd", "hanako", "--password-stdin"}, "new-pw\n");
    ASSERT_EQ(result.status, 0) << result.err;
    // After passwd the old password is refused and the new one accepted, without restarting the
    // server.
    EXPECT_EQ(server.Login("hanako", "hana-pw"), "");
    EXPECT_NE(server.Login("hanako", "new-pw"), "");
    EXPECT_EQ(server.Get("/home/folders.htm", cookie).status, 302) << "the old session ended with the password";

    result = run({"userdel", "hanako", "--purge"});
    ASSERT_EQ(result.status, 0) << result.err;
    // After userdel --purge the user cannot log in with the last password either.
    EXPECT_EQ(server.Login("hanako", "new-pw"), "");
    // Stop must report a clean exit of 0 after all these changes.
    EXPECT_EQ(server.Stop(), 0);
}

// The administrator ends a user's sessions: at once, in the running server,
// and only that user's.
TEST(KovaxctlLogin, LogoutEndsTheUsersSessionsAtOnce) {
    Kovaxd server;
    KovaxdOptions options;
    // Both users come from the harness options, not from kovaxctl, so logout has to act on
    // sessions the server made itself.
    options.users = {{"taro", "taro-pw"}, {"hanako", "hana-pw"}};
    ASSERT_TRUE(server.Start(options)) << server.Log();
    Kovaxctl ctl(server.Path("kovaxctl"));
    const std::vector<std::string> global = {"--config", server.ConfigDir(), "--templates", Fixtures() + "/templates"};
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), global.begin(), global.end());
        return ctl(args, {});
    };
    const std::string first = server.Login("taro", "taro-pw");
    // A second session of the same user, so that logout must end every session of taro, not just
    // the latest.
    const std::string second = server.Login("taro", "taro-pw");
    const std::string hanako = server.Login("hanako", "hana-pw");
    ASSERT_NE(first, "");
    ASSERT_NE(hanako, "");
    // The page is written straight into taro's user-html directory, giving /home/page.htm
    // something to serve with a 200.
    std::filesystem::create_directories(server.UserHtmlDir("taro"));
    std::ofstream(server.UserHtmlDir("taro") + "/page.htm") << "taro page";
    EXPECT_EQ(server.Get("/home/page.htm", first).status, 200);

    const auto result = run({"logout", "taro"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string& cookie : {first, second}) EXPECT_EQ(server.Get("/home/page.htm", cookie).status, 302);
    // Hanako's session must not be redirected; only taro's sessions end.
    EXPECT_NE(server.Get("/home/page.htm", hanako).status, 302);
    // Logout does not block taro: a fresh login serves the page again.
    const std::string again = server.Login("taro", "taro-pw");
    EXPECT_EQ(server.Get("/home/page.htm", again).status, 200);
    // Logging out an unknown user must fail with a non-zero exit.
    EXPECT_NE(run({"logout", "nobody"}).status, 0);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kovax::ctl
