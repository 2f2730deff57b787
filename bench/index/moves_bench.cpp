// Times moving checked messages (bench/index/run-moves):
//   moves_bench setup USERDIR            builds USERDIR/in (pages, summary, counter) and its index
//   moves_bench run USERDIR COUNT RUNS   COUNT messages spread over the in box: to the trash, back,
//                                        into a folder, back; RUNS times
// Prints lines of "key value..." that the script turns into a table; exits 1
// when a call moved fewer than asked or a counter is off afterwards.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "boxops/box_ops.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "mailindex/mail_index.h"
#include "mailmanager/mailbox/mailbox_generator.h"
#include "platform/directory.h"
#include "platform/failure_record.h"

namespace {

using namespace kovax;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns empty text when the file cannot be opened. A read error ends the loop the same way end
// of file does.
std::string ReadFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string text;
    if (!f) return text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

// Replaces "TTTTT" with "IN", only the first one when `all` is false; "TTTTT a TTTTT" becomes "IN
// a TTTTT". The search resumes at the replacement, which cannot match again.
std::string WithWord(std::string text, bool all) {
    for (size_t at = 0; (at = text.find("TTTTT", at)) != std::string::npos;) {
        text.replace(at, 5, "IN");
        if (!all) break;
    }
    return text;
}

// The first template gets every placeholder replaced, the other two only their first. The printed
// milliseconds cover page generation, the box counter and the user total, but not NoteStored.
int Setup(const std::string& userDir) {
    const std::string box = userDir + "/in/";
    FailureRecord failures;
    mailbox::CMailboxGenerator generator(box, box, "*.eml", failures,
                                         {WithWord(ReadFile(userDir + "/temp1.htm"), true),
                                          WithWord(ReadFile(userDir + "/temp2.htm"), false),
                                          WithWord(ReadFile(userDir + "/temp3.htm"), false)});
    const auto start = Clock::now();
    const int pages = generator.GeneratePages();
    generator.WriteBoxSize(box + kCounterFileName);
    RecomputeUserTotal(userDir);
    std::printf("built %d %.0f\n", pages, Ms(Clock::now() - start));
    mailindex::NoteStored(userDir, "in");
    // The comma expression prints the failures, then yields 1.
    return failures.Text().empty() ? 0 : (std::fprintf(stderr, "%s\n", failures.Text().c_str()), 1);
}

// Names starting with '.' are left out, and sorting makes the spread picks in Run repeatable.
std::vector<std::string> Messages(const std::string& dir) {
    std::vector<DirEntry> entries;
    ListDirectory(dir, "*.eml", entries, false, false);
    std::vector<std::string> names;
    for (const DirEntry& e : entries)
        if (e.name[0] != '.') names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The counter against the files it counts.
bool CounterRight(const std::string& dir) {
    std::vector<DirEntry> entries;
    ListDirectory(dir, "*", entries);
    uint64_t total = 0;
    for (const DirEntry& e : entries)
        if (!e.isDirectory && e.name != kCounterFileName && !IsTemporaryName(e.name)) total += e.size;
    const auto counter = ReadCounter(dir);
    if (counter && *counter == total) return true;
    std::fprintf(stderr, "%s: counter %u, files %llu\n", dir.c_str(), counter.value_or(0),
                 static_cast<unsigned long long>(total));
    return false;
}

int Run(const std::string& userDir, size_t count, int runs) {
    std::string folder;
    for (const boxops::Folder& f : boxops::ListFolders(userDir))
        if (!f.builtin && f.displayName == "ベンチ") folder = f.dirName;
    if (folder.empty() && boxops::CreateFolder(userDir, "ベンチ", &folder) != boxops::FolderError::kNone) return 1;
    std::map<std::string, std::vector<double>> times;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        const std::vector<std::string> all = Messages(userDir + "/in");
        std::vector<std::string> chosen;
        // Picks spread evenly, shifted by one on odd runs. With 1,000 messages and COUNT 10, even
        // runs take 0, 100, … 900 and odd runs take 1, 101, … 901.
        for (size_t i = 0; i < count && i < all.size(); ++i) chosen.push_back(all[(i * all.size()) / count + run % 2]);
        // The lock lives for the whole iteration, so all four moves run under it, and taking it is
        // untimed.
        UserLock lock(userDir);
        // Records the time under `what` and marks the run bad on any short or failed outcome,
        // without stopping. It returns the moved names for the next step to use.
        const auto timed = [&](const char* what, auto&& call) {
            const auto start = Clock::now();
            boxops::Outcome out = call();
            times[what].push_back(Ms(Clock::now() - start));
            if (out.moved.size() != chosen.size() || !out.failed.empty()) {
                std::fprintf(stderr, "%s: %zu moved, %zu failed\n", what, out.moved.size(), out.failed.size());
                ok = false;
            }
            return out.moved;
        };
        const std::vector<std::string> inTrash = timed("delete", [&] { return boxops::Delete(userDir, "in", chosen); });
        timed("restore", [&] { return boxops::Restore(userDir, inTrash); });
        const std::vector<std::string> back = Messages(userDir + "/in");
        std::vector<std::string> again;
        // The pick is made again from a fresh listing, without the odd-run shift, since the
        // to_folder check compares against `chosen`.
        for (size_t i = 0; i < count && i < back.size(); ++i) again.push_back(back[(i * back.size()) / count]);
        chosen = again;
        const std::vector<std::string> inFolder =
            timed("to_folder", [&] { return boxops::Move(userDir, "in", chosen, folder); });
        timed("from_folder", [&] { return boxops::Move(userDir, folder, inFolder, "in"); });
    }
    for (const std::string dir : {userDir + "/in", userDir + "/trash", userDir + "/" + folder})
        if (fs::exists(dir + "/counter.dat")) ok = CounterRight(dir) && ok;
    for (const auto& [what, list] : times) {
        std::vector<double> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        // The std::map gives alphabetical order (delete, from_folder, restore, to_folder). With 4
        // runs, size/2 is index 2, the upper middle value, and back() is the slowest.
        std::printf("moves %s %zu %.0f %.0f\n", what.c_str(), count, sorted[sorted.size() / 2], sorted.back());
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "setup" && argc == 3) return Setup(argv[2]);
    // stoul and stoi throw on text that is not a number, and nothing catches the exception.
    if (mode == "run" && argc == 5) return Run(argv[2], std::stoul(argv[3]), std::stoi(argv[4]));
    std::fprintf(stderr, "usage: %s setup USERDIR | run USERDIR COUNT RUNS\n", argv[0]);
    return 2;
}
