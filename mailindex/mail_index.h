#pragma once
// The message index of one user: a SQLite database in the user directory that
// caches, for every stored message of every box, what its file says (names,
// date, sender, recipients, subject, size, attachments, the ids threads are made
// of) and holds what no file does (seen, answered, forwarded, flagged).
//
// The files stay the truth. A listing first reconciles the box with its
// directory when the box's change mark (the directory's and its counter file's
// times) moved since the index last looked; writers that hold the user's lock
// (common/user_lock.h) also tell the index what they stored. Deleting the
// database loses only the flags. A database that cannot be opened or is corrupt
// is moved aside under a dot name with a time stamp, a line goes to standard
// error, and a new one is built from the files.
//
// Strings are UTF-8: subjects and names are decoded as the box build decodes
// them for its summary (encoded words, charsets), then made UTF-8. Callers that
// write Shift-JIS pages convert them.
//
// One MailIndex is one database connection: use it from one thread at a time.
// Any number of them, in any threads and processes, may be open on one user's
// index; a writer waits (up to kBusyWait) for another to finish.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovax::mailindex {

// The database in the user directory. The dot keeps it, and SQLite's "-wal" and
// "-shm" files beside it, out of the user total and out of reach of any name
// that mail or a request brings (IsReservedBoxName in common/box_store.h).
inline constexpr const char* kIndexFileName = ".mailindex.db";
// How long one connection waits for another's write before giving up.
inline constexpr std::chrono::milliseconds kBusyWait{10000};
// Rows per page when the caller asks for none or for fewer than one.
inline constexpr int kDefaultPageSize = 50;
// Most rows one page may hold.
inline constexpr int kMaxPageSize = 1000;

enum class SortKey { kDate, kFrom, kSubject, kSize };
enum class Flag { kSeen, kAnswered, kForwarded, kFlagged };

// One stored message as the index knows it.
struct MessageRow {
    int64_t id = 0;           // the row's number in this database (changes on rebuild)
    std::string box;          // box directory name, as on disk
    std::string file;         // stored message file name (".eml")
    std::string page;         // its page's file name, as the box build names it
    int64_t date = 0;         // UTC seconds since 1970; the file's time when the Date cannot be read
    int32_t zoneMinutes = 0;  // the sender's offset from UTC, east positive
    std::string fromName;     // display name; may be empty
    std::string fromAddress;  // bare address
    std::string to;           // decoded To, as written (several addresses stay one text)
    std::string cc;           // decoded Cc
    std::string subject;      // decoded Subject
    int64_t size = 0;         // bytes of the message file
    int32_t attachments = 0;  // attachments and inline images its page shows
    std::string messageId;    // without angle brackets
    std::string inReplyTo;    // the first id of In-Reply-To, without angle brackets
    std::string references;   // the ids of References, each in angle brackets, one space apart
    int64_t thread = 0;       // rows of one thread share it within a box
    int32_t depth = 0;        // in a threaded listing, the level below the thread's root; else 0
    bool seen = false;
    bool answered = false;
    bool forwarded = false;
    bool flagged = false;
};

struct ListOptions {
    int page = 1;                    // 1-based; past the last page gives the last page
    int pageSize = kDefaultPageSize;  // clamped to 1..kMaxPageSize
    SortKey sort = SortKey::kDate;
    bool descending = true;
    // Rows grouped by thread, each thread placed by its newest message's sort
    // value, its rows in reply order (a reply after what it answers, replies to
    // one message oldest first) with their depth.
    bool threads = false;
};

struct ListResult {
    std::vector<MessageRow> rows;
    int64_t total = 0;   // messages in the box
    int64_t unread = 0;  // of them not seen
    int page = 1;        // the page these rows are (after clamping)
    int pages = 1;       // at least 1, also for an empty box
};

struct SearchOptions;
struct SearchResult;

struct BoxCounts {
    std::string name;  // box directory name, as on disk
    int64_t total = 0;
    int64_t unread = 0;
};

// The state of a box directory that tells whether it changed: a writer takes it
// before it changes the box (BoxMarkOf), so the index can tell afterwards that
// nothing but the writer's own change happened in between.
struct BoxMark {
    std::string text;  // empty when the box cannot be looked at
};

// The mark of `userDir`/`box` now: a stat of the directory and its counter file.
BoxMark BoxMarkOf(const std::string& userDir, std::string_view box);

// Whether `name` can be a box of the index: a single directory name of the user
// directory without a dot (as the user total counts boxes), not the address book.
bool IsIndexedBoxName(std::string_view name);

