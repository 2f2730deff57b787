#include "boxops/box_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_set>

#include "common/box_store.h"
#include "common/counter_file.h"
#include "common/user_tree.h"
#include "mailindex/mail_index.h"
#include "mailmanager/mailbox/mailbox_generator.h"
#include "mailmanager/mailbox/summary_page.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/failure_record.h"
#include "platform/html_text.h"
#include "platform/line_reader.h"
#include "platform/replacing_file.h"
#include "platform/utf8_text.h"

namespace kovax::boxops {

namespace {

// The moves a call has begun, one per line, in the user directory; the dot keeps
// it out of the user total and out of every name a request or a mail brings.
constexpr const char* kIntentFile = ".boxops.intent";
// In the trash: "name TAB box TAB time" for each message it holds.
constexpr const char* kOriginsFile = ".origins";
// In a folder: its display name.
constexpr const char* kFolderNameFile = ".name";
// A folder being made or being removed, under a hidden name of the user directory.
constexpr const char* kNewFolderPrefix = ".newfolder_";
constexpr const char* kRemovedFolderPrefix = ".removed_";
constexpr const char* kMessagePattern = "*.eml";
constexpr std::string_view kBoxMarker = "TTTTT";
// Most stored names tried for one message in the target box.
constexpr int kMaxNameTries = 100000;

struct Builtin {
    const char* dir;
    const char* display;
};
constexpr std::array<Builtin, 4> kBuiltins{{{kInBox, "受信箱"}, {kOutBox, "送信済み"}, {kDraftBox, "下書き"},
                                            {kTrashBox, "ゴミ箱"}}};

std::atomic<StepHook> gStepHook{nullptr};

void Step(const char* what, const std::string& path) {
    if (const StepHook hook = gStepHook.load()) hook(what, path);
}

bool IsBuiltinDir(std::string_view name) {
    return std::any_of(kBuiltins.begin(), kBuiltins.end(), [&](const Builtin& b) { return name == b.dir; });
}

// "f" and a number without leading zeros, as CreateFolder names them.
std::optional<int> FolderNumber(std::string_view name) {
    if (name.size() < 2 || name.size() > 8 || name[0] != 'f' || name[1] == '0') return std::nullopt;
    int n = 0;
    const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

// Box directory names are lower case; the pages write them in capitals ("IN").
std::string BoxName(std::string_view name) { return ToLower(name); }

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<struct stat> StatOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// A box's summary holds a row per message: read in large pieces.
std::optional<std::string> ReadWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

bool WriteWhole(const std::string& path, std::string_view text, bool durable = true) {
    Step("write", path);
    ReplacingFile file;
    if (!file.Open(path, 0600)) return false;
    file.Writer().WriteRaw(text);
    return file.Commit(durable);
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        const size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return fields;
        at = tab + 1;
    }
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A stored message name of a box: the files handed in name messages, never paths.
bool IsMessageFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxStoredName || name.front() == '.') return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return name.size() > 4 && EqualsIgnoreCase(name.substr(name.size() - 4), ".eml");
}

// The message a handed-in name stands for: itself, or STEM.eml for a page STEM.htm.
std::string MessageNameOf(std::string_view file) {
    if (file.size() > 4 && EqualsIgnoreCase(file.substr(file.size() - 4), ".htm"))
        return std::string(file.substr(0, file.size() - 4)) + ".eml";
    return std::string(file);
}

std::string PageNameOf(std::string_view message) { return mailbox::PageFileName(message); }

std::string BoxWord(std::string_view box) {
    std::string word(box);
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return word;
}

// The user's page templates with the box word of one box in them.
struct BoxTemplates {
    bool present = false;
    mailbox::CMailboxGenerator::Templates texts;
};

BoxTemplates TemplatesFor(const std::string& userDir, std::string_view box) {
    BoxTemplates t;
    std::array<std::string, 3> texts;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::optional<std::string> text = ReadWhole(JoinPath(userDir, "temp" + std::to_string(i + 1) + ".htm"));
        if (!text) return t;
        // Up to its first NUL, as the box builds read it.
        text->resize(std::strlen(text->c_str()));
        const std::string word = BoxWord(box);
        for (size_t at = 0; (at = text->find(kBoxMarker, at)) != std::string::npos; at += word.size()) {
            text->replace(at, kBoxMarker.size(), word);
            // The page names its box everywhere; the two link formats once.
            if (i != 0) break;
        }
        texts[i] = std::move(*text);
    }
    t.present = true;
    t.texts = {std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
    return t;
}

int DecodeHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && DecodeHex(text[i + 1]) >= 0 && DecodeHex(text[i + 2]) >= 0) {
            out += static_cast<char>(DecodeHex(text[i + 1]) * 16 + DecodeHex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The part files a page of the box build links: the engine writes each as
// `<a href="LINK">` or `<img src="LINK">` with the attachment link format,
// markup a sanitized mail part never has (its links are absolute and carry
// target and rel). Only files that exist and that no mail-named file may take
// the name of a system file count.
std::vector<std::string> PageParts(const std::string& boxDir, std::string_view page, std::string_view linkFormat) {
    std::vector<std::string> parts;
    const std::string marked = FormatWithValue(linkFormat, "\x01", 1);
    const size_t hole = marked.find('\x01');
    if (hole == std::string::npos) return parts;
    const std::string prefix = marked.substr(0, hole);
    const std::string suffix = marked.substr(hole + 1) + "\">";
    std::set<std::string> seen;
    for (const char* opener : {"<a href=\"", "<img src=\""}) {
        const std::string start = opener + prefix;
        for (size_t at = 0; (at = page.find(start, at)) != std::string_view::npos;) {
            at += start.size();
            const size_t end = page.find(suffix, at);
            const size_t quote = page.find('"', at);
            if (end == std::string_view::npos || quote < end) continue;
            const std::string name = PercentDecoded(page.substr(at, end - at));
            if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
                IsReservedBoxName(name) || !seen.insert(name).second)
                continue;
            const std::optional<struct stat> st = StatOf(JoinPath(boxDir, name));
            if (st && S_ISREG(st->st_mode)) parts.push_back(name);
        }
    }
    return parts;
}

// Bytes of the counted files of a box: every file but the counter and temporary files.
uint32_t CountBoxBytes(const std::string& boxDir) {
    std::vector<DirEntry> entries;
    ListDirectory(boxDir, "*", entries);
    uint64_t total = 0;
    for (const DirEntry& e : entries)
        if (!e.isDirectory && e.name != kCounterFileName && !IsTemporaryName(e.name) && e.size > 0)
            total += static_cast<uint64_t>(e.size);
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// The counter of a box moved by `delta` bytes; counted anew when there is none.
void AdjustCounter(const std::string& boxDir, int64_t delta) {
    const std::optional<uint32_t> now = ReadCounter(boxDir);
    const int64_t next = now ? std::clamp<int64_t>(int64_t{*now} + delta, 0, UINT32_MAX) : CountBoxBytes(boxDir);
    Step("counter", JoinPath(boxDir, kCounterFileName));
    WriteCounter(boxDir, static_cast<uint32_t>(next));
}

int64_t FileSize(const std::string& path) {
    const std::optional<struct stat> st = StatOf(path);
    return st && S_ISREG(st->st_mode) ? st->st_size : 0;
}

// Removes a message's part files, then its page, then the message itself: a
// kill midway leaves a page with the parts still there, or a message without
// page, both of which the next call finishes. Returns the bytes removed.
int64_t RemoveMessageFiles(const std::string& boxDir, const std::string& message, const BoxTemplates& templates) {
    int64_t removed = 0;
    const std::string pagePath = JoinPath(boxDir, PageNameOf(message));
    if (templates.present) {
        if (const std::optional<std::string> page = ReadWhole(pagePath)) {
            for (const std::string& part : PageParts(boxDir, *page, templates.texts.attachmentLinkFormat)) {
                const std::string path = JoinPath(boxDir, part);
                const int64_t size = FileSize(path);
                Step("unlink part", path);
                if (::unlink(path.c_str()) == 0) removed += size;
            }
        }
    }
    for (const std::string& path : {pagePath, JoinPath(boxDir, message)}) {
        const int64_t size = FileSize(path);
        Step("unlink", path);
        if (::unlink(path.c_str()) == 0) removed += size;
    }
    return removed;
}

// Bytes a message brings into a box: itself, its page and the page's parts.
int64_t MessageBytes(const std::string& boxDir, const std::string& message, const BoxTemplates& templates) {
    int64_t bytes = FileSize(JoinPath(boxDir, message));
    const std::string pagePath = JoinPath(boxDir, PageNameOf(message));
    bytes += FileSize(pagePath);
    if (templates.present) {
        if (const std::optional<std::string> page = ReadWhole(pagePath))
            for (const std::string& part : PageParts(boxDir, *page, templates.texts.attachmentLinkFormat))
                bytes += FileSize(JoinPath(boxDir, part));
    }
    return bytes;
}

// The summary of a box without the rows of `pages` and with `entries` added.
// Returns the change of its size; nothing when the box has no summary to edit
// (then the caller builds the box).
std::optional<int64_t> EditSummary(const std::string& boxDir, const std::set<std::string>& pages,
                                   const std::vector<std::string>& entries, const BoxTemplates& templates) {
    const std::string path = JoinPath(boxDir, kSummaryFileName);
    const std::optional<std::string> old = ReadWhole(path);
    if (!old) return std::nullopt;
    std::set<std::string> links;
    for (const std::string& page : pages) {
        std::string link = FormatWithValue(templates.texts.linkFormat, UrlAttributeText(page), 1);
        std::replace(link.begin(), link.end(), '\n', ' ');
        links.insert("<a href=\"" + link + "\"");
    }
    const auto removed = [&](std::string_view line) {
        if (!line.starts_with("<!--") || links.empty()) return false;
        const size_t href = line.find("<a href=\"");
        if (href == std::string_view::npos) return false;
        const size_t close = line.find('"', href + 9);
        return close != std::string_view::npos && links.count(std::string(line.substr(href, close + 1 - href))) > 0;
    };
    std::string text;
    text.reserve(old->size());
    bool appended = false;
    for (size_t at = 0; at < old->size();) {
        const size_t lf = old->find('\n', at);
        const size_t end = lf == std::string::npos ? old->size() : lf + 1;
        const std::string_view line(old->data() + at, end - at);
        if (!appended && line.starts_with("</table>")) {
            for (const std::string& e : entries) {
                // Rows end in LF; the summary's lines in CR LF.
                text.append(e, 0, e.size() - (e.ends_with('\n') ? 1 : 0));
                text += "\r\n";
            }
            appended = true;
        }
        if (!removed(line)) text.append(line);
        at = end;
    }
    if (!appended && !entries.empty()) return std::nullopt;
    if (text == *old) return 0;
    Step("summary", path);
    ReplacingFile file;
    if (!file.Open(path)) return std::nullopt;
    file.Writer().WriteRaw(text);
    if (!file.Commit()) return std::nullopt;
    return static_cast<int64_t>(text.size()) - static_cast<int64_t>(old->size());
}

// Builds the whole box the way receive does: pages, summary and counter.
void BuildBox(const std::string& userDir, std::string_view box) {
    const std::string boxDir = JoinPath(userDir, box) + "/";
    const BoxTemplates templates = TemplatesFor(userDir, box);
    if (!templates.present) {
        WriteCounter(boxDir, CountBoxBytes(boxDir));
        return;
    }
    FailureRecord failures;
    mailbox::CMailboxGenerator generator(boxDir, boxDir, kMessagePattern, failures, templates.texts);
    generator.GeneratePages();
    generator.WriteBoxSize(boxDir + kCounterFileName);
}

// ---- the trash's record of where its messages came from ---------------------

struct Origin {
    std::string box;
    int64_t time = 0;
};
using Origins = std::map<std::string, Origin>;

Origins ReadOrigins(const std::string& userDir) {
    Origins origins;
    const std::optional<std::string> text = ReadWhole(JoinPath(JoinPath(userDir, kTrashBox), kOriginsFile));
    if (!text) return origins;
    for (const std::string_view line : Lines(*text)) {
        const std::vector<std::string_view> f = SplitTabs(line);
        if (f.size() != 3) continue;
        Origin o{std::string(f[1]), 0};
        std::from_chars(f[2].data(), f[2].data() + f[2].size(), o.time);
        origins[std::string(f[0])] = std::move(o);
    }
    return origins;
}

// Returns the change of the record's size.
int64_t WriteOrigins(const std::string& userDir, const Origins& origins) {
    const std::string trash = JoinPath(userDir, kTrashBox);
    const std::string path = JoinPath(trash, kOriginsFile);
    const int64_t before = FileSize(path);
    std::string text;
    for (const auto& [name, o] : origins) text += name + "\t" + o.box + "\t" + std::to_string(o.time) + "\n";
    if (text.empty()) {
        Step("unlink", path);
        ::unlink(path.c_str());
        return -before;
    }
    // Not flushed on its own: a line lost with the power only sends a message
    // back to the in box, and a line too many names no message of the trash.
    WriteWhole(path, text, false);
    return FileSize(path) - before;
}

// ---- the intent record --------------------------------------------------------

struct Intent {
    char kind = 'M';  // M: move from/file to/newName; P: delete from/file for good
    std::string from, file, to, newName;
};

std::string IntentPath(const std::string& userDir) { return JoinPath(userDir, kIntentFile); }

bool WriteIntent(const std::string& userDir, const std::vector<Intent>& intents) {
    std::string text;
    for (const Intent& i : intents) {
        text += i.kind;
        text += "\t" + i.from + "\t" + i.file;
        if (i.kind == 'M') text += "\t" + i.to + "\t" + i.newName;
        text += "\n";
    }
    return WriteWhole(IntentPath(userDir), text);
}

void ClearIntent(const std::string& userDir) {
    Step("unlink", IntentPath(userDir));
    ::unlink(IntentPath(userDir).c_str());
}

std::vector<Intent> ReadIntent(const std::string& userDir) {
    std::vector<Intent> intents;
    const std::optional<std::string> text = ReadWhole(IntentPath(userDir));
    if (!text) return intents;
    for (const std::string_view line : Lines(*text)) {
        const std::vector<std::string_view> f = SplitTabs(line);
        Intent i;
        if (f.size() == 5 && f[0] == "M") {
            i = {'M', std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])};
        } else if (f.size() == 3 && f[0] == "P") {
            i = {'P', std::string(f[1]), std::string(f[2]), {}, {}};
        } else {
            continue;
        }
        // The record is the system's own, yet it only ever names messages of boxes.
        if (!IsBox(userDir, i.from) || !IsMessageFileName(i.file)) continue;
        if (i.kind == 'M' && (!IsBox(userDir, i.to) || !IsMessageFileName(i.newName))) continue;
        intents.push_back(std::move(i));
    }
    return intents;
}

