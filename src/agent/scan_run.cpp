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
  std::unique_lock lock(scanMu, std::try_to_lock);
  if (!lock.owns_lock()) return;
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

  ScanInputs in;
  in.roots = snap.Settings.Roots;
  in.binDir = joinPath(snap.Home, "Quillmoss Bin");
  in.screenCaptures = platform_.screenCaptures(snap.Home);
  in.known = store_->Projects();
  in.scanTime = startUnix;
  // Only scans write the baseline and scans are exclusive, so reading it before the walk
  // gives the same answer as after it, and lets the synchronisation start during the walk.
  const bool markNew = !store_->Meta("baseline_at").empty();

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

  SyncGuard guard{snap.Settings.Roots, std::move(report.unreadable), report.truncated};
  auto counts = run->finish(guard, samples);
  if (!counts) return logf("scan: sync: {}", counts.error().message);
  if (!markNew) (void)store_->SetMeta("baseline_at", std::to_string(startUnix));

  hashDuplicates(kHashBudget);

  trimDue_ = true;
  lastScan = nowUnix();
  (void)store_->SetMeta("last_scan", std::to_string(nowUnix()));
  thumbs_->Purge(kPreviewCacheLimit);
  auto took = std::chrono::round<std::chrono::milliseconds>(now_() - start);
  logf("scan: {} found, {} new, {} gone in {}", counts->found, counts->added, counts->gone,
       compactDuration(took));
}

void Agent::hashDuplicates(std::chrono::seconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  CancelToken ctx = Context.token();
  const StopCheck stop = [&] {
    return ctx.cancelled() || std::chrono::steady_clock::now() >= deadline;
  };
  // Candidacy depends only on sizes and on each item's own fingerprint, and only a scan
  // changes sizes (scans are exclusive), so each pass reads its whole list once.
  sampleCandidates(*store_, stop);
  verifyCandidates(*store_, stop, &comparePoints_);
}

}  // namespace quillmoss
