#pragma once
// The box layout: how a message is named in a box directory and stored there so
// that it survives a crash. Shared by whatever puts messages into a box (mail
// fetched into the in box, a sent copy into the out box).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/failure_record.h"
#include "platform/file_descriptor.h"
#include "platform/file_name.h"
#include "platform/replacing_file.h"
#include "platform/text_writer.h"

namespace kovax {

// Stored messages reach the disk together: up to this many messages, or this
// many bytes, share one flush of the file system and one of the box directory.
// A flush per message would cost more than fetching them; a batch is small
// enough that the flush of one overlaps the transfer of the next (StartCommit).
inline constexpr size_t kStoreBatchMessages = 256;
inline constexpr int64_t kStoreBatchBytes = 16 * 1024 * 1024;
// Longest file name a box directory takes (NAME_MAX of the usual Linux file systems).
inline constexpr size_t kMaxFileName = kMaxFileNameBytes;
// Longest stored name: the page, header and list files named after a message
// are as long, and their temporary names (".<name>.XXXXXX") must fit too.
inline constexpr size_t kMaxStoredName = kMaxReplacedName;

// The box's own files beside its messages (Tessivar's mailbox pages).
inline constexpr const char* kSummaryFileName = "summary.htm";
// A message's header block is read back for its name; a message without an
// empty line must not make that read hold the whole message.
inline constexpr size_t kMaxHeaderBlock = 1024 * 1024;

// A temporary file unchanged this long was left by a writer that was killed:
// the callers' user lock keeps a live writer of the box from running meanwhile,
// and the margin covers one that does not take it.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Whether `name` is a temporary file of a box's writers: a dot, a name or prefix,
// "." or "_", then six letters or digits (".summary.htm.a1B2c3", ".pop3_a1B2c3").
// Such a file is never one of the box's own and never counts toward its size.
bool IsTemporaryName(std::string_view name);

// Removes the temporary files in `dir` that `owned` accepts and that have not
// changed for kStaleTemporaryAge. One that is still linked under another name
// (a page's attachment, see FileGroup in platform/replacing_file.h) takes that
// link with it when `committed`, given the name the temporary file was made
// for, says that file never got its name. Returns every name removed.
std::vector<std::string> RemoveStaleTemporaries(const std::string& dir,
                                                const std::function<bool(std::string_view name)>& owned,
                                                const std::function<bool(const std::string& name)>& committed);

// The sortable date key of a Date header: year, month, day, hour, minute and
// second digits one after the other ("Sat, 07 Feb 1998 00:25:33 +0900" gives
// "19980207002533"). Summary keys, the sorted summary and stored names use it.
// The text is scanned field by field and the scan stops at the first mismatch;
// fields not reached are empty. A year shorter than four characters is completed
// in front from `currentYear`; an unknown month name gives "+++".
std::string MakeDateKey(std::string_view dateText, int currentYear);
// As above, with the current local year.
std::string MakeDateKey(std::string_view dateText);

// The name a message is stored under for the k-th try (k = 1, 2, ...): date key,
// "_", identifier, "_%03d" of k from k = 2, extension. Every character that may
// not appear in a file name becomes "_", and a long identifier is shortened
// (FitFileName) so the name fits kMaxStoredName, so the name always denotes a
// file directly in the box and its page can always be written.
std::string StoredName(std::string_view dateKey, std::string_view identifier, int k,
                       std::string_view extension);

// Whether `name` has the shape of a stored name or of a name made from one
// (its page, header or list file, its unnamed part files), in any case: up to
// its last dot, a date key as MakeDateKey makes it (four bytes, a month "01" to
// "12" or "+++", one to eight more bytes) or "NO_DATE", then "_" and anything.
// A message stored later may take any such name.
bool HasStoredNameShape(std::string_view name);

// Whether a file named from mail (an attachment) must never take `name` in a
// box directory, because the system uses it or will: any name of the stored
// shape ending in ".eml", ".htm", ".html", ".hdr" or ".lst"; any name matching
// `messagePattern` (the box's messages); "summary.htm", "counter.dat",
// "password.dat", any ".lock"; any name starting with a dot (temporary files,
// records, locks); the empty name. Case is ignored, and so are trailing dots
// and spaces, which some systems drop from names.
bool IsReservedBoxName(std::string_view name, std::string_view messagePattern = "*.eml");

// Writes messages into one box directory: each under a hidden temporary name
// first, then, batch by batch, flushed and linked in under its stored name
// (from its Date and Message-ID) without ever replacing a file. Failures are
// noted in the record given.
class BoxStore {
public:
    // `boxDir` gets a trailing "/"; `extension` comes with its dot; temporary
    // files are named "." + `tempPrefix` + 6 characters (a prefix ending in "_"
    // makes them temporary names to the box's other writers).
    BoxStore(std::string boxDir, std::string extension, std::string tempPrefix, FailureRecord& failures);
    // Waits for a commit begun, and removes the temporary files of messages not stored.
    ~BoxStore();
    BoxStore(const BoxStore&) = delete;
    BoxStore& operator=(const BoxStore&) = delete;