// ---- names in the target box -------------------------------------------------

// The date key and identifier a message is stored under, read as BoxStore reads them.
std::pair<std::string, std::string> StoredNameParts(const std::string& path) {
    std::string block;
    LineReader reader;
    if (reader.Open(path)) {
        std::string line;
        while (block.size() < kMaxHeaderBlock && reader.ReadLine(line) && !line.empty()) {
            block += line;
            block += '\n';
        }
    }
    std::string identifier(LineValueAfter(block, "message-id: "));
    if (identifier.empty()) {
        identifier = "NO_MESSAGE_ID";
    } else if (identifier.size() >= 2 && identifier.front() == '<' && identifier.back() == '>') {
        identifier = identifier.substr(1, identifier.size() - 2);
    }
    const std::string_view date = LineValueAfter(block, "date: ");
    return {date.empty() ? "NO_DATE" : MakeDateKey(date), identifier};
}

// The first stored name free in `boxDir`, nor taken by this call already.
std::string FreeStoredName(const std::string& boxDir, const std::string& messagePath,
                           std::unordered_set<std::string>& taken) {
    const auto [dateKey, identifier] = StoredNameParts(messagePath);
    for (int k = 1; k <= kMaxNameTries; ++k) {
        std::string name = StoredName(dateKey, identifier, k, ".eml");
        if (taken.count(ToLower(name))) continue;
        // A page or list file of that stem left behind would be taken for the message's.
        if (StatOf(JoinPath(boxDir, name)) || StatOf(JoinPath(boxDir, PageNameOf(name)))) continue;
        taken.insert(ToLower(name));
        return name;
    }
    return {};
}

