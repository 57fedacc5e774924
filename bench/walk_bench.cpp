// Times the folder walk over every top-level folder of a tree (see gen_tree.cpp).
//
//   walk_bench TREE [runs=5] [--alone]
//
// --alone walks on the calling thread only. Prints each run and, last, "median_seconds=S"
// for scripts. Only the walk is timed, not the start of the process.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "scan/scan.h"

using namespace quillmoss;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [runs=5] [--alone]\n", argv[0]);
    return 2;
  }
  const std::string tree = argv[1];
  int runs = 5;
  bool alone = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--alone") == 0)
      alone = true;
    else
      runs = std::max(1, std::atoi(argv[i]));
  }

  std::vector<std::string> roots;
  if (DIR* d = ::opendir(tree.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') roots.push_back(tree + "/" + e->d_name);
    ::closedir(d);
  }
  if (roots.empty()) {
    std::fprintf(stderr, "walk_bench: no folders in %s\n", tree.c_str());
    return 1;
  }
  std::sort(roots.begin(), roots.end());

  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    ScanInputs in;
    in.roots = roots;
    in.binDir = tree + "/Quillmoss Bin";
    Progress progress;
    WalkTuning tuning;
    tuning.helperThread = !alone;
    Scanner scanner(std::move(in), progress, {}, tuning);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Found> found = scanner.Scan();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(s);
    size_t folders = 0, projects = 0;
    for (const Found& f : found) {
      folders += f.Kind == "folder";
      projects += f.Kind == "project";
    }
    std::printf("run %d: %.4f s, %zu findings (%zu folders, %zu projects), %lld files%s\n", r + 1,
                s, found.size(), folders, projects, static_cast<long long>(progress.Files.load()),
                scanner.report().truncated ? ", truncated" : "");
  }
  std::sort(times.begin(), times.end());
  std::printf("median_seconds=%.6f\n", times[times.size() / 2]);
  return 0;
}
