/*
 * Checks subject keys and the reply order of thread rows with table-driven cases. Each BaseSubject
 * case pairs a raw subject with its expected lowered base and reply flag. Each ReplyOrder case
 * gives rows whose order Shape flattens into "id:depth" pairs, so one string compare checks both
 * order and nesting. Row builds the message rows those cases need and leaves unset header fields
 * empty.
 */
#include "mailindex/threading.h"

#include <gtest/gtest.h>

namespace kovax::mailindex {
namespace {

// The later cases pin down what is not a mark. "Regarding:" has no colon right after "re". "Re[x]"
// has no digits, so its bracket is not a count and no colon follows "re". A bracket that is not at
// the front, or never closes, stays in the base.
TEST(BaseSubject, TakesOffReplyMarksAndListTags) {
    struct Case {
        const char* subject;
        const char* base;
        bool reply;
    };
    const Case cases[] = {
        {"Meeting notes", "meeting notes", false},
        {"Re: Meeting notes", "meeting notes", true},
        {"RE:Meeting  notes", "meeting notes", true},
        {"Re[2]: Meeting notes", "meeting notes", true},
        {"Re(3) : Meeting notes", "meeting notes", true},
        {"Fwd: Re: FW: Meeting notes", "meeting notes", true},
        {"[ml:123] Re: [ml:124] Meeting notes", "meeting notes", true},
        {"[ml:123] Meeting notes", "meeting notes", false},
        {"転送: 会議の議事録", "会議の議事録", true},
        {"返信：　会議の議事録", "会議の議事録", true},
        {"Re: ", "", true},
        {"Regarding: the plan", "regarding: the plan", false},
        {"Re[x]: odd count", "re[x]: odd count", false},
        {"Meeting [draft]", "meeting [draft]", false},
        {"[unclosed tag Re: x", "[unclosed tag re: x", false},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE labels a failure with the subject that caused it, since all cases share one
        // loop.
        SCOPED_TRACE(c.subject);
        const SubjectKey key = BaseSubject(c.subject);
        EXPECT_EQ(key.base, c.base);
        EXPECT_EQ(key.reply, c.reply);
    }
}

// An empty In-Reply-To and References mean the row names no parent. An empty messageId is never
// entered in ReplyOrder's id map, so no row can name it as a parent; the subject-only case relies
// on this.
MessageRow Row(int64_t id, int64_t date, std::string messageId, std::string inReplyTo = {},
               std::string references = {}) {
    MessageRow r;
    r.id = id;
    r.date = date;
    r.messageId = std::move(messageId);
    r.inReplyTo = std::move(inReplyTo);
    r.references = std::move(references);
    return r;
}

// "id:depth" of each row in reply order.
std::string Shape(const std::vector<MessageRow>& rows) {
    std::string shape;
    for (const ThreadPlace& p : ReplyOrder(rows)) {
        if (!shape.empty()) shape += ' ';
        // Depth comes from the place and the id from the row it indexes, so "1:0 2:1 3:2" reads as
        // a chain of three.
        shape += std::to_string(rows[p.row].id) + ":" + std::to_string(p.depth);
    }
    return shape;
}

TEST(ReplyOrder, PutsEachReplyUnderWhatItAnswers) {
    struct Case {
        const char* what;
        std::vector<MessageRow> rows;
        const char* shape;
    };
    // Rows come in varied orders because ReplyOrder sorts by date, then id. In the loop cases, the
    // row whose link would close the loop keeps no parent from it; it becomes the root or hangs
    // under the root.
    const Case cases[] = {
        {"a chain, given newest first",
         {Row(3, 300, "c", "b"), Row(2, 200, "b", "a"), Row(1, 100, "a")},
         "1:0 2:1 3:2"},
        {"two replies to one message, oldest first, and a reply to the second",
         {Row(1, 100, "a"), Row(3, 300, "c", "a"), Row(2, 200, "b", "a"), Row(4, 400, "d", "", "<a> <c>")},
         "1:0 2:1 3:1 4:2"},
        {"In-Reply-To wins over References",
         {Row(1, 100, "a"), Row(2, 200, "b", "a"), Row(3, 300, "c", "a", "<a> <b>")},
         "1:0 2:1 3:1"},
        {"the nearest References entry present is the parent",
         {Row(1, 100, "a"), Row(2, 300, "c", "", "<a> <b-missing>")},
         "1:0 2:1"},
        {"a missing parent: the orphan hangs under the oldest root",
         {Row(1, 100, "a"), Row(2, 200, "b", "gone"), Row(3, 300, "c", "b")},
         "1:0 2:1 3:2"},
        {"a reply older than its parent (clocks) still follows it",
         {Row(1, 100, "a", "b"), Row(2, 200, "b")},
         "2:0 1:1"},
        {"a loop: the link that closes it is dropped",
         {Row(1, 100, "a", "b"), Row(2, 200, "b", "a")},
         "2:0 1:1"},
        {"a loop of three under a message outside it",
         {Row(1, 100, "r"), Row(2, 200, "a", "c", "<r> <c>"), Row(3, 300, "b", "a"), Row(4, 400, "c", "b")},
         "1:0 4:1 2:2 3:3"},
        {"a message answering itself",
         {Row(1, 100, "a", "a")},
         "1:0"},
        {"subject-only rows (no ids): oldest is the root",
         {Row(2, 200, ""), Row(1, 100, ""), Row(3, 300, "")},
         "1:0 2:1 3:1"},
        {"a duplicate Message-ID: replies go to the first",
         {Row(1, 100, "a"), Row(2, 200, "a"), Row(3, 300, "c", "a")},
         "1:0 2:1 3:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Shape(c.rows), c.shape);
    }
    // With no rows there is no root, and the walk returns an empty order.
    EXPECT_TRUE(ReplyOrder({}).empty());
}

TEST(ReplyOrder, ADeepChainNeedsNoDeepRecursion) {
    std::vector<MessageRow> rows;
    // Row i answers row i-1, giving one chain 20000 deep; dates run 0..19999, so the sort keeps
    // input order.
    for (int i = 0; i < 20000; ++i)
        rows.push_back(Row(i + 1, i, "m" + std::to_string(i), i ? "m" + std::to_string(i - 1) : ""));
    const std::vector<ThreadPlace> order = ReplyOrder(rows);
    ASSERT_EQ(order.size(), rows.size());
    // The last row is 19999 levels below row 1, and ReplyOrder's explicit stack reaches it without
    // recursing.
    EXPECT_EQ(order.back().depth, 19999);
}

}  // namespace
}  // namespace kovax::mailindex
