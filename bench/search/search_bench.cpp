// Times the message index's full-text search on a generated box (bench/search/run):
//   search_bench build USERDIR BOX                  the index from nothing
//   search_bench query USERDIR QUERIES RUNS OUTDIR  each query's first page RUNS times;
//                                                   every hit's file into OUTDIR/kovax-N.txt
// Each prints lines of "key value..." that the script turns into tables.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/index/index_timing.h"
#include "mailindex/mail_index.h"
#include "mailindex/search.h"

namespace {

using namespace kovax;
using bench::Clock;
using bench::Ms;
using bench::Percentile;

int Build(const std::string& userDir, const std::string& box) {
    const std::optional<bench::BuiltIndex> built = bench::BuildFromNothing(userDir, box, "search_bench");
    if (!built) return 1;
    std::printf("build %.3f %lld %lld %ld\n", built->seconds, static_cast<long long>(built->messages),
                static_cast<long long>(built->databaseBytes), bench::PeakRssKb());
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
    auto index = bench::OpenOrDie(userDir, "search_bench");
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
