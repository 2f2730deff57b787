#pragma once
// Test support: an SMTP session that records the results it tells, and the
// input it delivers from.
#include <fstream>
#include <string>
#include <vector>

#include "platform/line_reader.h"
#include "platform/testing/scoped_temp_dir.h"
#include "sender/address_list.h"
#include "sender/smtp_session.h"

namespace kovax::sender::testing {

class RecordingSession : public CSMTP {
public:
    using CSMTP::CSMTP;
    std::vector<int> results;

protected:
    void NotifyOwner(int result) override { results.push_back(result); }
};

// A message file (CR LF lines, as the composer writes it), its reader and the
// recipients, kept for as long as a session delivers them.
struct Delivery {
    void Start(CSMTP& session, const char* server, uint16_t port, const std::string& message,
               const std::vector<std::string>& to = {"b@example.test"}, const char* sender = "a@example.test") {
        std::ofstream(dir.File("message.eml"), std::ios::binary) << message;
        input.Open(dir.File("message.eml"));
        for (const std::string& address : to) recipients.Append(address);
        session.Start(server, port, &input, sender, &recipients);
    }

    kovax::testing::ScopedTempDir dir;
    LineReader input;
    CAddressList recipients;
};

}  // namespace kovax::sender::testing
