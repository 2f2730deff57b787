#include "mailindex/mail_index.h"

#include <dirent.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <unistd.h>

#include "common/user_tree.h"
#include "mailindex/fulltext_query.h"
#include "mailindex/message_facts.h"
#include "mailindex/search.h"
#include "mailindex/sqlite_db.h"
#include "mailindex/threading.h"
#include "mailindex/tokenizer.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"

namespace kovax::mailindex {

namespace {

// Version of the schema below; a database of another is moved aside and rebuilt,
// but for one of the version before, which gains its full-text rows in place.
constexpr int kSchemaVersion = 4;
constexpr int kSchemaWithoutFullText = 2;
constexpr int kSchemaWithoutSearchOrder = 3;
// Messages read from their files before one transaction stores them: long
// enough to spread the cost of a commit, short enough that a writer of the
// same user never waits long for the database.
constexpr size_t kAddBatch = 200;
// A directory changed less than this ago may change again within the same
// tick of its time stamp; a listing then leaves its mark untrusted.
constexpr int64_t kRacyNanoseconds = 1'000'000'000;
// The message pattern of a box, as the box build lists it.
constexpr const char* kMessagePattern = "*.eml";
constexpr const char* kAddressBookDir = "addressbook";
constexpr const char* kAbsentMark = "absent";


int64_t FlagBit(Flag flag) {
    switch (flag) {
        case Flag::kSeen: return 1;
        case Flag::kAnswered: return 2;
        case Flag::kForwarded: return 4;
        case Flag::kFlagged: return 8;
    }
    return 0;
}

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS boxes(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  mark TEXT NOT NULL DEFAULT '',
  total INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  box INTEGER NOT NULL,
  file TEXT NOT NULL,
  date INTEGER NOT NULL,
  zone INTEGER NOT NULL,
  from_name TEXT NOT NULL,
  from_addr TEXT NOT NULL,
  to_text TEXT NOT NULL,
  cc_text TEXT NOT NULL,
  subject TEXT NOT NULL,
  size INTEGER NOT NULL,
  attachments INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  in_reply_to TEXT NOT NULL,
  refs TEXT NOT NULL,
  thread INTEGER NOT NULL,
  flags INTEGER NOT NULL DEFAULT 0,
  sort_from TEXT NOT NULL,
  sort_subject TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS messages_file ON messages(box, file);
CREATE INDEX IF NOT EXISTS messages_date ON messages(box, date);
CREATE INDEX IF NOT EXISTS messages_from ON messages(box, sort_from, date);
CREATE INDEX IF NOT EXISTS messages_subject ON messages(box, sort_subject, date);
CREATE INDEX IF NOT EXISTS messages_size ON messages(box, size);
CREATE INDEX IF NOT EXISTS messages_id ON messages(box, message_id) WHERE message_id <> '';
CREATE INDEX IF NOT EXISTS messages_thread ON messages(thread, date);
CREATE TABLE IF NOT EXISTS threads(
  id INTEGER PRIMARY KEY,
  box INTEGER NOT NULL,
  newest INTEGER NOT NULL DEFAULT 0,
  newest_date INTEGER NOT NULL DEFAULT 0,
  newest_from TEXT NOT NULL DEFAULT '',
  newest_subject TEXT NOT NULL DEFAULT '',
  newest_size INTEGER NOT NULL DEFAULT 0,
  count INTEGER NOT NULL DEFAULT 0,
  subject_key TEXT NOT NULL,
  rooted INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS threads_date ON threads(box, newest_date, newest, count);
CREATE INDEX IF NOT EXISTS threads_from ON threads(box, newest_from, newest_date, newest, count);
CREATE INDEX IF NOT EXISTS threads_subject_order ON threads(box, newest_subject, newest_date, newest, count);
CREATE INDEX IF NOT EXISTS threads_size ON threads(box, newest_size, newest, count);
CREATE INDEX IF NOT EXISTS threads_subject ON threads(box, subject_key, newest_date) WHERE subject_key <> '';
CREATE TABLE IF NOT EXISTS refs(
  box INTEGER NOT NULL,
  ref TEXT NOT NULL,
  message INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS refs_ref ON refs(box, ref);
CREATE TABLE IF NOT EXISTS kept_flags(
  box TEXT NOT NULL,
  file TEXT NOT NULL,
  flags INTEGER NOT NULL,
  PRIMARY KEY(box, file)) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS messages_added AFTER INSERT ON messages BEGIN
  UPDATE boxes SET total = total + 1, unread = unread + ((NEW.flags & 1) = 0) WHERE id = NEW.box;
END;
CREATE TRIGGER IF NOT EXISTS messages_removed AFTER DELETE ON messages BEGIN
  UPDATE boxes SET total = total - 1, unread = unread - ((OLD.flags & 1) = 0) WHERE id = OLD.box;
END;
CREATE TRIGGER IF NOT EXISTS messages_seen AFTER UPDATE OF flags ON messages
  WHEN (OLD.flags & 1) <> (NEW.flags & 1) BEGIN
  UPDATE boxes SET unread = unread + (OLD.flags & 1) - (NEW.flags & 1) WHERE id = NEW.box;
END;
)sql";

// The full-text rows, keyed by the message row's id: whatever removes a message
// row removes its text, and a move that changes the row's box keeps it.
// Only the text of every message box is held (the stored text is what the
// snippets show); column sizes are not kept, as nothing ranks by them.
#define KOVAX_FULLTEXT_TABLE                                                                  \
    "CREATE VIRTUAL TABLE IF NOT EXISTS fulltext USING fts5(subject, sender, recipients, body, " \
    "attachments, tokenize='kovax', columnsize=0);"
const char* const kFullTextSchema = KOVAX_FULLTEXT_TABLE R"sql(
CREATE TRIGGER IF NOT EXISTS messages_fulltext_removed AFTER DELETE ON messages BEGIN
  DELETE FROM fulltext WHERE rowid = OLD.id;
END;
CREATE TABLE IF NOT EXISTS fulltext_pending(box TEXT PRIMARY KEY) WITHOUT ROWID;
)sql";

#define KOVAX_ROW_COLUMNS                                                                                     \
    "m.id, m.file, m.date, m.zone, m.from_name, m.from_addr, m.to_text, m.cc_text, m.subject, m.size, "      \
    "m.attachments, m.message_id, m.in_reply_to, m.refs, m.thread, m.flags"

// Each listing order has its own text, so every one is a constant statement
// that walks its index; nothing from a request ever becomes SQL.
const char* ListSql(SortKey sort, bool descending) {
#define KOVAX_LIST(order) "SELECT " KOVAX_ROW_COLUMNS " FROM messages m WHERE m.box = ?1 ORDER BY " order \
                          " LIMIT ?2 OFFSET ?3"
    switch (sort) {
        case SortKey::kFrom:
            return descending ? KOVAX_LIST("m.sort_from DESC, m.date DESC, m.id DESC")
                              : KOVAX_LIST("m.sort_from, m.date, m.id");
        case SortKey::kSubject:
            return descending ? KOVAX_LIST("m.sort_subject DESC, m.date DESC, m.id DESC")
                              : KOVAX_LIST("m.sort_subject, m.date, m.id");
        case SortKey::kSize:
            return descending ? KOVAX_LIST("m.size DESC, m.id DESC") : KOVAX_LIST("m.size, m.id");
        case SortKey::kDate:
            break;
    }
    return descending ? KOVAX_LIST("m.date DESC, m.id DESC") : KOVAX_LIST("m.date, m.id");
#undef KOVAX_LIST
}

// Threads in the order of their newest messages, each walking an index that
// holds the row counts too.
const char* ThreadOrderSql(SortKey sort, bool descending) {
#define KOVAX_THREADS(order) "SELECT id, count FROM threads WHERE box = ?1 ORDER BY " order
    switch (sort) {
        case SortKey::kFrom:
            return descending ? KOVAX_THREADS("newest_from DESC, newest_date DESC, newest DESC")
                              : KOVAX_THREADS("newest_from, newest_date, newest");
        case SortKey::kSubject:
            return descending ? KOVAX_THREADS("newest_subject DESC, newest_date DESC, newest DESC")
                              : KOVAX_THREADS("newest_subject, newest_date, newest");
        case SortKey::kSize:
            return descending ? KOVAX_THREADS("newest_size DESC, newest DESC") : KOVAX_THREADS("newest_size, newest");
        case SortKey::kDate:
            break;
    }
    return descending ? KOVAX_THREADS("newest_date DESC, newest DESC") : KOVAX_THREADS("newest_date, newest");
#undef KOVAX_THREADS
}

// What a search reads of each matching row, so it orders thousands of hits
// by date from a small index, not from the wide rows of the table.
const char* const kSearchOrderIndex =
    "CREATE INDEX IF NOT EXISTS messages_search ON messages(id, date, box, attachments);";

// Matching message ids, newest first: ?1 the MATCH expression, ?2 a JSON list
// of box ids, ?3 and ?4 the date bounds, ?5 whether attachments are needed.
// Filters not asked are null and cost nothing.
#define KOVAX_SEARCH(from, match)                                                                      \
    "SELECT m.id FROM " from " WHERE " match                                                           \
    "(?2 IS NULL OR m.box IN (SELECT value FROM json_each(?2))) AND (?3 IS NULL OR m.date >= ?3) "     \
    "AND (?4 IS NULL OR m.date < ?4) AND (?5 = 0 OR m.attachments > 0) ORDER BY m.date DESC, m.id DESC"

// The ids a message ties its thread by: its references, and the one it
// replies to when they lack it.
std::vector<std::string> ThreadRefs(const std::string& references, const std::string& inReplyTo) {
    std::vector<std::string> ids = MessageIds(references);
    if (!inReplyTo.empty() && std::find(ids.begin(), ids.end(), inReplyTo) == ids.end()) ids.push_back(inReplyTo);
    return ids;
}

// Ends the statements of a connection that run past a deadline, while it lives.
class DeadlineGuard {
public:
    DeadlineGuard(sqlite3* db, std::chrono::steady_clock::time_point deadline) : db_(db), deadline_(deadline) {
        sqlite3_progress_handler(db_, 1000, &DeadlineGuard::Check, this);
    }
    ~DeadlineGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

private:
    static int Check(void* self) {
        return std::chrono::steady_clock::now() > static_cast<DeadlineGuard*>(self)->deadline_ ? 1 : 0;
    }
    sqlite3* db_;
    std::chrono::steady_clock::time_point deadline_;
};

MessageRow RowFrom(const Statement& s, std::string_view box) {
    MessageRow r;
    r.id = s.Int(0);
    r.box = std::string(box);
    r.file = s.Text(1);
    r.page = r.file.substr(0, r.file.rfind('.')) + ".htm";
    r.date = s.Int(2);
    r.zoneMinutes = static_cast<int32_t>(s.Int(3));
    r.fromName = s.Text(4);
    r.fromAddress = s.Text(5);
    r.to = s.Text(6);
    r.cc = s.Text(7);
    r.subject = s.Text(8);
    r.size = s.Int(9);
    r.attachments = static_cast<int32_t>(s.Int(10));
    r.messageId = s.Text(11);
    r.inReplyTo = s.Text(12);
    r.references = s.Text(13);
    r.thread = s.Int(14);
    const int64_t flags = s.Int(15);
    r.seen = flags & FlagBit(Flag::kSeen);
    r.answered = flags & FlagBit(Flag::kAnswered);
    r.forwarded = flags & FlagBit(Flag::kForwarded);
    r.flagged = flags & FlagBit(Flag::kFlagged);
    return r;
}

std::string SortFrom(const MessageRow& row) {
    return ToLower(row.fromName.empty() ? row.fromAddress : row.fromName);
}

std::atomic<LogSink> gLogSink{nullptr};

void Log(const std::string& line) {
    if (const LogSink sink = gLogSink.load()) {
        sink(line);
        return;
    }
    const std::string text = "kovax mailindex: " + line + "\n";
    // One write, so lines of several threads do not mix.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

int64_t Nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t NowNanoseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

// The mark of a box directory, and whether it changed so lately that a change
// within the same time stamp could follow unseen.
struct MarkNow {
    BoxMark mark;
    bool racy = false;
};

MarkNow TakeMark(const std::string& boxDir) {
    MarkNow now;
    struct stat dir {};
    if (stat(boxDir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        now.mark.text = kAbsentMark;
        return now;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%llx:%llx:%llx:%llx", static_cast<unsigned long long>(dir.st_dev),
                  static_cast<unsigned long long>(dir.st_ino),
                  static_cast<unsigned long long>(Nanoseconds(dir.st_mtim)),
                  static_cast<unsigned long long>(Nanoseconds(dir.st_ctim)));
    now.mark.text = text;
    // Entries come and go with both times set alike; the modification time
    // alone tells how fresh the box is (tests set it back).
    int64_t latest = Nanoseconds(dir.st_mtim);
    struct stat counter {};
    if (stat(JoinPath(boxDir, "counter.dat").c_str(), &counter) == 0) {
        std::snprintf(text, sizeof text, "|%llx:%llx:%llx", static_cast<unsigned long long>(counter.st_ino),
                      static_cast<unsigned long long>(Nanoseconds(counter.st_mtim)),
                      static_cast<unsigned long long>(counter.st_size));
        now.mark.text += text;
        latest = std::max(latest, Nanoseconds(counter.st_mtim));
    }
    now.racy = NowNanoseconds() - latest < kRacyNanoseconds;
    return now;
}

bool IsMessageName(const std::string& name) {
    return !name.empty() && name[0] != '.' && MatchesPattern(kMessagePattern, name, true);
}

std::string StampNow() {
    const std::time_t now = std::time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

bool IsIndexedBoxName(std::string_view name) {
    if (name.empty() || name.size() > 255 || EqualsIgnoreCase(name, kAddressBookDir)) return false;
    for (const char c : name)
        if (c == '.' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

BoxMark BoxMarkOf(const std::string& userDir, std::string_view box) {
    if (!IsIndexedBoxName(box)) return {};
    return TakeMark(JoinPath(userDir, box)).mark;
}

void SetLogSink(LogSink sink) { gLogSink.store(sink); }

// ---------------------------------------------------------------------------

class MailIndex::Impl {
public:
    Impl(std::string userDir, std::string path) : userDir_(std::move(userDir)), path_(std::move(path)) {
        Connect();
    }

    const std::string& Path() const { return path_; }

    // Moves the database aside (when it is still the one this connection
    // opened) and starts a new one.
    void ReplaceBroken(const std::string& why) {
        statements_.clear();
        db_.reset();
        MoveAside(path_, inode_, why);
        Connect();
    }

    static void MoveAside(const std::string& path, ino_t inode, const std::string& why) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            Log(path + ": " + why + "; starting a new index");
            return;
        }
        // Another connection may have replaced it meanwhile: that one is new.
        if (inode != 0 && st.st_ino != inode) return;
        const std::string aside = path + ".broken-" + StampNow() + "-" + std::to_string(getpid());
        const bool moved = rename(path.c_str(), aside.c_str()) == 0;
        for (const char* suffix : {"-wal", "-shm"}) {
            const std::string from = path + suffix;
            if (moved) {
                rename(from.c_str(), (aside + suffix).c_str());
            } else {
                unlink(from.c_str());
            }
        }
        if (!moved) unlink(path.c_str());
        Log(path + ": " + why + "; " + (moved ? "moved aside to " + aside : std::string("removed")) +
            ", rebuilding it from the mail files");
    }

    // ---- reads -----------------------------------------------------------

    void List(std::string_view box, const ListOptions& options, ListResult& result) {
        EnsureFresh(box);
        result = {};
        const int pageSize = std::clamp(options.pageSize < 1 ? kDefaultPageSize : options.pageSize, 1, kMaxPageSize);
        ReadTransaction read(*db_);
        int64_t boxId = 0;
        {
            Statement& s = Cached("SELECT id, total, unread FROM boxes WHERE name = ?1");
            s.Bind(1, box);
            if (s.Step()) {
                boxId = s.Int(0);
                result.total = s.Int(1);
                result.unread = s.Int(2);
            }
            s.Reset();
        }
        result.pages = static_cast<int>(std::max<int64_t>(1, (result.total + pageSize - 1) / pageSize));
        result.page = std::clamp(options.page, 1, result.pages);
        if (boxId == 0 || result.total == 0) return;
        const int64_t offset = int64_t{result.page - 1} * pageSize;
        if (!options.threads) {
            Statement& s = Cached(ListSql(options.sort, options.descending));
            s.Bind(1, boxId).Bind(2, int64_t{pageSize}).Bind(3, offset);
            while (s.Step()) result.rows.push_back(RowFrom(s, box));
            s.Reset();
            return;
        }
        ListThreads(box, boxId, options, offset, pageSize, result);
    }

    void ListThreads(std::string_view box, int64_t boxId, const ListOptions& options, int64_t offset,
                     int pageSize, ListResult& result) {
        // The threads the page's rows fall in, and how many rows of the first
        // one earlier pages hold.
        std::vector<int64_t> threads;
        int64_t skipInFirst = 0;
        {
            Statement& s = Cached(ThreadOrderSql(options.sort, options.descending));
            s.Bind(1, boxId);
            int64_t before = 0;
            while (s.Step() && before < offset + pageSize) {
                const int64_t count = s.Int(1);
                if (before + count > offset) {
                    if (threads.empty()) skipInFirst = offset - before;
                    threads.push_back(s.Int(0));
                }
                before += count;
            }
            s.Reset();
        }
        Statement& s = Cached("SELECT " KOVAX_ROW_COLUMNS " FROM messages m WHERE m.thread = ?1");
        int64_t skip = skipInFirst;
        for (const int64_t thread : threads) {
            std::vector<MessageRow> rows;
            s.Bind(1, thread);
            while (s.Step()) rows.push_back(RowFrom(s, box));
            s.Reset();
            for (const ThreadPlace& place : ReplyOrder(rows)) {
                if (skip > 0) {
                    --skip;
                    continue;
                }
                if (static_cast<int>(result.rows.size()) == pageSize) return;
                result.rows.push_back(std::move(rows[place.row]));
                result.rows.back().depth = place.depth;
            }
        }
    }

    void Boxes(std::vector<BoxCounts>& boxes) {
        boxes.clear();
        const std::set<std::string> present = FreshenBoxRows();

        ReadTransaction read(*db_);
        Statement& s = Cached("SELECT total, unread FROM boxes WHERE name = ?1");
        for (const std::string& name : present) {
            BoxCounts counts;
            counts.name = name;
            s.Bind(1, name);
            if (s.Step()) {
                counts.total = s.Int(0);
                counts.unread = s.Int(1);
            }
            s.Reset();
            boxes.push_back(std::move(counts));
        }
    }

    std::optional<MessageRow> Find(std::string_view box, std::string_view file) {
        EnsureFresh(box);
        Statement& s = Cached("SELECT " KOVAX_ROW_COLUMNS
                              " FROM messages m JOIN boxes b ON b.id = m.box WHERE b.name = ?1 AND m.file = ?2");
        s.Bind(1, box).Bind(2, file);
        std::optional<MessageRow> row;
        if (s.Step()) row = RowFrom(s, box);
        s.Reset();
        return row;
    }

    // ---- search ----------------------------------------------------------

    void Search(std::string_view query, const SearchOptions& options, SearchResult& result) {
        result = {};
        const ParsedQuery parsed = ParseSearchQuery(query, options.zoneMinutes);
        if (parsed.MeansNothing()) return;
        const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
        FreshenAllBoxes();
        const int pageSize = std::clamp(options.pageSize < 1 ? kDefaultPageSize : options.pageSize, 1, kMaxPageSize);

        ReadTransaction read(*db_);
        // Box names become ids here, so only numbers of this program's making
        // reach the list the statement reads.
        std::string boxIds;
        for (const std::string& name : parsed.boxes) {
            if (const int64_t id = BoxId(name, false); id != 0)
                boxIds += (boxIds.empty() ? "[" : ",") + std::to_string(id);
        }
        if (!parsed.boxes.empty()) {
            if (boxIds.empty()) return;
            boxIds += ']';
        }

        std::vector<int64_t> ids;
        {
            // Declared after the transaction: its end must not be cut short.
            const DeadlineGuard guard(db_->Handle(), deadline);
            Statement& s = Cached(parsed.match.empty() ? KOVAX_SEARCH("messages m", "")
                                                       : KOVAX_SEARCH("fulltext JOIN messages m INDEXED BY messages_search "
                                                                      "ON m.id = fulltext.rowid",
                                                                      "fulltext MATCH ?1 AND "));
            if (!parsed.match.empty()) s.Bind(1, parsed.match);
            if (!boxIds.empty()) s.Bind(2, boxIds);
            if (parsed.after) s.Bind(3, *parsed.after);
            if (parsed.before) s.Bind(4, *parsed.before);
            s.Bind(5, int64_t{parsed.hasAttachment});
            try {
                while (s.Step()) ids.push_back(s.Int(0));
                s.Reset();
            } catch (const IndexError& e) {
                s.Reset();
                if ((e.Code() & 0xFF) != SQLITE_INTERRUPT) throw;
                result.timedOut = true;
            }
        }
        result.total = static_cast<int64_t>(ids.size());
        result.pages = static_cast<int>(std::max<int64_t>(1, (result.total + pageSize - 1) / pageSize));
        result.page = std::clamp(options.page, 1, result.pages);
        const size_t first = static_cast<size_t>(result.page - 1) * static_cast<size_t>(pageSize);
        const size_t last = std::min(ids.size(), first + static_cast<size_t>(pageSize));

        Statement& rowOf = Cached("SELECT " KOVAX_ROW_COLUMNS ", b.name FROM messages m JOIN boxes b ON b.id = m.box "
                                  "WHERE m.id = ?1");
        for (size_t i = first; i < last; ++i) {
            rowOf.Bind(1, ids[i]);
            if (rowOf.Step()) result.hits.push_back({RowFrom(rowOf, rowOf.Text(16)), {}});
            rowOf.Reset();
        }
        const DeadlineGuard guard(db_->Handle(), deadline);
        try {
            Snippets(parsed.match, result.hits);
        } catch (const IndexError& e) {
            ResetStatements();
            // The hits stand without their snippets.
            if ((e.Code() & 0xFF) != SQLITE_INTERRUPT) throw;
        }
    }

    // Text around the first match in the body, else in the subject; the start
    // of the body when neither holds one.
    void Snippets(const std::string& match, std::vector<SearchHit>& hits) {
        if (hits.empty()) return;
        std::map<int64_t, std::string> texts;
        if (match.empty()) {
            Statement& s = Cached("SELECT substr(body, 1, 120) FROM fulltext WHERE rowid = ?1");
            for (const SearchHit& hit : hits) {
                s.Bind(1, hit.row.id);
                if (s.Step()) texts[hit.row.id] = s.Text(0);
                s.Reset();
            }
        } else {
            std::string ids;
            int64_t low = hits.front().row.id, high = low;
            for (const SearchHit& hit : hits) {
                ids += (ids.empty() ? "[" : ",") + std::to_string(hit.row.id);
                low = std::min(low, hit.row.id);
                high = std::max(high, hit.row.id);
            }
            ids += ']';
            // One pass of the query for the whole page, over only the rowids
            // between the page's first and last: a page of recent mail sits
            // in a narrow band of ids, so a word in thousands of messages
            // costs a short walk, not a second search. The "+" keeps the ids
            // from becoming a seek each, every one of which sets the whole
            // query up again.
            Statement& s = Cached(
                "SELECT rowid, snippet(fulltext, 3, x'02', x'03', '…', 24), snippet(fulltext, 0, x'02', x'03', '…', 24) "
                "FROM fulltext WHERE fulltext MATCH ?1 AND rowid BETWEEN ?3 AND ?4 "
                "AND +rowid IN (SELECT value FROM json_each(?2))");
            static_assert(kBodyColumnIndex == 3 && kSubjectColumnIndex == 0);
            s.Bind(1, match).Bind(2, ids).Bind(3, low).Bind(4, high);
            while (s.Step()) {
                std::string body = s.Text(1);
                if (body.find(kMarkStart) == std::string::npos) {
                    std::string subject = s.Text(2);
                    if (subject.find(kMarkStart) != std::string::npos) body = std::move(subject);
                }
                texts[s.Int(0)] = std::move(body);
            }
            s.Reset();
        }
        for (SearchHit& hit : hits) {
            const std::string& text = texts[hit.row.id];
            hit.snippet.reserve(text.size());
            for (const char c : text) {
                const auto b = static_cast<unsigned char>(c);
                if (c == kMarkStart || c == kMarkEnd || (b >= 0x20 && b != 0x7F)) hit.snippet += c;
            }
        }
    }

    // The rows of every box in the user's directory fresh; the boxes the index
    // knows that are gone lose theirs. Returns the boxes there are.
    std::set<std::string> FreshenBoxRows() {
        std::vector<DirEntry> entries;
        ListDirectory(userDir_, "*", entries, false, false);
        std::set<std::string> present;
        for (const DirEntry& e : entries)
            if (e.isDirectory && IsIndexedBoxName(e.name)) present.insert(e.name);
        for (const std::string& known : KnownBoxes())
            if (!present.count(known)) Reconcile(known, false);
        for (const std::string& name : present) EnsureFresh(name);
        return present;
    }

    // Every box fresh, as Boxes makes them, and its full-text rows complete.
    void FreshenAllBoxes() {
        FreshenBoxRows();
        std::vector<std::string> pending;
        {
            Statement& s = Cached("SELECT box FROM fulltext_pending");
            while (s.Step()) pending.push_back(s.Text(0));
            s.Reset();
        }
        for (const std::string& box : pending) FillFullText(box);
    }

    // ---- writes ----------------------------------------------------------

    bool SetFlag(std::string_view box, std::string_view file, Flag flag, bool on) {
        return SetFlags(box, {std::string(file)}, flag, on) > 0;
    }

    void Add(std::string_view box, const std::vector<std::string>& files, const std::optional<BoxMark>& before) {
        const std::string dir = JoinPath(userDir_, box);
        std::vector<std::string> names;
        for (const std::string& f : files)
            if (IsMessageName(f) && f.find('/') == std::string::npos) names.push_back(f);
        // Under the user's lock nothing else changes the box: when the index had
        // seen it just before this writer, it is current with the writer's files.
        // The mark goes in with the last rows, in their transaction.
        std::optional<BoxMark> after;
        if (before) after = TakeMark(dir).mark;
        AddFiles(box, dir, names, [&] {
            if (!after) return;
            Statement& s = Cached("UPDATE boxes SET mark = ?2 WHERE name = ?1 AND mark = ?3");
            s.Bind(1, box).Bind(2, after->text).Bind(3, before->text);
            s.Run();
        });
    }

    void Remove(std::string_view box, std::string_view file) {
        WriteTransaction write(*db_);
        const int64_t boxId = BoxId(box, false);
        if (boxId != 0) RemoveRow(boxId, file);
        write.Commit();
    }

    // Brings `box` in line with its directory. With `trusted` (the caller holds
    // the user's lock) the mark taken counts even when it is fresh.
    void Reconcile(std::string_view box, bool trusted) {
        const std::string dir = JoinPath(userDir_, box);
        const MarkNow mark = TakeMark(dir);
        if (mark.mark.text == kAbsentMark) {
            DropBox(box);
            return;
        }
        // The directory's message names go into a temporary table, which SQLite
        // keeps sorted on disk: memory stays the same whatever the box holds.
        ListIntoTable(dir);
        const int64_t known = BoxId(box, false);
        OpenDirectory open(dir);
        for (std::string after; known != 0;) {
            std::vector<std::string> gone;
            Statement& s = Cached(
                "SELECT m.file FROM messages m WHERE m.box = ?1 AND m.file > ?2 "
                "AND NOT EXISTS (SELECT 1 FROM temp.listing l WHERE l.name = m.file) ORDER BY m.file LIMIT ?3");
            s.Bind(1, known).Bind(2, after).Bind(3, static_cast<int64_t>(kAddBatch));
            while (s.Step()) gone.push_back(s.Text(0));
            s.Reset();
            if (gone.empty()) break;
            after = gone.back();
            WriteTransaction write(*db_);
            for (const std::string& name : gone) {
                // A writer may have stored and indexed it since the listing.
                if (faccessat(open.Fd(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) RemoveRow(known, name);
            }
            write.Commit();
        }
        for (std::string after;;) {
            std::vector<std::string> fresh;
            Statement& s = Cached(
                "SELECT l.name FROM temp.listing l WHERE l.name > ?2 "
                "AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.box = ?1 AND m.file = l.name) "
                "ORDER BY l.name LIMIT ?3");
            s.Bind(1, known).Bind(2, after).Bind(3, static_cast<int64_t>(kAddBatch));
            while (s.Step()) fresh.push_back(s.Text(0));
            s.Reset();
            if (fresh.empty()) break;
            after = fresh.back();
            AddFiles(box, dir, fresh);
        }
        db_->Exec("DELETE FROM temp.listing");

        {
            WriteTransaction write(*db_);
            BoxId(box, true);
            Statement& s = Cached("UPDATE boxes SET mark = ?2 WHERE name = ?1");
            s.Bind(1, box).Bind(2, trusted || !mark.racy ? mark.mark.text : std::string());
            s.Run();
            write.Commit();
        }
        FillFullText(box);
    }

    void Rebuild() {
        {
            WriteTransaction write(*db_);
            // The flags wait in kept_flags until their message is read again;
            // a rebuild cut short leaves them there for the next listing.
            db_->Exec(
                "INSERT OR REPLACE INTO kept_flags(box, file, flags) "
                "SELECT b.name, m.file, m.flags FROM messages m JOIN boxes b ON b.id = m.box WHERE m.flags <> 0");
            // A new full-text table is cheaper than deleting its rows one by one.
            db_->Exec("DROP TABLE IF EXISTS fulltext; DELETE FROM fulltext_pending;");
            db_->Exec(KOVAX_FULLTEXT_TABLE);
            db_->Exec("DELETE FROM refs; DELETE FROM threads; DELETE FROM messages; DELETE FROM boxes;");
            write.Commit();
        }
        std::vector<DirEntry> entries;
        ListDirectory(userDir_, "*", entries, false, false);
        for (const DirEntry& e : entries)
            if (e.isDirectory && IsIndexedBoxName(e.name)) Reconcile(e.name, true);
        WriteTransaction write(*db_);
        db_->Exec("DELETE FROM kept_flags");
        write.Commit();
    }

    // Reconciles `box` when its mark moved since the index last looked.
    void EnsureFresh(std::string_view box) {
        const MarkNow now = TakeMark(JoinPath(userDir_, box));
        std::string stored;
        bool known = false;
        {
            Statement& s = Cached("SELECT mark FROM boxes WHERE name = ?1");
            s.Bind(1, box);
            if (s.Step()) {
                known = true;
                stored = s.Text(0);
            }
            s.Reset();
        }
        if (now.mark.text == kAbsentMark && !known) return;
        if (known && !stored.empty() && stored == now.mark.text) return;
        try {
            Reconcile(box, false);
        } catch (const IndexError& e) {
            // Another connection holds the database for long (a rebuild): list
            // what is there; the next listing reconciles.
            if (!e.Busy()) throw;
            Log(path_ + ": " + std::string(box) + " not reconciled: " + e.what());
        }
    }

private:
    void Connect() {
        // What mail says is the user's alone: the database, and the log and
        // shared-memory files SQLite gives its mode, are the owner's only.
        if (const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) close(fd);
        db_ = std::make_unique<Database>(path_);
        struct stat st {};
        inode_ = stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
        db_->SetBusyTimeout(static_cast<int>(kBusyWait.count()));
        db_->Exec("PRAGMA journal_mode=WAL");
        db_->Exec("PRAGMA synchronous=NORMAL");
        // Every connection may write full-text rows, or delete them by trigger.
        if (!RegisterTokenizer(db_->Handle())) throw IndexError("SQLite lacks FTS5", SQLITE_ERROR);
        int version = 0;
        {
            Statement s(*db_, "PRAGMA user_version");
            if (s.Step()) version = static_cast<int>(s.Int(0));
        }
        if (version == kSchemaVersion) return;
        if (version != 0 && version != kSchemaWithoutFullText && version != kSchemaWithoutSearchOrder)
            throw IndexError("schema version " + std::to_string(version) + " is not this program's", 26);
        WriteTransaction write(*db_);
        {
            Statement s(*db_, "PRAGMA user_version");
            if (s.Step()) version = static_cast<int>(s.Int(0));
        }
        if (version == 0) {
            db_->Exec(kSchema);
            db_->Exec(kFullTextSchema);
        } else if (version == kSchemaWithoutFullText) {
            // The rows and their flags stay; the text of each box is read in
            // later, by the box's next reconcile or the next search.
            db_->Exec(kFullTextSchema);
            db_->Exec("INSERT OR IGNORE INTO fulltext_pending(box) SELECT name FROM boxes");
        }
        if (version != kSchemaVersion) {
            db_->Exec(kSearchOrderIndex);
            db_->Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        }
        write.Commit();
    }

public:
    // After a failure: no statement may keep its read open.
    void ResetStatements() {
        for (auto& entry : statements_) entry.second->Reset();
    }

private:
    Statement& Cached(const char* sql) {
        std::unique_ptr<Statement>& s = statements_[sql];
        if (!s) s = std::make_unique<Statement>(*db_, sql);
        return *s;
    }

    std::vector<std::string> KnownBoxes() {
        std::vector<std::string> names;
        Statement& s = Cached("SELECT name FROM boxes");
        while (s.Step()) names.push_back(s.Text(0));
        s.Reset();
        return names;
    }

    // The id of `box`'s row; with `create`, made when missing (in the caller's
    // write transaction). 0 when there is none.
    int64_t BoxId(std::string_view box, bool create) {
        if (create) {
            Statement& ins = Cached("INSERT OR IGNORE INTO boxes(name) VALUES(?1)");
            ins.Bind(1, box);
            ins.Run();
        }
        Statement& s = Cached("SELECT id FROM boxes WHERE name = ?1");
        s.Bind(1, box);
        const int64_t id = s.Step() ? s.Int(0) : 0;
        s.Reset();
        return id;
    }

    void DropBox(std::string_view box) {
        WriteTransaction write(*db_);
        const int64_t boxId = BoxId(box, false);
        if (boxId != 0) {
            for (const char* sql : {"DELETE FROM refs WHERE box = ?1", "DELETE FROM threads WHERE box = ?1",
                                    "DELETE FROM messages WHERE box = ?1", "DELETE FROM boxes WHERE id = ?1"}) {
                Statement& s = Cached(sql);
                s.Bind(1, boxId);
                s.Run();
            }
        }
        Statement& pending = Cached("DELETE FROM fulltext_pending WHERE box = ?1");
        pending.Bind(1, box);
        pending.Run();
        write.Commit();
    }

    // Fills temp.listing with the names of the messages in `dir`.
    void ListIntoTable(const std::string& dir) {
        db_->Exec("CREATE TEMP TABLE IF NOT EXISTS listing(name TEXT PRIMARY KEY) WITHOUT ROWID");
        db_->Exec("DELETE FROM temp.listing");
        OpenDirectory open(dir);
        if (open.Fd() < 0) return;
        const int fd = dup(open.Fd());
        DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!listing) {
            if (fd >= 0) close(fd);
            throw IndexError("cannot list " + dir + ": " + std::strerror(errno), 0);
        }
        // Only the temporary table is written: no lock on the index itself.
        ReadTransaction fill(*db_);
        Statement& insert = Cached("INSERT OR IGNORE INTO temp.listing(name) VALUES(?1)");
        try {
            while (const struct dirent* e = readdir(listing)) {
                const std::string name = e->d_name;
                if (!IsMessageName(name)) continue;
                bool directory = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    directory = fstatat(open.Fd(), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
                }
                if (directory) continue;
                insert.Bind(1, name);
                insert.Run();
            }
        } catch (...) {
            closedir(listing);
            throw;
        }
        closedir(listing);
    }

    // Reads `names` in `dir` and stores the rows of those not indexed yet, in
    // batches, each read before its transaction so no writer waits on files.
    void AddFiles(std::string_view box, const std::string& dir, const std::vector<std::string>& names,
                  const std::function<void()>& lastly = {}) {
        if (names.empty() && !lastly) return;
        OpenDirectory open(dir);
        if (open.Fd() < 0) return;
        size_t start = 0;
        do {
            const size_t end = std::min(names.size(), start + kAddBatch);
            std::vector<std::pair<MessageRow, MessageText>> rows;
            rows.reserve(end - start);
            for (size_t i = start; i < end; ++i) {
                MessageText text;
                if (std::optional<MessageRow> row = ReadMessageFacts(open.Fd(), dir, box, names[i], &text))
                    rows.emplace_back(std::move(*row), std::move(text));
            }
            WriteTransaction write(*db_);
            if (!rows.empty()) {
                const int64_t boxId = BoxId(box, true);
                keptFlags_ = KeptFlagsWaiting();
                for (const auto& [row, text] : rows) InsertRow(boxId, row, text);
            }
            if (end == names.size() && lastly) lastly();
            write.Commit();
            start = end;
        } while (start < names.size());
    }

    // Whether a rebuild left flags waiting for their messages.
    bool KeptFlagsWaiting() {
        Statement& s = Cached("SELECT 1 FROM kept_flags LIMIT 1");
        const bool any = s.Step();
        s.Reset();
        return any;
    }

    // The thread of `boxId` a message of these ids and subject joins (threads
    // its ids tie together merged into it), made when there is none.
    int64_t PlaceInThread(int64_t boxId, const std::string& messageId, const std::vector<std::string>& ids,
                          const SubjectKey& subject, bool replyLike) {
        // Threads the message is tied to by ids: those of the messages it
        // refers to, and those of messages already here that refer to it.
        std::set<int64_t> tied;
        {
            // The term on the empty id lets the partial index serve.
            Statement& s =
                Cached("SELECT thread FROM messages WHERE box = ?1 AND message_id = ?2 AND message_id <> ''");
            for (const std::string& id : ids) {
                s.Bind(1, boxId).Bind(2, id);
                while (s.Step()) tied.insert(s.Int(0));
                s.Reset();
            }
        }
        if (!messageId.empty()) {
            Statement& s = Cached(
                "SELECT m.thread FROM refs r JOIN messages m ON m.id = r.message WHERE r.box = ?1 AND r.ref = ?2");
            s.Bind(1, boxId).Bind(2, messageId);
            while (s.Step()) tied.insert(s.Int(0));
            s.Reset();
        }
        int64_t thread = tied.empty() ? 0 : *tied.begin();
        if (thread == 0 && !subject.base.empty()) {
            Statement& s = Cached(
                "SELECT id, rooted FROM threads WHERE box = ?1 AND subject_key = ?2 AND subject_key <> '' "
                "ORDER BY newest_date DESC LIMIT 1");
            s.Bind(1, boxId).Bind(2, subject.base);
            // A reply joins the newest thread of its subject; a first message
            // only one that has nothing but replies yet.
            if (s.Step() && (replyLike || s.Int(1) == 0)) thread = s.Int(0);
            s.Reset();
        }
        if (thread == 0) {
            Statement& s = Cached("INSERT INTO threads(box, subject_key, rooted) VALUES(?1, ?2, 0)");
            s.Bind(1, boxId).Bind(2, subject.base);
            s.Run();
            thread = db_->LastInsertId();
        }
        for (const int64_t other : tied)
            if (other != thread) MergeThread(other, thread);
        return thread;
    }

    // Stores one row unless its file has one already: its thread found or made,
    // its full-text row beside it.
    void InsertRow(int64_t boxId, const MessageRow& row, const MessageText& text) {
        {
            Statement& s = Cached("SELECT 1 FROM messages WHERE box = ?1 AND file = ?2");
            s.Bind(1, boxId).Bind(2, row.file);
            const bool exists = s.Step();
            s.Reset();
            if (exists) return;
        }
        int64_t flags = 0;
        if (keptFlags_) {
            Statement& s = Cached(
                "DELETE FROM kept_flags WHERE box = (SELECT name FROM boxes WHERE id = ?1) AND file = ?2 "
                "RETURNING flags");
            s.Bind(1, boxId).Bind(2, row.file);
            if (s.Step()) flags = s.Int(0);
            s.Reset();
        }

        const std::vector<std::string> ids = ThreadRefs(row.references, row.inReplyTo);
        const SubjectKey subject = BaseSubject(row.subject);
        const bool replyLike = subject.reply || !ids.empty();

        const int64_t thread = PlaceInThread(boxId, row.messageId, ids, subject, replyLike);

        {
            Statement& s = Cached(
                "INSERT INTO messages(box, file, date, zone, from_name, from_addr, to_text, cc_text, subject, "
                "size, attachments, message_id, in_reply_to, refs, thread, flags, sort_from, sort_subject) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
            s.Bind(1, boxId).Bind(2, row.file).Bind(3, row.date).Bind(4, int64_t{row.zoneMinutes});
            s.Bind(5, row.fromName).Bind(6, row.fromAddress).Bind(7, row.to).Bind(8, row.cc).Bind(9, row.subject);
            s.Bind(10, row.size).Bind(11, int64_t{row.attachments}).Bind(12, row.messageId);
            s.Bind(13, row.inReplyTo).Bind(14, row.references).Bind(15, thread).Bind(16, flags);
            s.Bind(17, SortFrom(row)).Bind(18, subject.base);
            s.Run();
        }
        const int64_t messageId = db_->LastInsertId();
        InsertFullText(messageId, row, text);
        AddToThread(boxId, messageId, ids, thread, replyLike);
        RecountThread(thread);
    }

    // The message's references in its box, and its thread rooted when the
    // message is no reply.
    void AddToThread(int64_t boxId, int64_t messageId, const std::vector<std::string>& refs, int64_t thread,
                     bool replyLike) {
        Statement& s = Cached("INSERT INTO refs(box, ref, message) VALUES(?1, ?2, ?3)");
        for (const std::string& ref : refs) {
            s.Bind(1, boxId).Bind(2, ref).Bind(3, messageId);
            s.Run();
        }
        if (!replyLike) {
            Statement& rooted = Cached("UPDATE threads SET rooted = 1 WHERE id = ?1");
            rooted.Bind(1, thread);
            rooted.Run();
        }
    }

    void MergeThread(int64_t from, int64_t into) {
        Statement& move = Cached("UPDATE messages SET thread = ?2 WHERE thread = ?1");
        move.Bind(1, from).Bind(2, into);
        move.Run();
        Statement& rooted = Cached(
            "UPDATE threads SET rooted = max(rooted, (SELECT rooted FROM threads WHERE id = ?1)) WHERE id = ?2");
        rooted.Bind(1, from).Bind(2, into);
        rooted.Run();
        Statement& drop = Cached("DELETE FROM threads WHERE id = ?1");
        drop.Bind(1, from);
        drop.Run();
        RecountThread(into);
    }

    // Count and newest message of `thread` from its rows; gone when it has none.
    void RecountThread(int64_t thread) {
        Statement& drop = Cached(
            "DELETE FROM threads WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM messages WHERE thread = ?1)");
        drop.Bind(1, thread);
        drop.Run();
        Statement& s = Cached(
            "UPDATE threads SET count = (SELECT count(*) FROM messages WHERE thread = ?1), "
            "(newest, newest_date, newest_from, newest_subject, newest_size) = "
            "(SELECT id, date, sort_from, sort_subject, size FROM messages WHERE thread = ?1 "
            "ORDER BY date DESC, id DESC LIMIT 1) WHERE id = ?1");
        s.Bind(1, thread);
        s.Run();
    }

    void RemoveRow(int64_t boxId, std::string_view file) {
        int64_t id = 0, thread = 0;
        std::string refs, inReplyTo;
        {
            Statement& s = Cached("SELECT id, thread, refs, in_reply_to FROM messages WHERE box = ?1 AND file = ?2");
            s.Bind(1, boxId).Bind(2, file);
            if (s.Step()) {
                id = s.Int(0);
                thread = s.Int(1);
                refs = s.Text(2);
                inReplyTo = s.Text(3);
            }
            s.Reset();
        }
        if (id == 0) return;
        std::vector<std::string> ids = MessageIds(refs);
        if (!inReplyTo.empty()) ids.push_back(inReplyTo);
        Statement& unref = Cached("DELETE FROM refs WHERE box = ?1 AND ref = ?2 AND message = ?3");
        for (const std::string& ref : ids) {
            unref.Bind(1, boxId).Bind(2, ref).Bind(3, id);
            unref.Run();
        }
        Statement& del = Cached("DELETE FROM messages WHERE id = ?1");
        del.Bind(1, id);
        del.Run();
        RecountThread(thread);
    }

public:
    int SetFlags(std::string_view box, const std::vector<std::string>& files, Flag flag, bool on) {
        EnsureFresh(box);
        WriteTransaction write(*db_);
        Statement& s = Cached(
            "UPDATE messages SET flags = (flags & ~?3) | ?4 "
            "WHERE box = (SELECT id FROM boxes WHERE name = ?1) AND file = ?2");
        const int64_t bit = FlagBit(flag);
        int found = 0;
        for (const std::string& file : files) {
            s.Bind(1, box).Bind(2, file).Bind(3, bit).Bind(4, on ? bit : 0);
            s.Run();
            found += db_->Changes() > 0 ? 1 : 0;
        }
        write.Commit();
        return found;
    }

    // Moves rows in place; returns the new names of messages that had none.
    std::vector<std::string> Moved(std::string_view from, const std::vector<std::pair<std::string, std::string>>& moves,
                                   std::string_view to) {
        std::vector<std::string> unknown;
        WriteTransaction write(*db_);
        const int64_t fromId = BoxId(from, false);
        const int64_t toId = BoxId(to, true);
        for (const auto& [file, newFile] : moves) {
            // A row left under the new name belongs to a file that is gone.
            RemoveRow(toId, newFile);
            if (fromId == 0 || !MoveRow(fromId, file, toId, newFile)) unknown.push_back(newFile);
        }
        write.Commit();
        return unknown;
    }

private:
    // The row keeps its id: only its box, file, thread and references change.
    bool MoveRow(int64_t fromId, std::string_view file, int64_t toId, std::string_view newFile) {
        int64_t id = 0, oldThread = 0, flags = 0;
        std::string refs, inReplyTo, messageId, subjectText;
        {
            Statement& s = Cached(
                "SELECT id, thread, refs, in_reply_to, message_id, subject, flags FROM messages "
                "WHERE box = ?1 AND file = ?2");
            s.Bind(1, fromId).Bind(2, file);
            if (s.Step()) {
                id = s.Int(0);
                oldThread = s.Int(1);
                refs = s.Text(2);
                inReplyTo = s.Text(3);
                messageId = s.Text(4);
                subjectText = s.Text(5);
                flags = s.Int(6);
            }
            s.Reset();
        }
        if (id == 0) return false;
        const std::vector<std::string> ids = ThreadRefs(refs, inReplyTo);
        {
            // By each id, so the refs index serves: a box may hold many.
            Statement& unref = Cached("DELETE FROM refs WHERE box = ?1 AND ref = ?2 AND message = ?3");
            for (const std::string& ref : ids) {
                unref.Bind(1, fromId).Bind(2, ref).Bind(3, id);
                unref.Run();
            }
        }
        const SubjectKey subject = BaseSubject(subjectText);
        const bool replyLike = subject.reply || !ids.empty();
        // Placed while the row is still in its old box, so it never ties to itself.
        const int64_t thread = PlaceInThread(toId, messageId, ids, subject, replyLike);
        {
            Statement& s = Cached("UPDATE messages SET box = ?2, file = ?3, thread = ?4 WHERE id = ?1");
            s.Bind(1, id).Bind(2, toId).Bind(3, newFile).Bind(4, thread);
            s.Run();
        }
        // The count triggers fire on rows coming and going, not on a row changing box.
        {
            Statement& s = Cached("UPDATE boxes SET total = total + ?2, unread = unread + ?3 WHERE id = ?1");
            const int64_t unseen = (flags & FlagBit(Flag::kSeen)) == 0 ? 1 : 0;
            s.Bind(1, fromId).Bind(2, int64_t{-1}).Bind(3, -unseen);
            s.Run();
            s.Bind(1, toId).Bind(2, int64_t{1}).Bind(3, unseen);
            s.Run();
        }
        AddToThread(toId, id, ids, thread, replyLike);
        RecountThread(oldThread);
        RecountThread(thread);
        return true;
    }

    void InsertFullText(int64_t messageId, const MessageRow& row, const MessageText& text) {
        Statement& s = Cached(
            "INSERT INTO fulltext(rowid, subject, sender, recipients, body, attachments) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        s.Bind(1, messageId).Bind(2, PrepareIndexText(row.subject));
        s.Bind(3, PrepareIndexText(row.fromName + " " + row.fromAddress));
        s.Bind(4, PrepareIndexText(row.to + " " + row.cc));
        s.Bind(5, PrepareIndexText(text.body)).Bind(6, PrepareIndexText(text.attachments));
        s.Run();
    }

    // Gives the rows of `box` that have none their full-text rows, when the box
    // waits for them (a database of the version before): read from the files in
    // batches, each before its transaction.
    void FillFullText(std::string_view box) {
        {
            Statement& s = Cached("SELECT 1 FROM fulltext_pending WHERE box = ?1");
            s.Bind(1, box);
            const bool waiting = s.Step();
            s.Reset();
            if (!waiting) return;
        }
        const std::string dir = JoinPath(userDir_, box);
        const int64_t boxId = BoxId(box, false);
        OpenDirectory open(dir);
        for (int64_t after = 0; boxId != 0 && open.Fd() >= 0;) {
            std::vector<std::pair<int64_t, std::string>> missing;
            {
                Statement& s = Cached(
                    "SELECT m.id, m.file FROM messages m WHERE m.box = ?1 AND m.id > ?2 "
                    "AND NOT EXISTS (SELECT 1 FROM fulltext f WHERE f.rowid = m.id) ORDER BY m.id LIMIT ?3");
                s.Bind(1, boxId).Bind(2, after).Bind(3, static_cast<int64_t>(kAddBatch));
                while (s.Step()) missing.emplace_back(s.Int(0), s.Text(1));
                s.Reset();
            }
            if (missing.empty()) break;
            after = missing.back().first;
            std::vector<std::tuple<int64_t, MessageRow, MessageText>> read;
            for (const auto& [id, file] : missing) {
                MessageText text;
                if (std::optional<MessageRow> row = ReadMessageFacts(open.Fd(), dir, box, file, &text))
                    read.emplace_back(id, std::move(*row), std::move(text));
            }
            WriteTransaction write(*db_);
            Statement& still = Cached(
                "SELECT 1 FROM messages m WHERE m.id = ?1 AND m.file = ?2 "
                "AND NOT EXISTS (SELECT 1 FROM fulltext f WHERE f.rowid = m.id)");
            for (const auto& [id, row, text] : read) {
                still.Bind(1, id).Bind(2, row.file);
                const bool wanted = still.Step();
                still.Reset();
                if (wanted) InsertFullText(id, row, text);
            }
            write.Commit();
        }
        WriteTransaction write(*db_);
        Statement& done = Cached("DELETE FROM fulltext_pending WHERE box = ?1");
        done.Bind(1, box);
        done.Run();
        write.Commit();
    }

    std::string userDir_;
    std::string path_;
    ino_t inode_ = 0;
    bool keptFlags_ = false;  // kept_flags has rows (asked once per batch)
    std::unique_ptr<Database> db_;
    // Declared after the connection, so they are finalized before it closes.
    std::map<const char*, std::unique_ptr<Statement>> statements_;
};

// ---------------------------------------------------------------------------

MailIndex::MailIndex(std::string userDir, std::unique_ptr<Impl> impl)
    : userDir_(std::move(userDir)), impl_(std::move(impl)) {}

MailIndex::~MailIndex() = default;

std::unique_ptr<MailIndex> MailIndex::Open(const std::string& userDir, std::string* error) {
    const std::string path = JoinPath(userDir, kIndexFileName);
    struct stat st {};
    if (stat(userDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = "no user directory " + userDir;
        return nullptr;
    }
    const auto giveUp = std::chrono::steady_clock::now() + kBusyWait;
    for (int attempt = 0;; ++attempt) {
        try {
            return std::unique_ptr<MailIndex>(new MailIndex(userDir, std::make_unique<Impl>(userDir, path)));
        } catch (const IndexError& e) {
            // A database busy with another connection (one making it a new
            // database, or switching it to its log mode) is not broken: wait.
            if (e.Busy() && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --attempt;
                continue;
            }
            if (attempt == 1 || e.Busy()) {
                if (error) *error = e.what();
                return nullptr;
            }
            Impl::MoveAside(path, 0, e.what());
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return nullptr;
        }
    }
}

template <class Body>
bool MailIndex::Run(const char* what, Body&& body) {
    error_.clear();
    for (int attempt = 0;; ++attempt) {
        try {
            body();
            return true;
        } catch (const IndexError& e) {
            impl_->ResetStatements();
            if (!e.Corrupt() || attempt > 0) {
                error_ = std::string(what) + ": " + e.what();
                return false;
            }
            try {
                impl_->ReplaceBroken(e.what());
            } catch (const std::exception& again) {
                error_ = std::string(what) + ": " + again.what();
                return false;
            }
        } catch (const std::exception& e) {
            impl_->ResetStatements();
            error_ = std::string(what) + ": " + e.what();
            return false;
        }
    }
}

bool MailIndex::CheckBox(std::string_view box) {
    if (IsIndexedBoxName(box)) return true;
    error_ = "not a box name";
    return false;
}

bool MailIndex::List(std::string_view box, const ListOptions& options, ListResult& result) {
    if (!CheckBox(box)) return false;
    return Run("list", [&] { impl_->List(box, options, result); });
}

bool MailIndex::Boxes(std::vector<BoxCounts>& boxes) {
    return Run("boxes", [&] { impl_->Boxes(boxes); });
}

std::optional<MessageRow> MailIndex::Find(std::string_view box, std::string_view file) {
    std::optional<MessageRow> row;
    if (!CheckBox(box)) return row;
    Run("find", [&] { row = impl_->Find(box, file); });
    return row;
}

bool MailIndex::SetFlag(std::string_view box, std::string_view file, Flag flag, bool on) {
    if (!CheckBox(box)) return false;
    bool found = false;
    if (!Run("set flag", [&] { found = impl_->SetFlag(box, file, flag, on); })) return false;
    if (!found) error_ = "no such message";
    return found;
}

int MailIndex::SetFlags(std::string_view box, const std::vector<std::string>& files, Flag flag, bool on) {
    if (!CheckBox(box)) return -1;
    int found = 0;
    if (!Run("set flags", [&] { found = impl_->SetFlags(box, files, flag, on); })) return -1;
    return found;
}

bool MailIndex::Moved(std::string_view fromBox, std::string_view file, std::string_view toBox,
                      std::string_view newFile) {
    return Moved(fromBox, {{std::string(file), std::string(newFile)}}, toBox);
}

bool MailIndex::Moved(std::string_view fromBox, const std::vector<std::pair<std::string, std::string>>& moves,
                      std::string_view toBox) {
    if (!CheckBox(fromBox) || !CheckBox(toBox)) return false;
    std::vector<std::string> unknown;
    if (!Run("moved", [&] { unknown = impl_->Moved(fromBox, moves, toBox); })) return false;
    return unknown.empty() || Add(toBox, unknown);
}

bool MailIndex::Add(std::string_view box, const std::vector<std::string>& files, const std::optional<BoxMark>& before) {
    if (!CheckBox(box)) return false;
    return Run("add", [&] { impl_->Add(box, files, before); });
}

bool MailIndex::Remove(std::string_view box, std::string_view file) {
    if (!CheckBox(box)) return false;
    return Run("remove", [&] { impl_->Remove(box, file); });
}

bool MailIndex::Reconcile(std::string_view box, bool lockHeld) {
    if (!CheckBox(box)) return false;
    return Run("reconcile", [&] { impl_->Reconcile(box, lockHeld); });
}

bool MailIndex::Rebuild() {
    return Run("rebuild", [&] { impl_->Rebuild(); });
}

bool MailIndex::Search(std::string_view query, const SearchOptions& options, SearchResult& result) {
    return Run("search", [&] { impl_->Search(query, options, result); });
}

void NoteStored(const std::string& userDir, std::string_view box, const std::vector<std::string>& files,
                const std::optional<BoxMark>& before) {
    try {
        std::string error;
        const std::unique_ptr<MailIndex> index = MailIndex::Open(userDir, &error);
        bool done = false;
        if (index) {
            done = files.empty() ? index->Reconcile(box, true) : index->Add(box, files, before);
            error = index->LastError();
        }
        if (!done) Log(JoinPath(userDir, kIndexFileName) + ": " + std::string(box) + " not updated: " + error);
    } catch (const std::exception& e) {
        Log(JoinPath(userDir, kIndexFileName) + ": " + std::string(box) + " not updated: " + e.what());
    }
}

}  // namespace kovax::mailindex
