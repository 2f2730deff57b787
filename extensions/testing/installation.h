#pragma once
// Test support for the web extensions: a throwaway installation (configuration
// directory, data directory, HTML directory) and requests run through the
// bridge against it, as the web host would run them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/testing/fake_request.h"
#include "common/user_tree.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::testing {

class TestInstallation {
public:
    // Points KOVAX_CONFIG_DIR at the new installation until destroyed.
    TestInstallation() {
        for (const char* dir : {"etc", "data", "www", "tmp"}) std::filesystem::create_directories(root_.File(dir));
        // Test mail servers run on loopback, which the fetch policy refuses by default.
        root_.Write("etc/KOVAX.INI", "[PROGRAM]\r\nPATH=" + DataDir() + "\r\nHTMLPATH=" + HtmlDir() +
                                         "\r\n[FETCH]\r\nALLOW=127.0.0.0/8, ::1\r\n");
        ::setenv("KOVAX_CONFIG_DIR", root_.File("etc").c_str(), 1);
    }
    ~TestInstallation() { ::unsetenv("KOVAX_CONFIG_DIR"); }
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    std::string DataDir() const { return root_.File("data"); }
    std::string HtmlDir() const { return root_.File("www"); }
    // The bridge's temporary directory; empty after every request.
    std::string TempDir() const { return root_.File("tmp"); }

    // The user's data directory, created with the given subdirectories.
    std::string MakeUser(std::string_view user, std::initializer_list<const char*> subdirs = {}) const {
        const std::string dir = UserDirectory(DataDir(), user);
        std::filesystem::create_directories(dir);
        for (const char* sub : subdirs) std::filesystem::create_directories(JoinPath(dir, sub));
        return dir;
    }

    // Writes `bytes` to `path` (absolute) and returns it.
    static std::string Write(const std::string& path, std::string_view bytes) { return WriteWholeFile(path, bytes); }

    // Runs `request` through the bridge with `handler`.
    uint32_t Run(bridge::testing::FakeRequest& request, const bridge::HandlerFunction& handler) const {
        return bridge::ProcessRequest(request, handler, {TempDir(), JoinPath(TempDir(), "uploadtemp")});
    }

private:
    ScopedTempDir root_;
};

}  // namespace kovax::testing
