/*
 * Tests ResponseReader, which parses IMAP responses from bytes fed in pieces of any size, handing
 * FETCH message literals to a MessageSink and returning other literals as string tokens. ReadAll
 * drives the reader as a connection would: Feed until a piece is used, check Failed and Complete,
 * Render each finished response to a compact text, then Next. ReadAtEverySplit runs one input
 * whole, split at every byte and byte by byte, and requires the same results, so parsing cannot
 * depend on where reads end.
 */
#include "imap/response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovax::imap {
namespace {

// Collects message literals, one string each.
class Bodies final : public MessageSink {
public:
    // Returning false refuses the message; the refusal test shows the reader then collects no body
    // and still reads on.
    bool Begin(uint64_t) override {
        if (refuse) return false;
        bodies.emplace_back();
        return true;
    }
    // Appends to the body most recently begun; one literal can arrive over several calls when the
    // input is split inside it.
    void Put(std::string_view bytes) override { bodies.back().append(bytes); }
    std::vector<std::string> bodies;
    bool refuse = false;
};

// Tagged responses start "T tag", untagged "U", continuations "+"; then status, [code], quoted
// text and each token after a space, with "cut" marking a string or message over its bound.
std::string Render(const Response& r) {
    std::string out;
    switch (r.kind) {
        case Response::Kind::kTagged: out = "T " + r.tag + " "; break;
        case Response::Kind::kUntagged: out = "U "; break;
        case Response::Kind::kContinuation: out = "+ "; break;
    }
    if (!r.status.empty()) out += r.status + " ";
    if (!r.code.empty()) out += "[" + r.code + "] ";
    // An untagged response without status, such as "* 3 EXISTS", has no text, only tokens, which
    // gives the double space in "U  3 EXISTS".
    if (r.kind != Response::Kind::kUntagged || !r.status.empty()) out += "'" + r.text + "'";
    for (const Token& t : r.tokens) {
        switch (t.kind) {
            case Token::Kind::kAtom: out += " " + t.text; break;
            case Token::Kind::kString: out += " \"" + t.text + "\"" + (t.cut ? "cut" : ""); break;
            case Token::Kind::kOpen: out += " ("; break;
            case Token::Kind::kClose: out += " )"; break;
            case Token::Kind::kMessage: out += " <message " + std::to_string(t.size) + (t.cut ? " cut>" : ">"); break;
        }
    }
    return out;
}

struct Outcome {
    std::vector<std::string> responses;
    std::vector<std::string> bodies;
    size_t used = 0;
    bool failed = false;
    bool inMessage = false;  // where the input ended
};

// Reads every response of `input`, fed in the pieces `cuts` makes.
Outcome ReadAll(std::string_view input, const std::vector<size_t>& cuts, ImapLimits limits = {},
                bool refuse = false) {
    Bodies sink;
    sink.refuse = refuse;
    ResponseReader reader(&sink, limits);
    Outcome out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (const size_t end : ends) {
        std::string_view piece = input.substr(from, end - from);
        from = end;
        // Feed may take less than the piece, stopping at the end of a response, so the rest is fed
        // again after Next; feeding stops at the first failure, so `used` counts only bytes taken
        // before it.
        while (!piece.empty() && !out.failed) {
            const size_t used = reader.Feed(piece);
            out.used += used;
            piece.remove_prefix(used);
            if (reader.Failed()) out.failed = true;
            if (reader.Complete()) {
                out.responses.push_back(Render(reader.Current()));
                reader.Next();
            }
        }
    }
    // Whether the input ended inside a message literal, read once all input is fed.
    out.inMessage = reader.InMessage();
    out.bodies = sink.bodies;
    return out;
}

// The same outcome for the input whole, cut at every byte, and a byte at a time.
Outcome ReadAtEverySplit(std::string_view input, ImapLimits limits = {}, bool refuse = false) {
    const Outcome whole = ReadAll(input, {}, limits, refuse);
    // Two pieces at every possible cut must match the whole input in responses, bodies, bytes used
    // and failure.
    for (size_t cut = 1; cut < input.size(); ++cut) {
        const Outcome split = ReadAll(input, {cut}, limits, refuse);
        EXPECT_EQ(split.responses, whole.responses) << "cut at " << cut;
        EXPECT_EQ(split.bodies, whole.bodies) << "cut at " << cut;
        EXPECT_EQ(split.used, whole.used) << "cut at " << cut;
        EXPECT_EQ(split.failed, whole.failed) << "cut at " << cut;
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i < input.size(); ++i) bytes.push_back(i);
    // Byte-by-byte feeding must give the same responses and bodies.
    const Outcome single = ReadAll(input, bytes, limits, refuse);
    EXPECT_EQ(single.responses, whole.responses);
    EXPECT_EQ(single.bodies, whole.bodies);
    return whole;
}

struct Transcript {
    const char* name;
    std::string input;
    std::vector<std::string> responses;
    std::vector<std::string> bodies;
};

TEST(ResponseReaderTest, TranscriptsGiveTheSameResponsesAtEverySplit) {
    // Inside the message the body holds a literal marker, an untagged FETCH and a tagged OK; all
    // must pass to the sink as bytes and not end the response.
    const std::string body = "Subject: x\r\n\r\n{3}\r\n* 9 FETCH\r\nk1 OK\r\n";
    const Transcript cases[] = {
        {"greeting with capabilities", "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.\r\n",
         {"U OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] 'Dovecot ready.'"}, {}},
        {"message literal with untagged replies around it, text that looks like responses inside",
         "* 3 EXISTS\r\n* 1 FETCH (UID 7 RFC822.SIZE " + std::to_string(body.size()) + " BODY[] {" +
             std::to_string(body.size()) + "}\r\n" + body + ")\r\n* 2 EXPUNGE\r\n* 2 FETCH (FLAGS (\\Seen))\r\nk3 OK Fetch done.\r\n",
         {"U  3 EXISTS", "U  1 FETCH ( UID 7 RFC822.SIZE " + std::to_string(body.size()) + " BODY[] <message " +
                             std::to_string(body.size()) + "> )",
          "U  2 EXPUNGE", "U  2 FETCH ( FLAGS ( \\Seen ) )", "T k3 OK 'Fetch done.'"},
         {body}},
        {"body before its UID, and the partial form",
         "* 4 FETCH (BODY[]<0> {2}\r\nab UID 12)\r\n* 5 FETCH (RFC822 {1}\r\nc)\r\n",
         {"U  4 FETCH ( BODY[]<0> <message 2> UID 12 )", "U  5 FETCH ( RFC822 <message 1> )"}, {"ab", "c"}},
        {"header fields literal is a string, not a message",
         "* 1 FETCH (UID 3 RFC822.SIZE 99 BODY[HEADER.FIELDS (MESSAGE-ID)] {19}\r\nMessage-ID: <a@b>\r\n)\r\n",
         {"U  1 FETCH ( UID 3 RFC822.SIZE 99 BODY[HEADER.FIELDS (MESSAGE-ID)] \"Message-ID: <a@b>\r\n\" )"}, {}},
        {"non-synchronising and empty literals, quoted strings with escapes",
         "* LIST (\\HasNoChildren) \"/\" {5+}\r\nINBOX\r\n* LIST () \"a \\\"b\\\" \\\\c\" {0}\r\n\r\n"
         "* 6 FETCH (BODY[] {0}\r\n)\r\n",
         {"U  LIST ( \\HasNoChildren ) \"/\" \"INBOX\"", "U  LIST ( ) \"a \"b\" \\c\" \"\"",
          "U  6 FETCH ( BODY[] <message 0> )"},
         {""}},
        {"refusals and the end of a session",
         "k1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\nk2 BAD Error in IMAP command\r\n"
         "* BYE Server shutting down.\r\nk4 no lower case\r\n",
         {"T k1 NO [AUTHENTICATIONFAILED] 'Authentication failed.'", "T k2 BAD 'Error in IMAP command'",
          "U BYE 'Server shutting down.'", "T k4 NO 'lower case'"},
         {}},
        {"continuations, and status texts that end like a literal",
         "+ go ahead\r\n+\r\n* OK see {5}\r\nk9 OK [READ-WRITE] {3}\r\n",
         {"+ 'go ahead'", "+ ''", "U OK 'see {5}'", "T k9 OK [READ-WRITE] '{3}'"}, {}},
        {"bare line feeds end lines too", "* 2 EXISTS\n* OK [UIDVALIDITY 17] UIDs valid\nk2 OK done\n",
         {"U  2 EXISTS", "U OK [UIDVALIDITY 17] 'UIDs valid'", "T k2 OK 'done'"}, {}},
    };
    for (const Transcript& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = ReadAtEverySplit(c.input);
        EXPECT_FALSE(out.failed);
        EXPECT_EQ(out.used, c.input.size());
        EXPECT_EQ(out.responses, c.responses);
        EXPECT_EQ(out.bodies, c.bodies);
    }
}

TEST(ResponseReaderTest, BoundsHoldAtEverySplit) {
    ImapLimits small;
    // Small bounds for trace by hand: 40 bytes of response text, 4 for a string literal, 8 for a
    // message.
    small.maxText = 40;
    small.maxLiteral = 4;
    small.maxMessage = 8;
    struct Case {
        const char* name;
        std::string input;
        bool failed;
        size_t used;
        std::vector<std::string> responses;
        std::vector<std::string> bodies;
    };
    // The second line of the FETCH, 34 bytes, fits on its own; it fails only because the count
    // runs on from the first line. A 10-byte string keeps "0123" and all 28 bytes are used; a
    // 9-byte message is dropped but its bytes skipped, so the next response is read.
    const Case cases[] = {
        {"a line past the bound fails at the same byte", "* OK " + std::string(60, 'x') + "\r\n", true, 40, {}, {}},
        {"a response's lines count together",
         "* 1 FETCH (X {2}\r\nab " + std::string(30, 'y') + ")\r\n", true, 44, {}, {}},
        {"a long string literal keeps its first bytes", "* LIST () {10}\r\n0123456789\r\n", false, 28,
         {"U  LIST ( ) \"0123\"cut"}, {}},
        {"a message over the bound is dropped, and the next response read",
         "* 1 FETCH (BODY[] {9}\r\n123456789)\r\nk1 OK\r\n", false, 42,
         {"U  1 FETCH ( BODY[] <message 9 cut> )", "T k1 OK ''"}, {}},
        {"a message at the bound is taken", "* 1 FETCH (BODY[] {8}\r\n12345678)\r\n", false, 34,
         {"U  1 FETCH ( BODY[] <message 8> )"}, {"12345678"}},
        {"a literal size that is not a number", "* 1 FETCH (BODY[] {8x}\r\n12345678)\r\n", true, 24, {}, {}},
        {"a literal size with too many digits", "* X {99999999999999999999}\r\n", true, 28, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = ReadAtEverySplit(c.input, small);
        EXPECT_EQ(out.failed, c.failed);
        EXPECT_EQ(out.used, c.used);
        EXPECT_EQ(out.responses, c.responses);
        EXPECT_EQ(out.bodies, c.bodies);
    }
}

TEST(ResponseReaderTest, RefusedMessageIsDroppedAndTheDialogueStaysInStep) {
    // The sink refuses the message, yet its three bytes are skipped exactly, so the closing
    // parenthesis and the tagged OK are still read in step.
    const Outcome out = ReadAtEverySplit("* 1 FETCH (UID 4 BODY[] {3}\r\nabc)\r\nk1 OK\r\n", {}, true);
    EXPECT_TRUE(out.bodies.empty());
    EXPECT_EQ(out.responses,
              (std::vector<std::string>{"U  1 FETCH ( UID 4 BODY[] <message 3> )", "T k1 OK ''"}));
}

// Ten bytes are announced and three arrive: no response completes and nothing fails, but the three
// bytes already reached the sink, so InMessage is what tells the caller the body is unfinished.
TEST(ResponseReaderTest, InputEndingInsideAMessageIsNotComplete) {
    const std::string input = "* 1 FETCH (UID 4 BODY[] {10}\r\nabc";
    const Outcome out = ReadAll(input, {});
    EXPECT_TRUE(out.responses.empty());
    EXPECT_TRUE(out.inMessage);
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.bodies, std::vector<std::string>{"abc"});
}

}  // namespace
}  // namespace kovax::imap
