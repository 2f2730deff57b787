#pragma once
// A kovaxd with the send extension and one logged-in user, taro, whose out box
// pages can be built: what the tests of sending through the web host share.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/account_file.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::send::testing {

// Every regular file below `dir` (none when it is missing).
inline std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
    return files;
}

// Starts `server` with `iniSections` appended to KOVAX.INI (read by the
// extension on each request) and logs taro in; `userDir` and `cookie` are set.
inline void StartWithSender(server::testing::Kovaxd& server, const std::string& iniSections, std::string& userDir,
                            std::string& cookie) {
    server::testing::KovaxdOptions options;
    options.extensionDirectory = KOVAX_LIB_DIR;
    ASSERT_TRUE(server.Start(options)) << server.Log();
    std::ofstream(server.ConfigDir() + "/KOVAX.INI", std::ios::app)
        << "[SENDER]\nPATH=" KOVAX_CORVASH "\nTIMEOUT=60\n" << iniSections;
    userDir = server.UserDataDir("taro");
    std::filesystem::create_directories(userDir + "/out");
    std::ofstream(userDir + "/temp1.htm") << "<html>TTTTT</html>";
    std::ofstream(userDir + "/temp2.htm") << "<a href=\"/x/user?BOX=TTTTT&FILE=%s\">";
    std::ofstream(userDir + "/temp3.htm") << "<a href=\"%s\">";
    AccountFile account;
    account.SetEmail("taro@kovax.test");
    account.SetQuotaMegabytes(10);
    ASSERT_TRUE(WriteAccountFile(userDir, account));
    cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();
}

}  // namespace kovax::send::testing
