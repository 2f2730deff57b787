// Times the message index's full-text search on a generated box (bench/search/run):
//   search_bench build USERDIR BOX                  the index from nothing
//   search_bench query USERDIR QUERIES RUNS OUTDIR  each query's first page RUNS times;
//                                                   every hit's file into OUTDIR/kovax-N.txt
// Each prints lines of "key value..." that the script turns into tables.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mailindex/mail_index.h"
#include "mailindex/search.h"

namespace {

using namespace kovax;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[at];
}

long PeakRssKb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::unique_ptr<mailindex::MailIndex> OpenOrDie(const std::string& userDir) {
    std::string error;
    auto index = mailindex::MailIndex::Open(userDir, &error);
    if (!index) {
        std::fprintf(stderr, "search_bench: %s\n", error.c_str());
        std::exit(1);
    }
    return index;
}

int Build(const std::string& userDir, const std::string& box) {
    const std::string db = userDir + "/" + mailindex::kIndexFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
    const auto start = Clock::now();
    auto index = OpenOrDie(userDir);
    if (!index->Reconcile(box, true)) {
        std::fprintf(stderr, "search_bench: %s\n", index->LastError().c_str());
        return 1;
    }
    const double seconds = Ms(Clock::now() - start) / 1000;
    mailindex::ListResult r;
    index->List(box, {}, r);
    index.reset();  // the last connection folds the log into the database
    std::printf("build %.3f %lld %lld %ld\n", seconds, static_cast<long long>(r.total),
                static_cast<long long>(FileSize(db)), PeakRssKb());
    return 0;
}

std::vector<std::string> ReadQueries(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> queries;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        queries.push_back(line);
    }
    return queries;
}

int Query(const std::string& userDir, const std::string& queryFile, int runs, const std::string& outDir) {
    auto index = OpenOrDie(userDir);
    const std::vector<std::string> queries = ReadQueries(queryFile);
    for (size_t q = 0; q < queries.size(); ++q) {
        mailindex::SearchOptions first;  // a user's first page, with the page's time limit
        mailindex::SearchResult r;
        if (!index->Search(queries[q], first, r)) {  // warm
            std::fprintf(stderr, "search_bench: %s\n", index->LastError().c_str());
            return 1;
        }
        std::vector<double> times;
        bool timedOut = false;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            index->Search(queries[q], first, r);
            times.push_back(Ms(Clock::now() - start));
            timedOut = timedOut || r.timedOut;
        }
        // Every hit, for recall and precision: big pages, no time limit to speak of.
        mailindex::SearchOptions all;
        all.pageSize = mailindex::kMaxPageSize;
        all.timeLimit = std::chrono::minutes(10);
        std::ofstream hits(outDir + "/kovax-" + std::to_string(q) + ".txt");
        int64_t total = 0;
        for (all.page = 1;; ++all.page) {
            if (!index->Search(queries[q], all, r)) return 1;
            for (const mailindex::SearchHit& hit : r.hits) hits << hit.row.file << '\n';
            total = r.total;
            if (r.page >= r.pages || r.hits.empty()) break;
        }
        std::printf("query %zu %.3f %.3f %lld %d\n", q, Percentile(times, 0.5), Percentile(times, 0.99),
                    static_cast<long long>(total), timedOut ? 1 : 0);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "build") return Build(args[1], args[2]);
    if (args.size() == 5 && args[0] == "query") {
        const int runs = std::atoi(args[3].c_str());
        if (runs < 1 || runs > 10000) return 2;
        return Query(args[1], args[2], runs, args[4]);
    }
    std::fprintf(stderr,
                 "usage: search_bench build USERDIR BOX | search_bench query USERDIR QUERIES RUNS OUTDIR\n");
    return 2;
}
