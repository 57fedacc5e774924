#pragma once
// Finding files with equal content. A cheap sampled fingerprint of every file whose size
// another file shares narrows the field; only files whose samples meet are compared byte for
// byte, and only that comparison makes two files duplicates.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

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
// Who a file is on disk: any write, rename over it or change of times shows here.
struct FileIdent {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileIdent&) const = default;
};

// Where comparisons that a stop cut short had got to, by the ids of the file and of the
// set member it was compared with. The next pass goes on from there while neither file has
// changed, so that copies too large to compare within one scan's budget are compared over
// several scans instead of from the start each time.
struct ComparePoint {
  FileIdent file, ref;
  int64_t offset = 0;  // bytes found equal
};
using ComparePoints = std::map<std::pair<int64_t, int64_t>, ComparePoint>;

// Compares every file of Store::verifyCandidateFiles that has no value yet with one file of
// each set of equal files in its group, and gives it that set's value, or a new one (random,
// so that no two sets ever share one). A file stopped half-way gets none: it is no one's
// duplicate until a later pass has compared it. `resume` (optional) is read for where to go
// on and replaced by where this pass stopped.
int64_t verifyCandidates(Store& store, const StopCheck& stop, ComparePoints* resume = nullptr);

}  // namespace quillmoss
