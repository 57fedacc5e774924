// One scan run: walk, synchronise, baseline, fingerprints, and the log line.

#include <chrono>

#include "agent/agent.h"
#include "platform/platform.h"
#include "scan/duplicates.h"
#include "scan/scan.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/timefmt.h"

namespace quillmoss {

namespace {
constexpr auto kHashBudget = std::chrono::seconds(120);
// 800 MiB of pictures; a purge cuts the cache to three quarters of it.
constexpr int64_t kPreviewCacheLimit = 838'860'800;
}  // namespace

void Agent::Scan() {
  for (;;) {
    {
      std::unique_lock lock(scanMu, std::try_to_lock);
      if (!lock.owns_lock()) return;  // the running scan also does what is owed
      do {
        scanOwed_ = false;
        scanOnce();
      } while (scanOwed_ && !Context.token().cancelled());
    }
    // Owed after the last look, by a caller that found the lock still held.
    if (!scanOwed_ || Context.token().cancelled()) return;
  }
}

void Agent::scanOnce() {
  // Nobody waits for a scan: requests, and everything else the user runs, go first.
  runInBackground();
  progress_.Running = true;
  progress_.Files = 0;
  // Declared after the lock, so the flag is cleared before the lock is released.
  struct ClearRunning {
    std::atomic<bool>& flag;
    ~ClearRunning() { flag = false; }
  } clear{progress_.Running};

  const auto start = now_();
  const int64_t startUnix = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  const Config snap = cfg_.Snapshot();
  CancelToken ctx = Context.token();

  ScanInputs in = scanInputs(snap, startUnix);
  in.known = store_->Projects();
  // Only scans write the baseline and scans are exclusive, so reading it before the walk
  // gives the same answer as after it, and lets the synchronisation start during the walk.
  const bool markNew = !store_->Meta("baseline_at").empty();
  // Changed folders wait for the scan: one synchronised during the walk could be undone by
  // the scan's finish, which takes what the walk did not see for gone.
  std::unique_lock syncing(syncMu_);

  auto run = store_->beginSync(startUnix, markNew);
  if (!run) return logf("scan: sync: {}", run.error().message);
  Scanner scanner(std::move(in), progress_, ctx);
  WalkSampler sampler([&] { return ctx.cancelled(); });
  const auto sampled = [&](const Found& f) { return run->hasSample(f); };
  WalkReport report = scanner.Scan([&](std::vector<Found>&& batch) {
    sampler.see(batch, run->added(), sampled);
    run->add(std::move(batch));
  });
  if (ctx.cancelled()) return;  // shutting down: a half walk is not worth recording
  const std::vector<WalkSample> samples = sampler.finish();

  SyncGuard guard{snap.Settings.Roots, report.unreadable, report.truncated};
  auto counts = run->finish(guard, samples);
  if (!counts) return logf("scan: sync: {}", counts.error().message);
  if (!markNew) (void)store_->SetMeta("baseline_at", std::to_string(startUnix));
  if (live_) live_->arm(snap.Settings.Roots, report, startUnix);
  syncing.unlock();

  hashDuplicates(kHashBudget);

  trimDue_ = true;
  lastScan = nowUnix();
  (void)store_->SetMeta("last_scan", std::to_string(nowUnix()));
  thumbs_->Purge(kPreviewCacheLimit);
  auto took = std::chrono::round<std::chrono::milliseconds>(now_() - start);
  logf("scan: {} found, {} new, {} gone in {}", counts->found, counts->added, counts->gone,
       compactDuration(took));
}

ScanInputs Agent::scanInputs(const Config& snap, int64_t scanTime) {
  ScanInputs in;
  in.roots = snap.Settings.Roots;
  in.binDir = joinPath(snap.Home, "Quillmoss Bin");
  in.screenCaptures = platform_.screenCaptures(snap.Home);
  in.scanTime = scanTime;
  return in;
}

void Agent::hashDuplicates(std::chrono::seconds budget, bool wait) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  CancelToken ctx = Context.token();
  const StopCheck stop = [&] {
    return ctx.cancelled() || std::chrono::steady_clock::now() >= deadline;
  };
  // A pass asked for while another runs, and not waiting for it, is owed by that one: its
  // lists may have been read before the files that called for it were stored.
  hashAgain_ = true;
  std::unique_lock hashing(hashMu_, std::defer_lock);
  if (wait) {
    hashing.lock();
  } else if (!hashing.try_lock()) {
    return;
  }
  // Each pass reads its whole list of candidates once.
  do {
    hashAgain_ = false;
    sampleCandidates(*store_, stop);
    verifyCandidates(*store_, stop, &comparePoints_);
  } while (hashAgain_ && !stop());
}

}  // namespace quillmoss
