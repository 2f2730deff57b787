// Times the message index on a generated box (bench/index/build-index):
//   index_bench build USERDIR BOX          the index from nothing
//   index_bench list USERDIR BOX RUNS      pages 1 and 1,000 in every order, flat and threaded
//   index_bench add USERDIR BOX SAMPLES    one message added, against its page built
//   index_bench recheck USERDIR BOX RUNS   a listing of an unchanged box, a reconcile with nothing new
// Each prints lines of "key value..." that the script turns into tables.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/index/index_timing.h"
#include "mailindex/mail_index.h"
#include "mailindex/message_facts.h"
#include "mailmanager/tessivar.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace {

using namespace kovax;
using bench::Clock;
using bench::Ms;
using bench::Percentile;

// Prints, on one line, the build seconds, the message count the index lists, the database size
// after closing, the summed size of the box's .eml files, and the peak resident set in kilobytes.
int Build(const std::string& userDir, const std::string& box) {
    const std::optional<bench::BuiltIndex> built = bench::BuildFromNothing(userDir, box, "index_bench");
    // BuildFromNothing has already written the reason to standard error, so only the exit code is
    // left to give.
    if (!built) return 1;
    int64_t mail = 0;
    std::vector<DirEntry> entries;
    // The mail total sums the sizes ListDirectory reports for *.eml in the box directory, so the
    // database size can be set beside the bytes it indexes.
    ListDirectory(userDir + "/" + box, "*.eml", entries);
    for (const DirEntry& e : entries) mail += e.size;
    std::printf("build %.3f %lld %lld %lld %ld\n", built->seconds, static_cast<long long>(built->messages),
                static_cast<long long>(built->databaseBytes), static_cast<long long>(mail), bench::PeakRssKb());
    return 0;
}

// Covers 16 cases (flat and threaded, four orders, pages 1 and 1000), each timed `runs` times, and
// prints the median and 99th percentile in milliseconds.
int List(const std::string& userDir, const std::string& box, int runs) {
    auto index = bench::OpenOrDie(userDir, "index_bench");
    struct Order {
        const char* name;
        mailindex::SortKey sort;
    };
    const Order orders[] = {{"date", mailindex::SortKey::kDate},
                            {"from", mailindex::SortKey::kFrom},
                            {"subject", mailindex::SortKey::kSubject},
                            {"size", mailindex::SortKey::kSize}};
    mailindex::ListResult r;
    // Its result is discarded; `r` is reused by every timed call that follows.
    index->List(box, {}, r);  // reconciled and warm
    for (const bool threads : {false, true}) {
        for (const Order& order : orders) {
            for (const int page : {1, 1000}) {
                mailindex::ListOptions o;
                o.sort = order.sort;
                o.page = page;
                o.threads = threads;
                std::vector<double> times;
                for (int i = 0; i < runs; ++i) {
                    const auto start = Clock::now();
                    // A failed call or a page of other than 50 rows ends the whole benchmark with
                    // 1, so page 1000 must be full in the generated box.
                    if (!index->List(box, o, r) || r.rows.size() != 50) {
                        std::fprintf(stderr, "index_bench: page %d gave %zu rows: %s\n", page, r.rows.size(),
                                     index->LastError().c_str());
                        return 1;
                    }
                    times.push_back(Ms(Clock::now() - start));
                }
                // Percentile rounds to the nearest rank. With 100 runs, 0.5 picks sorted index 50
                // and 0.99 picks index 98.
                std::printf("list %s %d %s %.3f %.3f\n", order.name, page, threads ? "threads" : "flat",
                            Percentile(times, 0.5), Percentile(times, 0.99));
            }
        }
    }
    return 0;
}

