#pragma once
// The fixture half the Dovecot tests share: the test user's Maildir on the
// real server the CTest fixture started, loaded by writing files behind the
// server's back, and the server's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovax::testing {

class DovecotMaildirTest : public ::testing::Test {
protected:
    static constexpr const char* kUser = "testuser";
    static constexpr const char* kPassword = "secret";
    static constexpr uid_t kMailUid = 5000;

    // `tag` keeps the file names one test program delivers apart from another's.
    explicit DovecotMaildirTest(int tag) : tag_(tag) {}

    void SetUp() override {
        const char* state = std::getenv("KOVAX_DOVECOT_STATE");
        ASSERT_NE(state, nullptr) << "run through ctest: the Dovecot fixture sets KOVAX_DOVECOT_STATE";
        maildir = std::filesystem::path(state) / "mail" / kUser / "Maildir";
        log = std::filesystem::path(state) / "log" / "dovecot.log";
        // The server's throwaway certificate is the only one to trust.
        ::setenv("KOVAX_CA_FILE", (std::filesystem::path(state) / "etc" / "cert.pem").c_str(), 1);
        ASSERT_TRUE(std::filesystem::is_directory(maildir / "new")) << maildir;
        Load({});
    }

    // Replaces the server's mailbox with `messages` (CR LF text), in this order.
    // Dovecot's index goes too: it must not be trusted over the files changed
    // behind its back, and IMAP sees the mailbox under a new UIDVALIDITY.
    void Load(const std::vector<std::string>& messages) {
        namespace fs = std::filesystem;
        for (const char* sub : {"cur", "new", "tmp"})
            for (const auto& e : fs::directory_iterator(maildir / sub)) fs::remove(e.path());
        for (const auto& e : fs::directory_iterator(maildir))
            if (e.is_regular_file() && e.path().filename().string().rfind("dovecot", 0) == 0) fs::remove(e.path());
        for (const std::string& m : messages) Deliver(m);
    }

    // Adds a message as new mail arrives: Dovecot keeps the ids of the others.
    void Deliver(const std::string& message) {
        const std::string size = std::to_string(message.size());
        const int i = delivered++;
        const std::filesystem::path file = maildir / "new" /
                                           (std::to_string(tag_ * 1000000 + i) + ".M" + std::to_string(i) + "P" +
                                            std::to_string(tag_) + ".kovax,S=" + size + ",W=" + size);
        std::ofstream(file, std::ios::binary).write(message.data(), std::streamsize(message.size()));
        ASSERT_EQ(::chown(file.c_str(), kMailUid, kMailUid), 0);
    }

    size_t OnServer() const {
        size_t count = 0;
        for (const char* sub : {"cur", "new"})
            count += size_t(std::distance(std::filesystem::directory_iterator(maildir / sub), {}));
        return count;
    }

    // The server's log lines so far that hold `marker`.
    std::vector<std::string> LogLines(std::string_view marker) const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(marker) != std::string::npos) lines.push_back(line);
        return lines;
    }

    // The first line holding `marker`, after the first `skip` of them, that
    // `wanted` accepts, waiting up to `wait` for it: Dovecot's log process writes
    // lines late, and not always in the order things happened.
    std::optional<std::string> AwaitLogLine(std::string_view marker, size_t skip,
                                            const std::function<bool(const std::string&)>& wanted,
                                            std::chrono::milliseconds wait) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const std::vector<std::string> lines = LogLines(marker);
            for (size_t i = skip; i < lines.size(); ++i)
                if (wanted(lines[i])) return lines[i];
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path maildir;
    std::filesystem::path log;
    int delivered = 0;

private:
    int tag_;
};

}  // namespace kovax::testing