// ---- one batch of moves ----------------------------------------------------

struct BoxState {
    std::string box;
    std::string dir;
    BoxTemplates templates;
    mailindex::BoxMark before;
};

BoxState StateOf(const std::string& userDir, std::string_view box) {
    return {std::string(box), JoinPath(userDir, box), TemplatesFor(userDir, box), mailindex::BoxMarkOf(userDir, box)};
}

// The messages of `box` that `files` name, each once; the others fail.
std::vector<std::string> ResolveFiles(const std::string& boxDir, const std::vector<std::string>& files, Outcome& out) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const std::string& file : files) {
        const std::string name = MessageNameOf(file);
        if (!IsMessageFileName(name)) {
            out.failed.emplace_back(file, "not a message name");
            continue;
        }
        const std::optional<struct stat> st = StatOf(JoinPath(boxDir, name));
        if (!st || !S_ISREG(st->st_mode)) {
            out.failed.emplace_back(file, "no such message");
            continue;
        }
        if (seen.insert(name).second) names.push_back(name);
    }
    return names;
}

void TellIndex(const std::string& userDir, const BoxState& from, const BoxState& to,
               const std::vector<std::pair<std::string, std::string>>& moved) {
    try {
        std::string error;
        const std::unique_ptr<mailindex::MailIndex> index = mailindex::MailIndex::Open(userDir, &error);
        if (!index) {
            std::fprintf(stderr, "kovax boxops: %s: index not updated: %s\n", userDir.c_str(), error.c_str());
            return;
        }
        if (!moved.empty() && !index->Moved(from.box, moved, to.box))
            std::fprintf(stderr, "kovax boxops: %s: index not updated: %s\n", userDir.c_str(),
                         index->LastError().c_str());
        // Nothing but these moves changed either box: the index, current before
        // them, is current now.
        index->Add(from.box, {}, from.before);
        index->Add(to.box, {}, to.before);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovax boxops: %s: index not updated: %s\n", userDir.c_str(), e.what());
    }
}

