// Times duplicate detection alone: the tree is walked and synchronised into a fresh store
// first (not timed), then every candidate is sampled, and the files whose samples meet are
// read whole, as a scan does.
//
//   hash_bench TREE
//
// Prints "candidates N" (files sampled), "hash_seconds S" and "duplicates N" (files that
// share their content with another).

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "agent/agent.h"
#include "config/config.h"
#include "scan/scan.h"
#include "platform/platform.h"
#include "util/log.h"

using namespace quillmoss;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hash_bench TREE\n");
    return 2;
  }
  std::string tree = std::filesystem::absolute(argv[1]).string();
  std::string data = (std::filesystem::temp_directory_path() / "qm-hash-bench-data").string();
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  setLogSink(nullptr);
  auto cfg = LoadConfig(data, std::filesystem::path(tree).parent_path().string());
  if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().message.c_str()), 1;
  auto platform = makeSystemPlatform({.home = "/nonexistent", .exePath = {}});
  auto agent = New(**cfg, *platform, "bench");
  if (!agent) return std::fprintf(stderr, "%s\n", agent.error().message.c_str()), 1;

  ScanInputs in;
  in.roots = {tree};
  in.binDir = tree + "/Quillmoss Bin";
  Progress progress;
  Scanner scanner(std::move(in), progress, {});
  auto found = scanner.Scan();
  auto& store = (*agent)->store();
  if (auto r = store.Sync(found, 0, false, SyncGuard{{tree}, {}, false}); !r)
    return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
  auto candidates = store.HashCandidates(1 << 30);
  if (!candidates) return std::fprintf(stderr, "%s\n", candidates.error().message.c_str()), 1;

  auto t0 = std::chrono::steady_clock::now();
  (*agent)->hashDuplicates(std::chrono::seconds(120));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto counts = store.Counts(int64_t{1} << 62, true, (*agent)->nowUnix());
  if (!counts) return std::fprintf(stderr, "%s\n", counts.error().message.c_str()), 1;
  std::printf("candidates %zu\nhash_seconds %.3f\nduplicates %lld\n", candidates->size(), s,
              static_cast<long long>(counts->at("duplicates")));
  (void)(*agent)->Close();
  std::filesystem::remove_all(data);
  return 0;
}
