/*
 * Turns an uploaded contacts file into a preview plan, writes that plan into the book, and keeps
 * the raw upload on disk between preview and confirmation. PlanImport decodes the upload, reads it
 * as vCard or CSV, and feeds each contact to a Planner. The Planner checks each contact against
 * the book's existing addresses and names and records it as a PlannedEntry or a SkippedContact.
 * ApplyImport writes the planned entries, removes them all again on the first failed write, and
 * recomputes the book's counter. KeepPendingImport stores the upload behind a random token;
 * PendingImport returns it only for that token within the lifetime, and DropPendingImport deletes
 * it.
 */
#include "extensions/addressbook/book_import.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "common/user_tree.h"
#include "extensions/addressbook/csv_reader.h"
#include "extensions/addressbook/vcard_reader.h"
#include "platform/ascii_text.h"
#include "platform/replacing_file.h"

namespace kovax::addressbook {

namespace {

constexpr const char* kPendingName = ".bookimport";
// The pending file holds this magic, then the token's hex digits, a newline, and the raw upload.
constexpr std::string_view kPendingMagic = "KOVAX-BOOK-IMPORT\n";
// Sixteen random bytes, two hex digits each.
constexpr size_t kTokenHexDigits = 32;
constexpr auto kPendingLifetime = std::chrono::hours(1);

// Control characters (a CSV cell may hold line breaks) as blanks, ends trimmed.
std::string SingleLine(std::string_view text) {
    std::string out;
    // Bytes below 0x20 and DEL become spaces, so "\n  Foo\tBar " becomes "   Foo Bar " before
    // trimming and "Foo Bar" after it.
    for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    const size_t begin = out.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return out.substr(begin, out.find_last_not_of(' ') - begin + 1);
}

// Line breaks as CR LF, the form a text area sends them in.
std::string CrLfLines(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The CR of a CR LF pair is dropped and its LF writes the pair, so "a\rb\nc\r\nd" gets
        // exactly one CR LF at each break.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' || text[i] == '\r') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

struct FieldLabel {
    EntryField field;
    const char* label;
};
constexpr FieldLabel kLabels[] = {
    {EntryField::Company, "会社"}, {EntryField::Title, "役職"}, {EntryField::Department, "部署"},
    {EntryField::Tel, "電話"},     {EntryField::Fax, "FAX"},    {EntryField::Address, "住所"},
};

class Planner {
public:
    // Existing entry names are recorded the way HexName sees them, and every primary and other
    // address in the book is recorded lower-cased and marked true.
    Planner(ImportPlan& plan, const std::string& dir) : plan_(plan) {
        for (const std::string& name : EntryNames(dir)) {
            usedNames_.insert(HexName(name));
            known_.emplace(ToLower(ReadEntry(dir, name).Get(EntryField::Email)), true);
            for (const std::string& other : ReadSideRecord(dir, name).otherEmails) known_.emplace(ToLower(other), true);
        }
        // An entry with an empty address would otherwise make every contact without an address
        // match the book.
        known_.erase("");
    }

    void Take(Contact& c) {
        PlannedEntry planned;
        planned.line = c.line;
        std::vector<std::string> addresses;  // Shift-JIS, as they will be stored
        bool tooLong = false;
        for (const std::string& email : c.emails) {
            size_t lost = 0;
            std::string sjis = SingleLine(Utf8ToSjis(email, &lost));
            if (sjis.empty()) continue;
            // A cut or altered address would send mail to someone else.
            if (lost != 0 || sjis.size() > LayoutOf(EntryField::Email).size - 1) {
                tooLong = true;
                continue;
            }
            addresses.push_back(std::move(sjis));
        }
        // Used only in the skip list, so a nameless contact still shows something the user can
        // recognise.
        const std::string displayName = c.name.empty() && !c.emails.empty() ? c.emails.front() : c.name;
        if (addresses.empty()) {
            Skip(c, displayName, tooLong ? SkipReason::kAddressTooLong : SkipReason::kNoAddress);
            return;
        }
        // Only the first usable address decides a skip: true means the book has it, and false
        // means an earlier contact in this file added it.
        if (const auto it = known_.find(ToLower(addresses.front())); it != known_.end()) {
            Skip(c, displayName, it->second ? SkipReason::kInBook : SkipReason::kTwiceInFile);
            return;
        }
        if (tooLong) planned.notes.push_back("長すぎるメールアドレスは保存しません");
        planned.entry.Set(EntryField::Email, addresses.front());
        known_.emplace(ToLower(addresses.front()), false);
        for (size_t i = 1; i < addresses.size(); ++i) {
            // Further addresses already known are dropped silently, as are any past
            // kMaxOtherEmails.
            if (!known_.emplace(ToLower(addresses[i]), false).second) continue;
            if (planned.side.otherEmails.size() < kMaxOtherEmails) planned.side.otherEmails.push_back(addresses[i]);
        }

        // The order must match kLabels, since both arrays are indexed by the same i.
        const std::string texts[] = {c.company, c.title, c.department, c.phones.empty() ? "" : c.phones.front(),
                                     c.faxes.empty() ? "" : c.faxes.front(), c.address};
        for (size_t i = 0; i < std::size(kLabels); ++i) {
            const EntryField field = kLabels[i].field;
            // The postal address keeps its line breaks, as the edit form's text area does.
            const std::string sjis = field == EntryField::Address ? CrLfLines(Converted(texts[i], kLabels[i].label, planned))
                                                                  : SingleLine(Converted(texts[i], kLabels[i].label, planned));
            planned.entry.Set(field, sjis);
            // Set may shorten the value to the field's size, and a shorter stored value is how the
            // cut is detected.
            if (planned.entry.Get(field).size() < sjis.size()) Cut(kLabels[i].label, planned);
        }
        if (c.phones.size() > 1) planned.notes.push_back("2つ目以降の電話番号は保存しません");
        if (c.faxes.size() > 1) planned.notes.push_back("2つ目以降の FAX 番号は保存しません");

        planned.side.reading = Limited(SingleLine(Converted(c.reading, "よみがな", planned)), kMaxReadingBytes,
                                       "よみがな", planned);
        planned.side.note = Limited(CrLfLines(Converted(c.note, "メモ", planned)), kMaxNoteBytes, "メモ", planned);

        // A contact without a usable name is named after its first stored address.
        std::string name = SingleLine(Converted(c.name, "名前", planned));
        if (name.empty()) name = addresses.front();
        name = Limited(name, kMaxImportNameBytes, "名前", planned);
        planned.name = UniqueName(name, planned);
        plan_.added.push_back(std::move(planned));
    }

private:
    void Skip(const Contact& c, const std::string& name, SkipReason reason) {
        plan_.skipped.push_back({c.line, name, c.emails.empty() ? std::string() : c.emails.front(), reason});
    }

    std::string Converted(const std::string& utf8, const char* label, PlannedEntry& planned) {
        size_t lost = 0;
        std::string sjis = Utf8ToSjis(utf8, &lost);
        if (lost != 0) {
            plan_.lostCharacters += lost;
            planned.notes.push_back(std::string(label) + ": Shift_JIS にない文字 " + std::to_string(lost) +
                                    " 字を「?」にしました");
        }
        return sjis;
    }

    static void Cut(const char* label, PlannedEntry& planned) {
        planned.notes.push_back(std::string(label) + ": 長すぎるため末尾を切りました");
    }

    static std::string Limited(const std::string& sjis, size_t limit, const char* label, PlannedEntry& planned) {
        const size_t length = SjisCutLength(sjis, limit);
        if (length < sjis.size()) Cut(label, planned);
        return sjis.substr(0, length);
    }

    // The first of "name", "name (2)", "name (3)", ... that no entry uses, the
    // way HexName sees names (ASCII case ignored).
    std::string UniqueName(const std::string& name, PlannedEntry& planned) {
        std::string candidate = name;
        // Numbering resumes where the last contact of this name stopped, so a
        // file of many equal names is not quadratic.
        int& next = nextNumber_[HexName(name)];
        for (int n = std::max(next, 2); !usedNames_.insert(HexName(candidate)).second; ++n) {
            next = n + 1;
            const std::string suffix = " (" + std::to_string(n) + ")";
            // The name is shortened so that name plus suffix still fits kMaxImportNameBytes.
            candidate = name.substr(0, SjisCutLength(name, kMaxImportNameBytes - suffix.size())) + suffix;
        }
        if (candidate != name) {
            planned.notes.push_back("同じ名前があるため「" + SjisToUtf8(candidate) + "」として追加します");
        }
        return candidate;
    }

    ImportPlan& plan_;
    std::unordered_set<std::string> usedNames_;
    std::unordered_map<std::string, int> nextNumber_;
    // A value of false means the address comes from an earlier contact in this file, and leads to
    // kTwiceInFile.
    std::unordered_map<std::string, bool> known_;  // lower-case address → already in the book
};

std::string PendingPath(const std::string& userDir) { return JoinPath(userDir, kPendingName); }

// Loops over partial reads from getrandom. It returns empty on an error, which KeepPendingImport
// treats as failure.
std::string NewToken() {
    unsigned char bytes[kTokenHexDigits / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return {};
        got += size_t(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Every byte is compared whatever the first mismatch, so the running time depends only on the
// length.
bool SameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

ImportPlan PlanImport(std::string_view file, const std::string& dir) {
    ImportPlan plan;
    // The size is checked before decoding, so an oversized upload is neither decoded nor parsed.
    if (file.size() > kMaxImportBytes) {
        plan.tooLarge = true;
        return plan;
    }
    plan.encoding = DetectTextEncoding(file);
    const std::string text = DecodeToUtf8(file, plan.encoding);
    plan.read = LooksLikeVCard(text) ? ReadVCards(text) : ReadCsv(text);
    // No contacts are planned, so added stays empty and Acceptable returns false.
    if (plan.read.tooManyContacts) return plan;
    Planner planner(plan, dir);
    for (Contact& contact : plan.read.contacts) planner.Take(contact);
    // Every contact now sits in added or skipped.
    plan.read.contacts.clear();
    return plan;
}

bool ApplyImport(const ImportPlan& plan, const std::string& dir) {
    if (!plan.Acceptable()) return false;
    size_t written = 0;
    for (const PlannedEntry& planned : plan.added) {
        // Planned under the same lock, so a name taken now means the plan is not this book's.
        bool stored = !EntryExists(dir, planned.name) && StoreEntryFile(dir, planned.name, planned.entry);
        // An entry whose side record fails is removed at once, so the rollback below only covers
        // the earlier entries.
        if (stored && !WriteSideRecord(dir, planned.name, planned.side)) {
            ::unlink(JoinPath(dir, EntryFileName(planned.name)).c_str());
            DeleteSideRecord(dir, planned.name);
            stored = false;
        }
        if (!stored) break;
        ++written;
    }
    const bool complete = written == plan.added.size();
    if (!complete) {
        for (size_t i = 0; i < written; ++i) {
            ::unlink(JoinPath(dir, EntryFileName(plan.added[i].name)).c_str());
            DeleteSideRecord(dir, plan.added[i].name);
        }
    }
    // Runs on both success and rollback, so the counter matches whatever files are left.
    RecomputeBookCounter(dir);
    return complete;
}

std::string KeepPendingImport(const std::string& userDir, std::string_view file) {
    const std::string token = NewToken();
    if (token.empty() || userDir.empty()) return {};
    ReplacingFile out;
    // Mode 0600; the write only becomes visible under the pending name when Commit succeeds.
    if (!out.Open(PendingPath(userDir), 0600)) return {};
    out.Writer().WriteRaw(kPendingMagic);
    out.Writer().WriteRaw(token);
    out.Writer().WriteRaw("\n");
    out.Writer().WriteRaw(file);
    return out.Commit() ? token : std::string();
}

std::optional<std::string> PendingImport(const std::string& userDir, std::string_view token) {
    // A token of the wrong length is refused before the file is touched.
    if (userDir.empty() || token.size() != kTokenHexDigits) return std::nullopt;
    const std::string path = PendingPath(userDir);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Age is measured from the file's modification time. An expired upload is refused here but not
    // deleted.
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (age > kPendingLifetime) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // The byte after the token is read but not compared.
    std::string head(kPendingMagic.size() + kTokenHexDigits + 1, '\0');
    if (!in.read(head.data(), std::streamsize(head.size()))) return std::nullopt;
    if (!head.starts_with(kPendingMagic) ||
        !SameToken(std::string_view(head).substr(kPendingMagic.size(), kTokenHexDigits), token)) {
        return std::nullopt;
    }
    // One byte past kMaxImportBytes is read, so an oversized kept upload still makes PlanImport
    // set tooLarge instead of being silently truncated to fit.
    std::string file(kMaxImportBytes + 1, '\0');
    in.read(file.data(), std::streamsize(file.size()));
    file.resize(size_t(in.gcount()));
    return file;
}

void DropPendingImport(const std::string& userDir) {
    // The result of unlink is ignored, so dropping an upload that no longer exists does nothing.
    if (!userDir.empty()) ::unlink(PendingPath(userDir).c_str());
}

}  // namespace kovax::addressbook
