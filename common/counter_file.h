#pragma once
// Counter files "counter.dat": 4 bytes, an unsigned little-endian byte count. Every
// box directory and the address book directory hold one for their content; the
// user directory holds the user's total, recomputed from them.
//
// Writers of one user's counters hold that user's UserLock (common/user_lock.h)
// around the whole update, so two updates never interleave.
#include <cstdint>
#include <optional>
#include <string>

namespace kovax {

inline constexpr const char* kCounterFileName = "counter.dat";

// The count in `dir`/counter.dat; nothing when the file is missing or shorter than
// 4 bytes.
std::optional<uint32_t> ReadCounter(const std::string& dir);

// Replaces `dir`/counter.dat with `count` in one step (readers never see a
// partial file). False (errno set) when it could not be written.
bool WriteCounter(const std::string& dir, uint32_t count);
// The same for the counter file at `path`.
bool WriteCounterFile(const std::string& path, uint32_t count);

// Adds, for every entry of `userDir` whose name holds no dot, its counter plus 4
// (the counter file's own size), and writes the sum as the user's total. Entries
// without a readable counter add nothing. The total stops at the largest count
// rather than wrapping. Returns the total; a failed write is not reported, as
// the next recomputation rewrites it from the same counters.
uint32_t RecomputeUserTotal(const std::string& userDir);

}  // namespace kovax
