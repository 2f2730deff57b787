#pragma once
// Timing helpers of the message index benchmarks (index_bench, search_bench).
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailindex/mail_index.h"

namespace kovax::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[at];
}

inline long PeakRssKb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// `program` names the benchmark in the message it dies with.
inline std::unique_ptr<mailindex::MailIndex> OpenOrDie(const std::string& userDir, const char* program) {
    std::string error;
    auto index = mailindex::MailIndex::Open(userDir, &error);
    if (!index) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        std::exit(1);
    }
    return index;
}

struct BuiltIndex {
    double seconds = 0;
    int64_t messages = 0;
    int64_t databaseBytes = 0;
};

// The index of `box` built from nothing and closed; nothing (the reason on
// standard error) when the build failed.
inline std::optional<BuiltIndex> BuildFromNothing(const std::string& userDir, const std::string& box,
                                                  const char* program) {
    const std::string db = userDir + "/" + mailindex::kIndexFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    const auto start = Clock::now();
    auto index = OpenOrDie(userDir, program);
    if (!index->Reconcile(box, true)) {
        std::fprintf(stderr, "%s: %s\n", program, index->LastError().c_str());
        return std::nullopt;
    }
    BuiltIndex built;
    built.seconds = Ms(Clock::now() - start) / 1000;
    mailindex::ListResult r;
    index->List(box, {}, r);
    built.messages = r.total;
    index.reset();  // the last connection folds the log into the database
    built.databaseBytes = FileSize(db);
    return built;
}

}  // namespace kovax::bench
