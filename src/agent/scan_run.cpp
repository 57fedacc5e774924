// One scan run: walk, synchronise, baseline, fingerprints, and the log line.

#include "agent/scan_run.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "scan/scan.h"
#include "platform/platform.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes (fewer at the end of the file) into the digest.
Result<> feed(int fd, EVP_MD_CTX* md, int64_t n, const std::string& path) {
  char buf[kSampleBytes];
  while (n > 0) {
    ssize_t r = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText("read", path, errno));
    }
    if (r == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(r));
    n -= r;
  }
  return {};
}

}  // namespace

Result<std::string> sampleHash(const std::string& path, int64_t size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return Error(errnoText("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: init failed");
  std::string sz = std::to_string(size);
  EVP_DigestUpdate(md.get(), sz.data(), sz.size());
  if (auto r = feed(f.fd, md.get(), kSampleBytes, path); !r) return r.error();
  if (size > kSampleEndAbove) {
    if (::lseek(f.fd, -kSampleBytes, SEEK_END) < 0) return Error(errnoText("seek", path, errno));
    if (auto r = feed(f.fd, md.get(), INT64_MAX, path); !r) return r.error();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return hexLower(std::string_view(reinterpret_cast<char*>(digest), 16));
}

}  // namespace quillmoss

namespace quillmoss {

namespace {
constexpr int64_t kHashBatch = 200;
constexpr auto kHashBudget = std::chrono::seconds(120);
constexpr auto kHashCommitEvery = std::chrono::seconds(1);
// 800 MiB of pictures; a purge cuts the cache to three quarters of it.
constexpr int64_t kPreviewCacheLimit = 838'860'800;
}  // namespace

void Agent::Scan() {
  std::unique_lock lock(scanMu, std::try_to_lock);
  if (!lock.owns_lock()) return;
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
  WalkReport report = scanner.Scan([&](std::vector<Found>&& batch) { run->add(std::move(batch)); });
  if (ctx.cancelled()) return;  // shutting down: a half walk is not worth recording

  SyncGuard guard{snap.Settings.Roots, std::move(report.unreadable), report.truncated};
  auto counts = run->finish(guard);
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
  const auto deadline = std::chrono::system_clock::now() + budget;
  CancelToken ctx = Context.token();
  // Candidacy depends only on sizes and on each item's own fingerprint, and only a scan
  // changes sizes (scans are exclusive), so one read of the whole candidate list gives the
  // same batches as asking again before each one, without repeating the size grouping over
  // the whole table for every 200 files.
  auto all = store_->hashCandidateFiles();
  if (!all) return;
  // Fingerprints land in an index ordered by the fingerprint itself, so every commit rewrites
  // pages all over it; committing about once a second instead of once per batch writes the
  // same rows for a fraction of the cost, and a stop still keeps what was stored before it.
  std::vector<quillmoss::Store::HashUpdate> pending;
  auto lastCommit = std::chrono::steady_clock::now();
  auto commit = [&] {
    if (!pending.empty()) (void)store_->setHashes(pending);
    pending.clear();
    lastCommit = std::chrono::steady_clock::now();
  };
  for (size_t at = 0; at < all->size(); at += kHashBatch) {
    if (std::chrono::system_clock::now() >= deadline || ctx.cancelled()) break;
    size_t end = std::min(all->size(), at + static_cast<size_t>(kHashBatch));
    size_t base = pending.size();
    pending.resize(base + (end - at));
    // Reading and digesting dominate; two threads use both cores.
    auto work = [&](size_t from, size_t step) {
      for (size_t i = from; i < end; i += step) {
        const auto& c = (*all)[i];
        auto h = sampleHash(c.path, c.size);
        // A file that cannot be read gets a fingerprint of its own, so it is never anyone's
        // duplicate and is not read again until it changes.
        pending[base + i - at] = {c.id, h ? *h : "err:" + std::to_string(c.id), c.mtime};
      }
    };
    std::thread helper(work, at + 1, 2);
    work(at, 2);
    helper.join();
    if (std::chrono::steady_clock::now() - lastCommit >= kHashCommitEvery) commit();
  }
  commit();
}

}  // namespace quillmoss
