// The search query parser and the tokenizer beneath it. Whatever is typed, the
// MATCH expression built from it is one FTS5 accepts (it runs against a small
// table without error), the stored text made of the same bytes is UTF-8
// without control characters, and every token lies inside its text.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/utf8_check.h"
#include "mailindex/fulltext_query.h"
#include "mailindex/tokenizer.h"

namespace {

sqlite3* Database() {
    static sqlite3* db = [] {
        sqlite3* made = nullptr;
        if (sqlite3_open(":memory:", &made) != SQLITE_OK || !kovax::mailindex::RegisterTokenizer(made)) std::abort();
        const char* schema =
            "CREATE VIRTUAL TABLE fulltext USING fts5(subject, sender, recipients, body, attachments, "
            "tokenize='kovax', columnsize=0);"
            "INSERT INTO fulltext VALUES('定例会議', '佐藤 健 sato@example.jp', 'team@example.jp', "
            "'明日の会議は延期します ABC ガッコウ', '請求書.pdf');";
        if (sqlite3_exec(made, schema, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        return made;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kovax::mailindex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string prepared = PrepareIndexText(text);
    if (!kovax::fuzz::ValidUtf8(prepared)) std::abort();
    for (const char c : prepared)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    for (const TokenMode mode : {TokenMode::kDocument, TokenMode::kQuery}) {
        Tokenize(prepared, mode, [&](const Token& t) {
            if (t.start >= t.end || t.end > prepared.size() || t.text.empty()) std::abort();
            return true;
        });
    }

    const ParsedQuery parsed = ParseSearchQuery(text, 540);
    if (parsed.match.empty()) return 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(Database(), "SELECT rowid, snippet(fulltext, -1, x'02', x'03', '', 16) FROM fulltext "
                                       "WHERE fulltext MATCH ?1",
                           -1, &stmt, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_bind_text(stmt, 1, parsed.match.data(), static_cast<int>(parsed.match.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "MATCH %s: %s\n", parsed.match.c_str(), sqlite3_errmsg(Database()));
        std::abort();
    }
    sqlite3_finalize(stmt);
    return 0;
}