// Moves `names` (resolved messages of `fromBox`) into `toBox`.
void MoveResolved(const std::string& userDir, const std::string& fromBox, const std::vector<std::string>& names,
                  const std::string& toBox, Outcome& out) {
    if (names.empty()) return;
    const BoxState from = StateOf(userDir, fromBox);
    const BoxState to = StateOf(userDir, toBox);
    if (!IsDirectory(to.dir)) {
        Step("mkdir", to.dir);
        if (::mkdir(to.dir.c_str(), 0700) != 0 && errno != EEXIST) {
            for (const std::string& n : names) out.failed.emplace_back(n, "cannot make the box");
            return;
        }
    }

    std::vector<Intent> intents;
    std::unordered_set<std::string> taken;
    for (const std::string& name : names) {
        const std::string newName = FreeStoredName(to.dir, JoinPath(from.dir, name), taken);
        if (newName.empty()) {
            out.failed.emplace_back(name, "no free name in the target box");
            continue;
        }
        intents.push_back({'M', fromBox, name, toBox, newName});
    }
    if (intents.empty()) return;
    if (!WriteIntent(userDir, intents)) {
        for (const Intent& i : intents) out.failed.emplace_back(i.file, "cannot record the move");
        return;
    }

    int64_t toDelta = 0;
    if (toBox == kTrashBox) {
        Origins origins = ReadOrigins(userDir);
        const int64_t now = std::time(nullptr);
        for (const Intent& i : intents) origins[i.newName] = {fromBox, now};
        toDelta += WriteOrigins(userDir, origins);
    }

    std::vector<const Intent*> linked;
    for (const Intent& i : intents) {
        const std::string target = JoinPath(to.dir, i.newName);
        Step("link", target);
        if (::link(JoinPath(from.dir, i.file).c_str(), target.c_str()) != 0) {
            out.failed.emplace_back(i.file, std::string("cannot link: ") + std::strerror(errno));
            continue;
        }
        linked.push_back(&i);
    }

    std::vector<std::string> entries;
    if (to.templates.present && !linked.empty()) {
        std::vector<std::string> newNames;
        for (const Intent* i : linked) newNames.push_back(i->newName);
        FailureRecord failures;
        mailbox::CMailboxGenerator generator(to.dir + "/", to.dir + "/", kMessagePattern, failures, to.templates.texts);
        Step("pages", to.dir);
        entries = generator.WritePagesOf(newNames);
    }

    int64_t fromDelta = 0;
    std::set<std::string> gonePages;
    std::vector<std::pair<std::string, std::string>> moved;
    for (const Intent* i : linked) {
        toDelta += MessageBytes(to.dir, i->newName, to.templates);
        fromDelta -= RemoveMessageFiles(from.dir, i->file, from.templates);
        gonePages.insert(PageNameOf(i->file));
        moved.emplace_back(i->file, i->newName);
        out.moved.push_back(i->newName);
    }

    if (fromBox == kTrashBox) {
        Origins origins = ReadOrigins(userDir);
        for (const Intent* i : linked) origins.erase(i->file);
        fromDelta += WriteOrigins(userDir, origins);
    }
    bool rebuildTarget = !to.templates.present;
    if (from.templates.present) {
        if (const std::optional<int64_t> d = EditSummary(from.dir, gonePages, {}, from.templates)) fromDelta += *d;
    }
    if (to.templates.present) {
        if (const std::optional<int64_t> d = EditSummary(to.dir, {}, entries, to.templates)) {
            toDelta += *d;
        } else {
            rebuildTarget = true;
        }
    }
    AdjustCounter(from.dir, fromDelta);
    if (rebuildTarget) {
        BuildBox(userDir, toBox);
    } else {
        AdjustCounter(to.dir, toDelta);
    }
    RecomputeUserTotal(userDir);
    TellIndex(userDir, from, to, moved);
    // Last: a kill before it leaves Repair to move the index rows and their marks.
    ClearIntent(userDir);
}

