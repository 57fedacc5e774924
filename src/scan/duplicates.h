#pragma once
// Finding files with equal content. A cheap sampled fingerprint of every file whose size
// another file shares narrows the field; only files whose samples meet are compared byte for
// byte, and only that comparison makes two files duplicates.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "util/result.h"

namespace quillmoss {

inline constexpr int64_t kSampleBytes = 65536;
inline constexpr int64_t kSampleEndAbove = 131072;

// Answers true when work should stop (a spent time budget, a shutdown); asked between
// files and between reads, from more than one thread.
using StopCheck = std::function<bool()>;

// SHA-256 over the decimal size and at most the first and last 64 KiB, first 16 bytes as 32
// hex digits. Files that differ only between the samples share it.
Result<std::string> sampleHash(const std::string& path, int64_t size);

// Files smaller than this are never fingerprinted, as Store::hashCandidateFiles decides.
inline constexpr int64_t kFingerprintMinSize = 4096;

// Samples taken during the walk, of the files whose size another finding already shares:
// those are candidates once the findings are stored, so their reading need not wait for the
// inserts. A helper thread reads them while the walk goes on. Only what the store would make
// a candidate is read, and a sample is kept only for the file as the walk found it (same
// size and modification time after the read), so that it equals what the later pass would
// have taken. Thread safety: one caller (the walk's sink) at a time.
class WalkSampler {
 public:
  // `stop` ends the sampling early; what is left is sampled by the later pass.
  explicit WalkSampler(StopCheck stop);
  ~WalkSampler();
  WalkSampler(const WalkSampler&) = delete;
  WalkSampler& operator=(const WalkSampler&) = delete;

  // One batch of findings, the first of which is finding number `first` of the run;
  // `sampled` answers whether a finding's stored row already holds a current sample.
  void see(const std::vector<Found>& batch, size_t first,
           const std::function<bool(const Found&)>& sampled);
  // Takes the samples still waiting, on this thread and the helper, and hands over all.
  std::vector<WalkSample> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