class MailIndex {
public:
    // Opens the index of `userDir`, creating it when missing; moves a database
    // that cannot be opened or read aside (logged) and starts a new one. Null,
    // with `error` set, only when no usable database can be made there (a
    // missing or read-only user directory).
    static std::unique_ptr<MailIndex> Open(const std::string& userDir, std::string* error = nullptr);
    ~MailIndex();
    MailIndex(const MailIndex&) = delete;
    MailIndex& operator=(const MailIndex&) = delete;

    const std::string& UserDir() const { return userDir_; }
    // Why the last call that returned false failed; valid until the next call.
    const std::string& LastError() const { return error_; }

    // One page of `box`, reconciled first when the box changed. False (LastError)
    // when `box` is not an indexed box name or the database fails; a box
    // directory that does not exist lists empty. Flat pages cost an index walk
    // to their first row; threaded ones a walk over the threads before them.
    bool List(std::string_view box, const ListOptions& options, ListResult& result);

    // Every box directory of the user with its counts, each reconciled first
    // when it changed, ordered by name. False when the database fails.
    bool Boxes(std::vector<BoxCounts>& boxes);

    // The row of `file` in `box` (reconciled first when the box changed);
    // nothing when there is none or on failure (LastError not empty then).
    std::optional<MessageRow> Find(std::string_view box, std::string_view file);

    // Sets or clears `flag` of `file` in `box`. False when there is no such
    // message (after reconciling) or the database fails.
    bool SetFlag(std::string_view box, std::string_view file, Flag flag, bool on);
    bool MarkSeen(std::string_view box, std::string_view file) { return SetFlag(box, file, Flag::kSeen, true); }
    // Sets or clears `flag` of each of `files` in `box`, all in one transaction.
    // The number of them found (after reconciling); -1 when the database fails.
    int SetFlags(std::string_view box, const std::vector<std::string>& files, Flag flag, bool on);

    // For writers: `files` were just stored in `box`. Reads each (a file that is
    // no message of the box, or gone, is skipped) and adds its row unless it has
    // one, in transactions of up to 200 rows. With `before`, taken before the writer changed
    // the box, the index also takes the box's present mark when its own was that
    // one: nothing else changed, so the next listing need not look. Call it
    // holding the user's lock.
    bool Add(std::string_view box, const std::vector<std::string>& files,
             const std::optional<BoxMark>& before = std::nullopt);
    // For writers: `file` is gone from `box`.
    bool Remove(std::string_view box, std::string_view file);
    // For writers: the message `file` of `fromBox` is now `newFile` of `toBox`.
    // Its row changes box and file in place (one UPDATE), so its id, its marks
    // and whatever is kept by its id follow it; it joins a thread of the target
    // box. A message the index has no row for is read from the target and
    // added. Call it holding the user's lock.
    bool Moved(std::string_view fromBox, std::string_view file, std::string_view toBox, std::string_view newFile);
    // The same for several messages of one box, in one transaction:
    // `moves` holds (file, newFile) pairs.
    bool Moved(std::string_view fromBox, const std::vector<std::pair<std::string, std::string>>& moves,
               std::string_view toBox);

    // Brings `box` in line with its directory now, whatever its mark says: rows
    // for new messages, none for gone ones. With `lockHeld` (the caller holds
    // the user's lock, so no writer of the system changes the box meanwhile)
    // the box's mark is trusted even when the directory changed a moment ago;
    // otherwise such a mark makes the next listing look again.
    bool Reconcile(std::string_view box, bool lockHeld = false);

    // Rebuilds every box from its files: rows of messages still there keep their
    // flags, all else is read anew. Call it holding the user's lock.
    bool Rebuild();

    // Messages of every indexed box matching `query` (syntax in
    // mailindex/search.h), newest first, one page of them; boxes that changed
    // are reconciled first. A query that means nothing gives no hits. False
    // only when the database fails (LastError).
    bool Search(std::string_view query, const SearchOptions& options, SearchResult& result);

private:
    class Impl;
    MailIndex(std::string userDir, std::unique_ptr<Impl> impl);
    // Runs `body`, turning failures into false and LastError; a database found
    // corrupt on the way is moved aside, started anew and `body` run once more.
    template <class Body>
    bool Run(const char* what, Body&& body);
    bool CheckBox(std::string_view box);

    std::string userDir_;
    std::string error_;
    std::unique_ptr<Impl> impl_;
};

// For the writers' hooks (receive, the sent copy filing, the box build): adds
// `files` (or, when empty, reconciles the whole box) to the index of `userDir`,
// with `before` as in MailIndex::Add. Never fails the caller: a failure goes to
// standard error and the next listing repairs the index from the files. Call it
// holding the user's lock.
void NoteStored(const std::string& userDir, std::string_view box, const std::vector<std::string>& files = {},
                const std::optional<BoxMark>& before = std::nullopt);

// Where the index's log lines go (standard error unless replaced; tests replace
// it). Each line is one call, without its line feed.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

}  // namespace kovax::mailindex