// Deletes `names` (resolved messages of `box`) for good.
void PurgeResolved(const std::string& userDir, const std::string& box, const std::vector<std::string>& names,
                   Outcome& out) {
    if (names.empty()) return;
    const BoxState state = StateOf(userDir, box);
    std::vector<Intent> intents;
    for (const std::string& name : names) intents.push_back({'P', box, name, {}, {}});
    if (!WriteIntent(userDir, intents)) {
        for (const std::string& n : names) out.failed.emplace_back(n, "cannot record the deletion");
        return;
    }
    int64_t delta = 0;
    std::set<std::string> gonePages;
    for (const std::string& name : names) {
        delta -= RemoveMessageFiles(state.dir, name, state.templates);
        gonePages.insert(PageNameOf(name));
        out.moved.push_back(name);
    }
    if (box == kTrashBox) {
        Origins origins = ReadOrigins(userDir);
        for (const std::string& name : names) origins.erase(name);
        delta += WriteOrigins(userDir, origins);
    }
    if (state.templates.present) {
        if (const std::optional<int64_t> d = EditSummary(state.dir, gonePages, {}, state.templates)) delta += *d;
    }
    AdjustCounter(state.dir, delta);
    RecomputeUserTotal(userDir);
    try {
        if (const auto index = mailindex::MailIndex::Open(userDir)) {
            for (const std::string& name : names) index->Remove(box, name);
            index->Add(box, {}, state.before);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovax boxops: %s: index not updated: %s\n", userDir.c_str(), e.what());
    }
    ClearIntent(userDir);
}

// ---- folders -----------------------------------------------------------------

// Code points of valid UTF-8 text; nothing when it is not.
std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        int len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + len > text.size()) return std::nullopt;
        for (int k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and what lies past Unicode are no text.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

bool IsBlank(char32_t c) { return c == ' ' || c == 0x3000; }

// The name as it is kept: trimmed of blanks; nothing when it is not a name.
std::optional<std::string> CleanDisplayName(std::string_view name) {
    const std::optional<std::vector<char32_t>> cps = DecodeUtf8(name);
    if (!cps) return std::nullopt;
    for (const char32_t c : *cps)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return std::nullopt;
    // Blanks are ASCII space or U+3000 (three bytes): trim at code point edges.
    size_t begin = 0, end = name.size();
    while (true) {
        if (begin < end && name[begin] == ' ') {
            ++begin;
        } else if (end - begin >= 3 && name.substr(begin, 3) == "\u3000") {
            begin += 3;
        } else {
            break;
        }
    }
    while (true) {
        if (end > begin && name[end - 1] == ' ') {
            --end;
        } else if (end - begin >= 3 && name.substr(end - 3, 3) == "\u3000") {
            end -= 3;
        } else {
            break;
        }
    }
    if (begin == end || end - begin > kMaxDisplayNameBytes) return std::nullopt;
    return std::string(name.substr(begin, end - begin));
}

// The name as names are compared: full-width ASCII made ASCII, ASCII lower case,
// blanks dropped, so "ＩＮ", "In" and "i n" are one name.
std::string FoldedName(std::string_view name) {
    std::string out;
    const std::optional<std::vector<char32_t>> cps = DecodeUtf8(name);
    if (!cps) return std::string(name);
    for (char32_t c : *cps) {
        if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;
        if (IsBlank(c)) continue;
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        AppendUtf8(out, c);
    }
    return out;
}

// Whether a folder may not be called `name`: the names and directory names of
// the built-in boxes and the address book, and the folder directory shape.
bool IsReservedDisplayName(std::string_view name) {
    const std::string folded = FoldedName(name);
    for (const Builtin& b : kBuiltins)
        if (folded == b.dir || folded == FoldedName(b.display)) return true;
    return folded == kAddressBook || FolderNumber(folded).has_value();
}

std::vector<int> FolderNumbers(const std::string& userDir) {
    std::vector<int> numbers;
    std::vector<DirEntry> entries;
    ListDirectory(userDir, "f*", entries, false, false);
    for (const DirEntry& e : entries)
        if (e.isDirectory)
            if (const std::optional<int> n = FolderNumber(e.name)) numbers.push_back(*n);
    return numbers;
}

// Folders whose display name is `name` (as compared), but `except`.
bool NameTaken(const std::string& userDir, std::string_view name, std::string_view except) {
    const std::string folded = FoldedName(name);
    for (const Folder& f : ListFolders(userDir))
        if (!f.builtin && f.dirName != except && FoldedName(f.displayName) == folded) return true;
    return false;
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool HasMessages(const std::string& boxDir) {
    std::vector<DirEntry> entries;
    ListDirectory(boxDir, kMessagePattern, entries, true, false);
    return std::any_of(entries.begin(), entries.end(),
                       [](const DirEntry& e) { return !e.isDirectory && e.name.front() != '.'; });
}

std::vector<std::string> MessagesOf(const std::string& boxDir) {
    std::vector<DirEntry> entries;
    ListDirectory(boxDir, kMessagePattern, entries, true, false);
    std::vector<std::string> names;
    for (DirEntry& e : entries)
        if (!e.isDirectory && IsMessageFileName(e.name)) names.push_back(std::move(e.name));
    std::sort(names.begin(), names.end());
    return names;
}

// ---- repair ------------------------------------------------------------------

// Under the user's lock no writer of the system is at work in the box: the
// temporary files of pages, parts and records that a killed call was writing
// are left over now, not in a minute. Aged, the box build's cleanup takes them
// with the names they were linked under.
void AgeTemporaries(const std::string& boxDir) {
    std::vector<DirEntry> entries;
    ListDirectory(boxDir, ".*", entries, false, false);
    for (const DirEntry& e : entries) {
        if (e.isDirectory || !IsTemporaryName(e.name) || e.name[e.name.size() - 7] != '.') continue;
        const struct timespec old[2] = {{0, 0}, {0, 0}};
        ::utimensat(AT_FDCWD, JoinPath(boxDir, e.name).c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
}

// What a killed call left in the user directory: folders half made or half
// removed, an intent record never named.
void RemoveLeftovers(const std::string& userDir) {
    std::vector<DirEntry> entries;
    ListDirectory(userDir, ".*", entries, false, false);
    const std::string intentTemp = std::string(".") + kIntentFile + ".";
    for (const DirEntry& e : entries) {
        if (e.isDirectory && (e.name.starts_with(kNewFolderPrefix) || e.name.starts_with(kRemovedFolderPrefix)))
            RemoveTree(JoinPath(userDir, e.name));
        if (!e.isDirectory && e.name.starts_with(intentTemp) && IsTemporaryName(e.name))
            ::unlink(JoinPath(userDir, e.name).c_str());
    }
}

}  // namespace

void SetStepHook(StepHook hook) { gStepHook.store(hook); }

std::vector<Folder> ListFolders(const std::string& userDir) {
    std::vector<Folder> folders;
    for (const Builtin& b : kBuiltins) folders.push_back({b.dir, b.display, true});
    std::vector<Folder> own;
    for (const int n : FolderNumbers(userDir)) {
        const std::string dir = "f" + std::to_string(n);
        own.push_back({dir, FolderDisplayName(userDir, dir), false});
    }
    std::sort(own.begin(), own.end(), [](const Folder& a, const Folder& b) {
        return std::tie(a.displayName, a.dirName) < std::tie(b.displayName, b.dirName);
    });
    folders.insert(folders.end(), own.begin(), own.end());
    return folders;
}

std::string DisplayName(std::string_view dirName) {
    for (const Builtin& b : kBuiltins)
        if (dirName == b.dir) return b.display;
    return std::string(dirName);
}

std::string FolderDisplayName(const std::string& userDir, std::string_view dirName) {
    if (IsBuiltinDir(dirName) || !FolderNumber(dirName)) return DisplayName(dirName);
    std::optional<std::string> text = ReadWhole(JoinPath(JoinPath(userDir, dirName), kFolderNameFile));
    if (!text) return std::string(dirName);
    // Only what CreateFolder would have kept is shown.
    const std::optional<std::string> clean = CleanDisplayName(*text);
    return clean ? *clean : std::string(dirName);
}

bool IsBox(const std::string& userDir, std::string_view dirName) {
    const std::string box = BoxName(dirName);
    if (IsBuiltinDir(box)) return true;
    return FolderNumber(box).has_value() && IsDirectory(JoinPath(userDir, box));
}

FolderError CreateFolder(const std::string& userDir, std::string_view displayNameUtf8, std::string* dirName) {
    Repair(userDir);
    const std::optional<std::string> name = CleanDisplayName(displayNameUtf8);
    if (!name) return FolderError::kBadName;
    if (IsReservedDisplayName(*name)) return FolderError::kReserved;
    if (NameTaken(userDir, *name, {})) return FolderError::kExists;
    std::vector<int> numbers = FolderNumbers(userDir);
    if (numbers.size() >= static_cast<size_t>(kMaxFolders)) return FolderError::kFailed;
    // Past every number in use or remembered by the trash, so a message restored
    // later never lands in a new folder that took the number of a removed one.
    int next = 1;
    for (const int n : numbers) next = std::max(next, n + 1);
    for (const auto& [file, origin] : ReadOrigins(userDir))
        if (const std::optional<int> n = FolderNumber(origin.box)) next = std::max(next, *n + 1);

    // Made complete under a hidden name, then renamed into place in one step.
    std::string temp = JoinPath(userDir, std::string(kNewFolderPrefix) + "XXXXXX");
    Step("mkdir", temp);
    if (::mkdtemp(temp.data()) == nullptr) return FolderError::kFailed;
    ::chmod(temp.c_str(), 0700);
    const std::string nameFile = JoinPath(temp, kFolderNameFile);
    if (!WriteWhole(nameFile, *name) || !WriteCounter(temp, static_cast<uint32_t>(FileSize(nameFile)))) {
        RemoveTree(temp);
        return FolderError::kFailed;
    }
    for (;; ++next) {
        if (next > 99999999) {
            RemoveTree(temp);
            return FolderError::kFailed;
        }
        const std::string dir = "f" + std::to_string(next);
        Step("rename", JoinPath(userDir, dir));
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, JoinPath(userDir, dir).c_str(), RENAME_NOREPLACE) == 0) {
            if (dirName) *dirName = dir;
            break;
        }
        if (errno != EEXIST) {
            RemoveTree(temp);
            return FolderError::kFailed;
        }
    }
    SyncDirectory(userDir);
    RecomputeUserTotal(userDir);
    return FolderError::kNone;
}

FolderError RenameFolder(const std::string& userDir, std::string_view dirNameAsGiven,
                         std::string_view newDisplayNameUtf8) {
    Repair(userDir);
    const std::string dirName = BoxName(dirNameAsGiven);
    if (IsBuiltinDir(dirName) || dirName == kAddressBook) return FolderError::kReserved;
    if (!IsBox(userDir, dirName)) return FolderError::kMissing;
    const std::optional<std::string> name = CleanDisplayName(newDisplayNameUtf8);
    if (!name) return FolderError::kBadName;
    if (IsReservedDisplayName(*name)) return FolderError::kReserved;
    if (NameTaken(userDir, *name, dirName)) return FolderError::kExists;
    const std::string dir = JoinPath(userDir, dirName);
    const std::string nameFile = JoinPath(dir, kFolderNameFile);
    const int64_t before = FileSize(nameFile);
    if (!WriteWhole(nameFile, *name)) return FolderError::kFailed;
    AdjustCounter(dir, FileSize(nameFile) - before);
    RecomputeUserTotal(userDir);
    return FolderError::kNone;
}

FolderError RemoveFolder(const std::string& userDir, std::string_view dirNameAsGiven, bool moveMessagesToTrash) {
    Repair(userDir);
    const std::string dirName = BoxName(dirNameAsGiven);
    if (IsBuiltinDir(dirName) || dirName == kAddressBook) return FolderError::kReserved;
    if (!IsBox(userDir, dirName)) return FolderError::kMissing;
    const std::string& box = dirName;
    const std::string dir = JoinPath(userDir, box);
    if (HasMessages(dir)) {
        if (!moveMessagesToTrash) return FolderError::kNotEmpty;
        const Outcome out = Delete(userDir, box, MessagesOf(dir));
        if (!out.failed.empty() || HasMessages(dir)) return FolderError::kFailed;
    }
    // Gone in one step; what it still holds (pages, summary, records) goes after.
    std::string hidden = JoinPath(userDir, std::string(kRemovedFolderPrefix) + "XXXXXX");
    const int fd = OpenUniqueFile(userDir, kRemovedFolderPrefix, hidden);
    if (fd < 0) return FolderError::kFailed;
    ::close(fd);
    ::unlink(hidden.c_str());
    Step("rename", hidden);
    if (::rename(dir.c_str(), hidden.c_str()) != 0) return FolderError::kFailed;
    SyncDirectory(userDir);
    RemoveTree(hidden);
    RecomputeUserTotal(userDir);
    mailindex::NoteStored(userDir, box);
    return FolderError::kNone;
}

Outcome Move(const std::string& userDir, std::string_view fromBox, const std::vector<std::string>& files,
             std::string_view toBox) {
    Outcome out;
    Repair(userDir);
    const std::string from = BoxName(fromBox), to = BoxName(toBox);
    if (!IsBox(userDir, from) || !IsBox(userDir, to) || from == to) {
        const char* why = from == to ? "same box" : "no such box";
        for (const std::string& f : files) out.failed.emplace_back(f, why);
        return out;
    }
    const std::vector<std::string> names = ResolveFiles(JoinPath(userDir, from), files, out);
    MoveResolved(userDir, from, names, to, out);
    return out;
}

Outcome Delete(const std::string& userDir, std::string_view fromBox, const std::vector<std::string>& files) {
    if (BoxName(fromBox) == kTrashBox) return Purge(userDir, files);
    return Move(userDir, fromBox, files, kTrashBox);
}

Outcome Restore(const std::string& userDir, const std::vector<std::string>& files) {
    Outcome out;
    Repair(userDir);
    const std::vector<std::string> names = ResolveFiles(JoinPath(userDir, kTrashBox), files, out);
    const Origins origins = ReadOrigins(userDir);
    // Grouped by the box each goes back to, in the order first named.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const std::string& name : names) {
        const auto o = origins.find(name);
        std::string box = o == origins.end() ? kInBox : o->second.box;
        if (box == kTrashBox || !IsBox(userDir, box)) box = kInBox;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == box; });
        if (g == groups.end()) g = groups.insert(groups.end(), {box, {}});
        g->second.push_back(name);
    }
    for (const auto& [box, group] : groups) MoveResolved(userDir, kTrashBox, group, box, out);
    return out;
}

