// Delivery to a real Postfix on 127.0.0.1:2525 that files every message into one
// Maildir (scripts/test-servers/postfix, started by the test fixture).
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sender/iso2022jp.h"
#include "sender/smtp_session.h"
#include "sender/tests/loop_testing.h"
#include "sender/tests/recording_session.h"

namespace kovax::sender {
namespace {

using namespace std::chrono_literals;

std::string Maildir() {
    const char* state = std::getenv("KOVAX_POSTFIX_STATE");
    return std::string(state ? state : "") + "/mail/testuser/Maildir/new";
}

std::vector<std::string> Delivered() {
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(Maildir().c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') files.push_back(Maildir() + "/" + entry->d_name);
        ::closedir(dir);
    }
    return files;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Base64Lines(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 51) {
        const std::string block = bytes.substr(at, 51);
        for (size_t i = 0; i < block.size(); i += 3) {
            const unsigned b0 = static_cast<unsigned char>(block[i]);
            const unsigned b1 = i + 1 < block.size() ? static_cast<unsigned char>(block[i + 1]) : 0;
            const unsigned b2 = i + 2 < block.size() ? static_cast<unsigned char>(block[i + 2]) : 0;
            out += kAlphabet[b0 >> 2];
            out += kAlphabet[(b0 & 3) << 4 | b1 >> 4];
            out += i + 1 < block.size() ? kAlphabet[(b1 & 15) << 2 | b2 >> 6] : '=';
            out += i + 2 < block.size() ? kAlphabet[b2 & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

// The header lines Postfix puts on top of a delivered message.
std::string WithoutDeliveryHeaders(const std::string& stored) {
    size_t at = 0;
    bool inReceived = false;
    while (at < stored.size()) {
        const size_t end = stored.find('\n', at);
        const std::string line = stored.substr(at, end - at);
        const bool added = line.rfind("Return-Path:", 0) == 0 || line.rfind("X-Original-To:", 0) == 0 ||
                           line.rfind("Delivered-To:", 0) == 0 || line.rfind("Received:", 0) == 0;
        const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!added && !(continuation && inReceived)) break;
        inReceived = added ? line.rfind("Received:", 0) == 0 : inReceived;
        at = end + 1;
    }
    return stored.substr(at);
}

TEST(PostfixDelivery, JapaneseTextAndLargeAttachmentArriveUnchanged) {
    testing::EnsureNotificationWindow();
    const size_t before = Delivered().size();

    // Shift-JIS: "日本語のメールです。" and half-width "ｶﾞｲﾄﾞ", then a line that starts with a dot.
    const std::string sjis =
        "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x81\x81\x5B\x83\x8B\x82\xC5\x82\xB7\x81\x42\n"
        "\xB6\xDE\xB2\xC4\xDE \x87\x40\xFA\x5C\n"
        ".dot line\n";
    std::string text;
    std::istringstream lines(SjisToIso2022jp(sjis));
    for (std::string line; std::getline(lines, line);) text += line + "\r\n";

    std::string attachment(5 << 20, '\0');
    std::mt19937 random(15);
    for (char& c : attachment) c = char(random());

    const std::string message =
        "Date: Mon, 14 Dec 2026 10:00:00  +0900\r\n"
        "From: =?iso-2022-jp?B?GyRCJUYlOSVIGyhK?= <sender@kovax.test>\r\n"
        "MIME-Version: 1.0\r\n"
        "To: receiver@kovax.test\r\n"
        "Subject: =?iso-2022-jp?B?GyRCJUYlOSVIGyhK?=\r\n"
        "Message-ID: <121410000000.0.1234@127.0.0.1>\r\n"
        "Content-Type: multipart/mixed;\r\n"
        "    boundary=\"=_ Boundary 0123456789abcdefg\"\r\n"
        "\r\n"
        "\r\n"
        "--=_ Boundary 0123456789abcdefg\r\n"
        "Content-Type: text/plain; charset=iso-2022-jp\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n" +
        text +
        "\r\n"
        "--=_ Boundary 0123456789abcdefg\r\n"
        "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
        "\r\n" +
        Base64Lines(attachment) +
        "\r\n"
        "--=_ Boundary 0123456789abcdefg--\r\n";

    testing::RecordingSession session(30s);
    testing::Delivery delivery;
    delivery.Start(session, "localhost", 2525, message, {"receiver@kovax.test", "copy@kovax.test"},
                   "sender@kovax.test");
    ASSERT_TRUE(testing::PumpUntil([&] { return !session.results.empty(); }, 60s));
    ASSERT_EQ(session.results, std::vector<int>{CSMTP::kDelivered}) << "last error " << session.LastError();

    // One copy per recipient, each the message as sent; Postfix stores LF line ends.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Delivered().size() < before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const std::vector<std::string> files = Delivered();
    ASSERT_EQ(files.size(), before + 2);
    std::string expected;
    for (size_t i = 0; i < message.size(); ++i)
        if (!(message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n')) expected += message[i];
    size_t matching = 0;
    for (const std::string& file : files) matching += WithoutDeliveryHeaders(Read(file)) == expected;
    EXPECT_EQ(matching, 2u);
}

}  // namespace
}  // namespace kovax::sender
