/*
 * Table-driven checks of UnflowedText: each row gives flowed input, the delsp flag and the
 * expected output. The rows cover soft and hard breaks, space-stuffing, changes of quote depth,
 * the signature separator, and input with no final line end.
 */
#include "mailmanager/engine/text_part.h"

#include <string>

#include <gtest/gtest.h>

namespace kovax::engine {
namespace {

TEST(UnflowedText, JoinsSoftBreaksAsRfc3676Says) {
    struct Case {
        const char* name;
        std::string in;
        // True for delsp=yes: the blank that ends a soft break is dropped on joining, so "Hello
        // \nworld\n" becomes "Helloworld\n".
        bool deleteSpace;
        std::string out;
    } cases[] = {
        {"soft break keeps its blank", "Hello \nworld\n", false, "Hello world\n"},
        {"delsp=yes drops it", "Hello \nworld\n", true, "Helloworld\n"},
        // Japanese has no blanks: the sender's client broke a sentence.
        {"Japanese sentence", "\x93\xfa\x96\x7b\x8c\xea\x82\xcc \n\x95\xb6\x8f\xcd\x81\x42\n", true,
         "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x95\xb6\x8f\xcd\x81\x42\n"},
        {"hard break stays", "one\ntwo\n", false, "one\ntwo\n"},
        {"paragraph over three lines", "a \nb \nc\n\nd\n", false, "a b c\n\nd\n"},
        {"signature separator stands alone", "text \n-- \nTaro\n", false, "text \n-- \nTaro\n"},
        {"signature separator alone", "text\n-- \nTaro \nYamada\n", true, "text\n-- \nTaroYamada\n"},
        {"stuffed blank goes", " From me\n  indented\n", false, "From me\n indented\n"},
        {"quoted lines join", "> a \n> b\n", false, "> a b\n"},
        {"quote depth change ends the paragraph", "> a \n>> b \nc\n", false, "> a \n>> b \nc\n"},
        {"unquoted after quoted", "> quoted \nnew\n", false, "> quoted \nnew\n"},
        {"empty quoted line", ">\n> x\n", false, ">\n> x\n"},
        {"last line soft without line end", "end ", true, "end\n"},
        {"empty text", "", false, ""},
    };
    // Each row's name is streamed into a failing EXPECT_EQ, which does not stop the loop, so every
    // row is checked.
    for (const auto& c : cases) EXPECT_EQ(UnflowedText(c.in, c.deleteSpace), c.out) << c.name;
}

}  // namespace
}  // namespace kovax::engine