Outcome RemoveForGood(const std::string& userDir, std::string_view box, const std::vector<std::string>& files) {
    Outcome out;
    Repair(userDir);
    const std::string name = BoxName(box);
    if (!IsBox(userDir, name)) {
        for (const std::string& f : files) out.failed.emplace_back(f, "no such box");
        return out;
    }
    const std::vector<std::string> names = ResolveFiles(JoinPath(userDir, name), files, out);
    PurgeResolved(userDir, name, names, out);
    return out;
}

Outcome Purge(const std::string& userDir, const std::vector<std::string>& files) {
    return RemoveForGood(userDir, kTrashBox, files);
}

Outcome EmptyTrash(const std::string& userDir, std::optional<int> olderThanDays) {
    Outcome out;
    Repair(userDir);
    const std::string trash = JoinPath(userDir, kTrashBox);
    std::vector<std::string> names = MessagesOf(trash);
    if (olderThanDays) {
        const Origins origins = ReadOrigins(userDir);
        const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - int64_t{*olderThanDays} * 86400;
        std::erase_if(names, [&](const std::string& name) {
            const auto o = origins.find(name);
            // Without a record, the link into the trash set the file's change time.
            int64_t deleted = o != origins.end() ? o->second.time : 0;
            if (o == origins.end())
                if (const std::optional<struct stat> st = StatOf(JoinPath(trash, name))) deleted = st->st_ctim.tv_sec;
            return deleted > cutoff;
        });
    }
    PurgeResolved(userDir, kTrashBox, names, out);
    return out;
}

