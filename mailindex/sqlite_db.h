#pragma once
// A thin layer over the SQLite C interface: one connection, prepared statements
// with bound parameters only, and failures as an exception of the index's own.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kovax::mailindex {

// A failed SQLite call; `corrupt` when the database file is damaged or no
// database at all, which only moving it aside mends.
class IndexError : public std::runtime_error {
public:
    IndexError(const std::string& what, int code);
    int Code() const { return code_; }
    bool Corrupt() const;
    bool Busy() const;

private:
    int code_;
};

class Statement;

class Database {
public:
    // Opens (creates) the database file at `path`. Throws IndexError.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs SQL text without parameters (schema, pragmas, transactions).
    void Exec(const char* sql);
    // How long a statement waits for another connection's lock.
    void SetBusyTimeout(int milliseconds);
    int64_t LastInsertId() const;
    int Changes() const;
    sqlite3* Handle() const { return db_; }
    [[noreturn]] void Fail(const char* what) const;

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are 1-based, as in the SQL text's "?N".
    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindNull(int index);
    // True while a row is there; false when done. Throws IndexError.
    bool Step();
    // Step() to the end, for statements that return no rows.
    void Run();
    // Ready to run again with new parameters.
    void Reset();

    int64_t Int(int column) const;
    std::string Text(int column) const;
    bool IsNull(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE (so a writer waits for the lock up front instead of failing
// when a read turns into a write); rolled back unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(Database& db);
    ~WriteTransaction();
    void Commit();

private:
    Database& db_;
    bool open_ = true;
};

// A deferred BEGIN: one snapshot for several queries, or writes to the
// connection's temporary tables only, which lock nothing of the database.
class ReadTransaction {
public:
    explicit ReadTransaction(Database& db);
    ~ReadTransaction();

private:
    Database& db_;
};

}  // namespace kovax::mailindex
