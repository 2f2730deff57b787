// The book in あいうえお order: readings first, then Latin names, then the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extensions/addressbook/reading_order.h"
#include "extensions/addressbook/text_encoding.h"

namespace kovax::addressbook {
namespace {

struct Person {
    const char* name;     // UTF-8
    const char* reading;  // UTF-8, may be empty
};

std::vector<std::string> Ordered(std::vector<Person> people) {
    std::vector<std::pair<SortKey, std::string>> keyed;
    for (const Person& p : people) {
        keyed.emplace_back(MakeSortKey(Utf8ToSjis(p.name), Utf8ToSjis(p.reading)), p.name);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> names;
    for (auto& k : keyed) names.push_back(k.second);
    return names;
}

TEST(ReadingOrder, KanaReadingsThenLatinThenTheRest) {
    // Given in a scrambled order; expected in the order listed below.
    const std::vector<std::string> expected = {
        "アイダ",      // a katakana name without a reading: あいだ
        "青木",        // あおき
        "石井",        // いしい
        "ｳｴﾉ",         // half-width katakana: うえの
        "学校 太郎",    // がっこう: voiced and small kana count as か and つ first
        "加藤",        // かとう
        "木村",        // ｷﾑﾗ: a half-width reading
        "ばば",        // はは at first, so before はやし
        "はやし",
        "平井",        // ひらい
        "Alice",
        "bob",
        "Ｃａｒｏｌ",  // full-width Latin as ASCII
        "123",         // the rest by the name's Shift-JIS bytes
        "山田",        // kanji without a reading
    };
    const std::vector<std::string> got = Ordered({
        {"123", ""},
        {"平井", "ひらい"},
        {"bob", ""},
        {"学校 太郎", "ガッコウ タロウ"},
        {"ばば", ""},
        {"山田", ""},
        {"青木", "あおき"},
        {"Ｃａｒｏｌ", ""},
        {"木村", "ｷﾑﾗ"},
        {"アイダ", ""},
        {"ｳｴﾉ", ""},
        {"Alice", ""},
        {"石井", "いしい"},
        {"はやし", ""},
        {"加藤", "かとう"},
    });
    EXPECT_EQ(got, expected);
}

TEST(ReadingOrder, ScriptsAndWidthsOfOneReadingAreEqual) {
    const auto key = [](const char* reading) { return MakeSortKey("x", Utf8ToSjis(reading)); };
    EXPECT_EQ(key("やまだ").primary, key("ヤマダ").primary);
    EXPECT_EQ(key("やまだ").secondary, key("ﾔﾏﾀﾞ").secondary);
    EXPECT_EQ(key("ぱん").secondary, key("ﾊﾟﾝ").secondary);
    EXPECT_EQ(key("ヴぁ").secondary, key("ｳﾞｧ").secondary);
    // A voiced kana comes after its plain one only where all else is equal.
    EXPECT_LT(key("かき"), key("がき"));
    EXPECT_LT(key("がき"), key("かく"));
    EXPECT_LT(key("つき"), key("っつ"));
}

}  // namespace
}  // namespace kovax::addressbook
