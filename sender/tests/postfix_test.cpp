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
#include "sender/tests/maildir_testing.h"
#include "sender/tests/recording_session.h"

namespace kovax::sender {
namespace {

using namespace std::chrono_literals;

// Lists the files in the test Postfix's Maildir new directory. The test compares counts taken
// before and after, so files already there from earlier deliveries do not stop it.
std::vector<std::string> Delivered() { return testing::DeliveredFiles(); }
using testing::Read;
using testing::WithoutDeliveryHeaders;

TEST(PostfixDelivery, JapaneseTextAndLargeAttachmentArriveUnchanged) {
    testing::EnsureNotificationWindow();
    // Counted before anything is sent, so only the files this delivery adds are awaited below.
    const size_t before = Delivered().size();

    // 5 << 20 is 5242880 random bytes. Base64Lines turns each 51-byte block into one 68-character
    // line.
    const std::string message = testing::JapaneseMailWithAttachment(5 << 20);

    testing::RecordingSession session(30s);
    testing::Delivery delivery;
    // Two recipients, so Postfix should file two separate copies.
    delivery.Start(session, "localhost", 2525, message, {"receiver@kovax.test", "copy@kovax.test"},
                   "sender@kovax.test");
    ASSERT_TRUE(testing::PumpUntil([&] { return !session.results.empty(); }, 60s));
    ASSERT_EQ(session.results, std::vector<int>{CSMTP::kDelivered}) << "last error " << session.LastError();

    // One copy per recipient, each the message as sent; Postfix stores LF line ends.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Postfix files the message after it has already accepted it, so the test polls every 50 ms
    // for up to 30 s until both copies appear.
    while (Delivered().size() < before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const std::vector<std::string> files = Delivered();
    ASSERT_EQ(files.size(), before + 2);
    const std::string expected = testing::WithLfLineEnds(message);
    size_t matching = 0;
    // Each stored file loses its Return-Path, X-Original-To, Delivered-To and Received lines and
    // is then compared with the LF form of the message. The bool adds 0 or 1 to the count.
    for (const std::string& file : files) matching += WithoutDeliveryHeaders(Read(file)) == expected;
    EXPECT_EQ(matching, 2u);
}

}  // namespace
}  // namespace kovax::sender
