#pragma once
// Finding files with equal content. A cheap sampled fingerprint of every file whose size
// another file shares narrows the field; only files whose samples meet are read whole, and
// only the whole-content fingerprint makes two files duplicates.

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

// SHA-256 over the decimal size and every byte, in the same form; for a file of at most
// 64 KiB it equals sampleHash. Errors: Errc::not_found when the file is gone,
// Errc::cancelled when `stop` answered true, Errc::generic when it cannot be read or does
// not hold `size` bytes.
Result<std::string> contentHash(const std::string& path, int64_t size, const StopCheck& stop);

// Both passes answer how many files they fingerprinted; what they leave when stopped stays a
// candidate for a later pass.
//
// Samples every candidate of Store::hashCandidateFiles; an unreadable file gets "err:" and
// its id, which never matches anything.
int64_t sampleCandidates(Store& store, const StopCheck& stop);
// Whole-content fingerprints for every file of Store::verifyCandidateFiles. A file stopped
// half-way keeps none: it is no one's duplicate until a later pass has read it whole.
int64_t verifyCandidates(Store& store, const StopCheck& stop);

}  // namespace quillmoss