// Samples messages evenly over the sorted names. For each one it times rendering its page, reading
// its facts, and adding a hard-linked copy to the index, then removes the copy again.
int Add(const std::string& userDir, const std::string& box, int samples) {
    const std::string boxDir = userDir + "/" + box;
    std::vector<DirEntry> entries;
    ListDirectory(boxDir, "*.eml", entries, false, false);
    std::vector<std::string> names;
    for (const DirEntry& e : entries)
        if (e.name.rfind("zzadd_", 0) != 0) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    auto index = bench::OpenOrDie(userDir, "index_bench");
    mailindex::ListResult r;
    index->List(box, {}, r);
    testing::ScopedTempDir pages;
    std::vector<double> add, page, ratio, read;
    // With 10,000 names and 100 samples, step is 100 and i takes 0, 100, … 9,900. With fewer names
    // than samples, step is 1 and fewer samples result.
    const size_t step = std::max<size_t>(1, names.size() / static_cast<size_t>(samples));
    for (size_t i = 0; i < names.size() && add.size() < static_cast<size_t>(samples); i += step) {
        const std::string source = boxDir + "/" + names[i];
        const std::string added = "zzadd_" + std::to_string(i) + ".eml";
        const std::string addedPath = boxDir + "/" + added;
        // Both read a file the cache holds, as right after it was stored.
        { const std::string bytes = testing::ReadWholeFile(source); }

        const std::string pagePath = pages.File(std::to_string(i) + ".htm");
        auto start = Clock::now();
        MailMessage_MailToHtml(source.c_str(), pagePath.c_str(), (pages.Path() + "/").c_str(), "<h2>%s</h2>");
        const double pageMs = Ms(Clock::now() - start);

        // Of the add, what reading the message's facts from its file takes.
        start = Clock::now();
        {
            // Opening the directory falls inside the timed span; the facts themselves are
            // discarded.
            OpenDirectory dir(boxDir);
            mailindex::ReadMessageFacts(dir.Fd(), boxDir, box, names[i]);
        }
        read.push_back(Ms(Clock::now() - start));

        // The link shares the file's bytes without copying them. A failure exits with 1 and no
        // message.
        if (link(source.c_str(), addedPath.c_str()) != 0) return 1;
        // The mark is taken after the link and before the clock starts, so it is not part of the
        // add time.
        const mailindex::BoxMark before = mailindex::BoxMarkOf(userDir, box);
        start = Clock::now();
        const bool ok = index->Add(box, {added}, before);
        const double addMs = Ms(Clock::now() - start);
        // The file and its index entry are removed before `ok` is checked. The box and index are
        // back to their prior state even when the add failed, and the removal is untimed.
        unlink(addedPath.c_str());
        index->Remove(box, added);
        if (!ok) {
            std::fprintf(stderr, "index_bench: %s\n", index->LastError().c_str());
            return 1;
        }
        add.push_back(addMs);
        page.push_back(pageMs);
        // The ratio is kept per sample, so its percentiles are of per-message ratios, not ratios
        // of the add and page percentiles.
        ratio.push_back(addMs / pageMs);
    }
    std::printf("add %zu %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", add.size(), Percentile(add, 0.5),
                Percentile(add, 0.9), Percentile(page, 0.5), Percentile(page, 0.9), Percentile(ratio, 0.5),
                Percentile(ratio, 0.9), Percentile(read, 0.5));
    return 0;
}

// After the warm-up listing nothing changes, so every run times a reconcile that finds nothing
// new, then a default listing.
int Recheck(const std::string& userDir, const std::string& box, int runs) {
    auto index = bench::OpenOrDie(userDir, "index_bench");
    mailindex::ListResult r;
    index->List(box, {}, r);
    std::vector<double> reconcile, list;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        index->Reconcile(box, true);
        reconcile.push_back(Ms(Clock::now() - start));
        start = Clock::now();
        index->List(box, {}, r);
        list.push_back(Ms(Clock::now() - start));
    }
    std::printf("recheck %.3f %.3f %.3f %.3f\n", Percentile(reconcile, 0.5), Percentile(reconcile, 0.99),
                Percentile(list, 0.5), Percentile(list, 0.99));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc == 4 && command == "build") return Build(argv[2], argv[3]);
    // atoi gives 0 for text that is not a number, which clamps to 1; 50000 clamps to 10,000 here
    // and to 1,000 for recheck.
    if (argc == 5 && command == "list") return List(argv[2], argv[3], std::clamp(std::atoi(argv[4]), 1, 10000));
    if (argc == 5 && command == "add") return Add(argv[2], argv[3], std::clamp(std::atoi(argv[4]), 1, 10000));
    if (argc == 5 && command == "recheck") return Recheck(argv[2], argv[3], std::clamp(std::atoi(argv[4]), 1, 1000));
    std::fprintf(stderr, "usage: index_bench build|list|add|recheck USERDIR BOX [COUNT]\n");
    return 2;
}
