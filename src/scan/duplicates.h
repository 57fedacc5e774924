#pragma once
// Finding files with equal content. A cheap sampled fingerprint of every file whose size
// another file shares narrows the field; only files whose samples meet are compared byte for
// byte, and only that comparison makes two files duplicates.

#include <cstdint>
#include <functional>
#include <string>

#include "util/result.h"

namespace quillmoss {

class Store;

inline constexpr int64_t kSampleBytes = 65536;
inline constexpr int64_t kSampleEndAbove = 131072;

// Answers true when work should stop (a spent time budget, a shutdown); asked between
// files and between reads, from more than one thread.
using StopCheck = std::function<bool()>;

// SHA-256 over the decimal size and at most the first and last 64 KiB, first 16 bytes as 32
// hex digits. Files that differ only between the samples share it.
Result<std::string> sampleHash(const std::string& path, int64_t size);

// Both passes answer how many files they fingerprinted; what they leave when stopped stays a
// candidate for a later pass.
//
// Samples every candidate of Store::hashCandidateFiles; an unreadable file gets "err:" and
// its id, which never matches anything.
int64_t sampleCandidates(Store& store, const StopCheck& stop);
// Compares every file of Store::verifyCandidateFiles that has no value yet with one file of
// each set of equal files in its group, and gives it that set's value, or a new one (random,
// so that no two sets ever share one). A file stopped half-way gets none: it is no one's
// duplicate until a later pass has compared it.
int64_t verifyCandidates(Store& store, const StopCheck& stop);

}  // namespace quillmoss
