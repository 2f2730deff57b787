/*
 * Wraps the SQLite C interface declared in the header: Database owns one read-write connection,
 * creating the file if needed, with extended result codes switched on, and Statement prepares SQL
 * on that connection. Every failing prepare, bind, step or Exec goes through Database::Fail, which
 * throws IndexError with the connection's message and extended code. WriteTransaction and
 * ReadTransaction issue BEGIN and COMMIT or ROLLBACK over their lifetime. Statements and
 * transactions hold a reference to their Database, so the Database must outlive them.
 */
#include "mailindex/sqlite_db.h"

#include <sqlite3.h>

namespace kovax::mailindex {

IndexError::IndexError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}

bool IndexError::Corrupt() const {
    // Extended codes keep the primary code in their low byte, so masking with 0xFF lets every
    // extended variant of a corrupt or busy code count too.
    const int primary = code_ & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool IndexError::Busy() const {
    const int primary = code_ & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Database::Database(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // On failure sqlite3_open_v2 may still hand back a handle whose message is more specific
        // than the generic text for the code; that handle must still be closed before throwing.
        const std::string what = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw IndexError("cannot open " + path + ": " + what, rc);
    }
    // From here on sqlite3_extended_errcode, which Fail passes to IndexError, reports the detailed
    // codes and not only the primary ones.
    sqlite3_extended_result_codes(db_, 1);
}

// close_v2 defers the real close while unfinalized statements remain, and a null handle is a
// harmless no-op.
Database::~Database() { sqlite3_close_v2(db_); }

void Database::Fail(const char* what) const {
    throw IndexError(std::string(what) + ": " + sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

void Database::Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
}

void Database::SetBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Database::Changes() const { return sqlite3_changes(db_); }

Statement::Statement(Database& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.Handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) db.Fail("prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.Fail("bind");
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the viewed text need not outlive this
    // call.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        db_.Fail("bind");
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_.Fail("bind");
    return *this;
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement must be reset before its error code is final.
    sqlite3_reset(stmt_);
    db_.Fail("step");
}

void Statement::Run() {
    while (Step()) {
    }
    // Resetting after the last step leaves the statement ready for the next Bind and Run, with no
    // read lock held by an unfinished statement.
    Reset();
}

void Statement::Reset() {
    sqlite3_reset(stmt_);
    // Clearing bindings makes any parameter not bound before the next run NULL instead of its
    // previous value.
    sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The byte count is taken after the text conversion so it matches the UTF-8 form; a NULL
    // column yields an empty string, which only IsNull tells apart from ''.
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

WriteTransaction::WriteTransaction(Database& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
    // A destructor must not throw, so the ROLLBACK result is ignored.
    if (open_) sqlite3_exec(db_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::Commit() {
    db_.Exec("COMMIT");
    // open_ is cleared only after COMMIT succeeded: if Exec throws, the destructor still rolls
    // back.
    open_ = false;
}

ReadTransaction::ReadTransaction(Database& db) : db_(db) { db_.Exec("BEGIN"); }

// A read transaction always ends in COMMIT, which also keeps whatever was written to temporary
// tables; its result is ignored because a destructor must not throw.
ReadTransaction::~ReadTransaction() { sqlite3_exec(db_.Handle(), "COMMIT", nullptr, nullptr, nullptr); }

}  // namespace kovax::mailindex