    // Opens the box directory before anything is written, so the flushes report
    // every write-back failure from then on, and removes the stale temporary
    // files of this prefix a killed writer left. False when it cannot be opened.
    bool Open();
    const std::string& Dir() const { return dir_; }

    // Starts a message: a new temporary file in the box, written through Writer().
    // False when it cannot be created.
    bool Begin();
    TextWriter& Writer() { return writer_; }
    // Ends the message begun and queues it for Commit; `bytes` counts towards the
    // batch. False, the file removed, when it could not be written completely.
    bool Finish(int64_t bytes);
    // Ends the message begun and removes its file.
    void Discard();

    size_t Queued() const { return queued_.size(); }
    // True once the queue holds a batch's worth.
    bool BatchFull() const;

    // Stores every queued message: one flush of the file system takes their
    // data and temporary names to disk, each is linked in under its stored name,
    // then the box directory is flushed. Returns, per queued message in queue
    // order, whether it is now durably in the box. The queue is empty after.
    std::vector<bool> Commit();
    // Commit() of the messages queued so far on a thread of its own, so more
    // can be written meanwhile; a commit begun before is waited for first. Its
    // result comes from FinishCommit.
    void StartCommit();
    bool CommitStarted() const { return committer_.joinable(); }
    // Waits for the commit begun and returns what Commit() would have (empty
    // when none was begun); its failures are noted now.
    std::vector<bool> FinishCommit();

    // Links one temporary file, already on disk, in under the first free stored
    // name and removes the temporary name. The name, or empty on failure (the
    // temporary file stays). The caller flushes the directory.
    std::string LinkUnderFreeName(const std::string& tempPath);

private:
    // Commit() of `paths`, noting failures in `failures`. Touches no member
    // that writing a message changes, so it may run beside Begin..Finish.
    std::vector<bool> CommitPaths(const std::vector<std::string>& paths, FailureRecord& failures) const;
    std::string LinkUnder(const std::string& tempPath, FailureRecord& failures) const;
    int FirstFreeSuffix(const std::string& dateKey, const std::string& identifier) const;

    std::string dir_;
    std::string extension_;
    std::string tempPrefix_;
    FailureRecord& failures_;
    FileDescriptor dirFd_;
    TextWriter writer_;
    std::string current_;              // temporary file of the message begun
    std::vector<std::string> queued_;  // temporary files waiting for Commit
    int64_t queuedBytes_ = 0;
    // The commit begun by StartCommit: its files, its result and its failures,
    // touched by the main thread only once it is joined.
    std::thread committer_;
    std::vector<std::string> committing_;
    std::vector<bool> committed_;
    FailureRecord commitFailures_;
};

}  // namespace kovax
