/*
 * Table tests for CPop3Text. Unstuff removes dot-stuffing and cuts at the terminator.
 * HeaderLineValue finds a header by name, case-insensitively, at a line start. StripDelimiters
 * removes one enclosing pair. DropThrough discards text up to and including a delimiter.
 */
#include "pop3/pop3_text.h"

#include <gtest/gtest.h>

namespace kovax::pop3 {
namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

TEST(Pop3Text, Unstuff) {
    // The first line is never unstuffed (".status line" stays). Text after a terminator line is
    // dropped. Text without a terminator is kept as it stands.
    const TextCase cases[] = {
        {"+OK\r\n..x\r\n.\r\n", "+OK\r\n.x\r\n"},
        {"+OK\r\n.x\r\n", "+OK\r\nx\r\n"},
        {"+OK\r\n..\r\n..\r\n.\r\n", "+OK\r\n.\r\n.\r\n"},
        {"+OK\r\n.\r\n", "+OK\r\n"},
        {"+OK\r\nline\r\n.\r\ntrailing\r\n.x\r\n", "+OK\r\nline\r\n"},
        {".status line\r\nbody\r\n", ".status line\r\nbody\r\n"},
        {"no line break", "no line break"},
        // Only CR LF starts a line; a dot with CR but no LF after it is stuffing.
        {"a\n.b\r\n", "a\n.b\r\n"},
        {"a\r\n.\rb", "a\r\n\rb"},
        {"a\r\n...\r\n", "a\r\n..\r\n"},
    };
    for (const TextCase& c : cases) {
        CPop3Text text(c.input);
        text.Unstuff();
        EXPECT_EQ(text.Str(), c.expected) << "input: " << c.input;
    }
}

struct HeaderCase {
    const char* text;
    const char* name;
    const char* value;
};

TEST(Pop3Text, HeaderLineValue) {
    // The value runs from after the name to the LF, keeping any CR. The name matches only at a
    // line start, so "X-Status" and "status:" inside a Subject do not count. A line without a
    // final LF yields nothing. The name "message-id: " includes its space, so "Message-ID:<a@b>"
    // does not match. The first of repeated headers wins.
    const HeaderCase cases[] = {
        {"Subject: x\r\nStatus: RO\r\n\r\n", "Status:", " RO\r"},
        {"status: ro\n", "Status:", " ro"},
        {"Subject: Re: status: review\r\n", "Status:", ""},
        {"X-Status: R\r\n", "Status:", ""},
        {"Status: RO", "Status:", ""},  // no line feed after it
        {"Message-ID: <a@b>\r\n", "message-id: ", "<a@b>\r"},
        {"Message-ID:<a@b>\n", "message-id: ", ""},
        {"Date: one\nDate: two\n", "date: ", "one"},
        {"Date:\n", "date: ", ""},
    };
    for (const HeaderCase& c : cases) {
        EXPECT_EQ(CPop3Text(c.text).HeaderLineValue(c.name).Str(), c.value)
            << "text: " << c.text << " name: " << c.name;
    }
}

TEST(Pop3Text, StripDelimiters) {
    // A pair is stripped only when both ends match, and only one pair: "<<a>>" becomes "<a>". A
    // lone "<" is left alone, since one character cannot be both ends.
    const TextCase cases[] = {
        {"<abc123>", "abc123"}, {"abc123", "abc123"}, {"<abc", "<abc"},
        {"abc>", "abc>"},       {"<>", ""},           {"", ""},
        {"<", "<"},             {"<<a>>", "<a>"},
    };
    for (const TextCase& c : cases) {
        CPop3Text text(c.input);
        text.StripDelimiters('<', '>');
        EXPECT_EQ(text.Str(), c.expected) << "input: " << c.input;
    }
}

TEST(Pop3Text, DropThrough) {
    // Drops the status line and its CR LF, leaving the header block.
    CPop3Text reply("+OK header follows\r\nA: b\r\n\r\n");
    reply.DropThrough("\r\n");
    EXPECT_EQ(reply.Str(), "A: b\r\n\r\n");
    // Without the delimiter the text is left unchanged.
    CPop3Text none("no break");
    none.DropThrough("\r\n");
    EXPECT_EQ(none.Str(), "no break");
}

}  // namespace
}  // namespace kovax::pop3
