// Times whole scans through the agent, as the product runs them.
//
//   scan_bench TREE
//
// Prints, one per line, "first_scan SECONDS", "rescan SECONDS" (nothing changed),
// "first_scan_peak_mb N", where the high-water mark can be reset "rescan_peak_mb N" (after
// the memory the agent gives back between scans), and "max_rss_mb N" (the process's peak
// over both), for one process that scans the top folders of TREE into a fresh data folder.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/agent.h"
#include "config/config.h"
#include "platform/platform.h"
#include "util/log.h"

using namespace quillmoss;

namespace {

// The process's resident high-water mark (VmHWM), in MB.
double peakMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Starts the high-water mark again from the current size; false where that is not possible.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench TREE\n");
    return 2;
  }
  std::string tree = std::filesystem::absolute(argv[1]).string();
  std::string data = (std::filesystem::temp_directory_path() / "qm-scan-bench-data").string();
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  setLogSink(nullptr);
  auto cfg = LoadConfig(data, std::filesystem::path(tree).parent_path().string());
  if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().message.c_str()), 1;
  // The tree's top folders are the roots, as a home folder's Desktop, Documents and
  // Downloads would be.
  std::vector<std::string> roots;
  for (const auto& e : std::filesystem::directory_iterator(tree)) {
    if (e.is_directory() && e.path().filename().string()[0] != '.') roots.push_back(e.path().string());
  }
  std::sort(roots.begin(), roots.end());
  (void)(*cfg)->Update([&](Config& c) { c.Settings.Roots = roots; });
  auto platform = makeSystemPlatform({.home = "/nonexistent", .exePath = {}});
  auto agent = New(**cfg, *platform, "bench");
  if (!agent) return std::fprintf(stderr, "%s\n", agent.error().message.c_str()), 1;

  auto timed = [&] {
    auto t0 = std::chrono::steady_clock::now();
    (*agent)->Scan();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double first = timed();
  const double firstPeak = peakMB();
  // What the agent's loop does between two scans: the first scan's findings go back to the
  // system. The rescan's own peak is then read from a fresh high-water mark.
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  const bool reset = resetPeak();
  double again = timed();
  std::printf("first_scan %.3f\nrescan %.3f\nfirst_scan_peak_mb %.1f\n", first, again, firstPeak);
  if (reset) {
    const double rescanPeak = peakMB();
    std::printf("rescan_peak_mb %.1f\nmax_rss_mb %.1f\n", rescanPeak, std::max(firstPeak, rescanPeak));
  } else {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("max_rss_mb %.1f\n", ru.ru_maxrss / 1024.0);
  }
  (void)(*agent)->Close();
  std::filesystem::remove_all(data);
  return 0;
}