void Repair(const std::string& userDir) {
    RemoveLeftovers(userDir);
    const std::vector<Intent> intents = ReadIntent(userDir);
    if (intents.empty()) {
        ::unlink(IntentPath(userDir).c_str());
        return;
    }
    std::set<std::string> boxes;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> moved;
    for (const Intent& i : intents) {
        const std::string fromDir = JoinPath(userDir, i.from);
        const BoxTemplates fromTemplates = TemplatesFor(userDir, i.from);
        boxes.insert(i.from);
        const std::optional<struct stat> src = StatOf(JoinPath(fromDir, i.file));
        if (i.kind == 'P') {
            if (src) RemoveMessageFiles(fromDir, i.file, fromTemplates);
            continue;
        }
        boxes.insert(i.to);
        const std::optional<struct stat> dst = StatOf(JoinPath(JoinPath(userDir, i.to), i.newName));
        if (src && dst && src->st_ino == dst->st_ino && src->st_dev == dst->st_dev) {
            // Linked into the target: the move goes on, whatever its page got to.
            RemoveMessageFiles(fromDir, i.file, fromTemplates);
            moved[{i.from, i.to}].emplace_back(i.file, i.newName);
        } else if (!src && dst) {
            moved[{i.from, i.to}].emplace_back(i.file, i.newName);
        }
        // Not linked yet: the message stays where it was.
    }
    for (const std::string& box : boxes) AgeTemporaries(JoinPath(userDir, box));
    for (const std::string& box : boxes) BuildBox(userDir, box);
    if (boxes.count(kTrashBox)) {
        // The record keeps only messages the trash holds.
        Origins origins = ReadOrigins(userDir);
        const std::string trash = JoinPath(userDir, kTrashBox);
        std::erase_if(origins, [&](const auto& o) { return !StatOf(JoinPath(trash, o.first)); });
        const int64_t delta = WriteOrigins(userDir, origins);
        if (delta != 0) AdjustCounter(trash, delta);
    }
    RecomputeUserTotal(userDir);
    try {
        if (const auto index = mailindex::MailIndex::Open(userDir))
            for (const auto& [pair, list] : moved) index->Moved(pair.first, list, pair.second);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovax boxops: %s: index not updated: %s\n", userDir.c_str(), e.what());
    }
    for (const std::string& box : boxes) mailindex::NoteStored(userDir, box);
    ClearIntent(userDir);
}

int ReadTrashDays(const std::string& userDir) {
    const std::optional<std::string> text = ReadWhole(JoinPath(userDir, "list.ini"));
    if (!text) return 0;
    bool inSection = false;
    for (std::string_view line : Lines(*text)) {
        line = Trim(line);
        if (line.starts_with("[")) {
            inSection = EqualsIgnoreCase(line, "[TRASH]");
            continue;
        }
        const size_t eq = line.find('=');
        if (!inSection || eq == std::string_view::npos || !EqualsIgnoreCase(Trim(line.substr(0, eq)), "EMPTYDAYS"))
            continue;
        const std::string_view value = Trim(line.substr(eq + 1));
        int days = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
        if (ec != std::errc() || end != value.data() + value.size() || days < 1 || days > kMaxTrashDays) return 0;
        return days;
    }
    return 0;
}

void AutoEmptyTrash(const std::string& userDir) {
    try {
        const int days = ReadTrashDays(userDir);
        if (days > 0 && IsDirectory(JoinPath(userDir, kTrashBox))) EmptyTrash(userDir, days);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovax boxops: %s: trash not emptied: %s\n", userDir.c_str(), e.what());
    }
}

}  // namespace kovax::boxops
