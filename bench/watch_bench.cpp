// What watching a home folder's folders holds: the agent's own bookkeeping (heap) and the
// kernel's (unreclaimable slab), measured around arming the watches after a walk.
//
//   watch_bench TREE
//
// Prints the folders watched, the time to arm, and the memory per folder. The kernel's
// figure is the system-wide SUnreclaim delta, so it is only meaningful on a quiet machine.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "agent/live.h"
#include "scan/scan.h"
#include "store/store.h"
#include "util/paths.h"

using namespace quillmoss;

namespace {

int64_t unreclaimableKiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  while (in >> key >> value >> unit)
    if (key == "SUnreclaim:") return value;
  return 0;
}

int64_t heapBytes() {
  malloc_trim(0);
  return static_cast<int64_t>(mallinfo2().uordblks);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: watch_bench TREE\n");
    return 2;
  }
  const std::string tree = cleanPath(argv[1]);
  ScanInputs in;
  for (const char* r : {"Desktop", "Documents", "Downloads", "Movies", "Music", "Pictures"})
    if (isDirectory(joinPath(tree, r))) in.roots.push_back(joinPath(tree, r));
  Progress progress;
  Scanner scanner(in, progress);
  (void)scanner.Scan();
  const WalkReport& report = scanner.report();

  const std::string db = "/tmp/watch_bench-" + std::to_string(::getpid()) + ".db";
  auto store = OpenStore(db);
  if (!store) {
    std::fprintf(stderr, "watch_bench: %s\n", store.error().message.c_str());
    return 1;
  }
  std::mutex syncMu;
  LiveFolders::Host host{**store, syncMu, [&] { return in; }, [] {}, [] {}, nullptr};
  auto watcher = makeFolderWatcher();
  if (!watcher) {
    std::fprintf(stderr, "watch_bench: %s\n", watcher.error().message.c_str());
    return 1;
  }

  const int64_t heap0 = heapBytes();
  const int64_t slab0 = unreclaimableKiB();
  const auto t0 = std::chrono::steady_clock::now();
  {
    LiveFolders live(std::move(host), std::move(*watcher));
    live.arm(in.roots, report, 0);
    const auto t1 = std::chrono::steady_clock::now();
    const int64_t heap1 = heapBytes();
    const int64_t slab1 = unreclaimableKiB();
    const size_t n = live.watched();
    std::printf("folders listed %zu, measured %zu, watched %zu\n", report.listed.size(),
                report.measured.size(), n);
    std::printf("arm: %.1f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::printf("heap held: %.2f MB (%.0f bytes a folder)\n", (heap1 - heap0) / 1048576.0,
                n ? double(heap1 - heap0) / double(n) : 0.0);
    std::printf("kernel (SUnreclaim delta): %.2f MB (%.0f bytes a folder)\n",
                (slab1 - slab0) / 1024.0, n ? (slab1 - slab0) * 1024.0 / double(n) : 0.0);
  }
  (*store)->Close();
  std::remove(db.c_str());
  return 0;
}
