// config.json as found on disk: loading either works or fails with a message naming the
// file, and a failed load leaves the file exactly as it was.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "fuzz_support.h"
#include "util/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoss;
  static const std::string dir = fuzz::scratch() + "/data";
  static const std::string file = dir + "/config.json";
  (void)makeDirs(dir, 0700);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  auto cfg = LoadConfig(dir, fuzz::scratch());
  if (!cfg) {
    if (cfg.error().message.find("config.json") == std::string::npos) std::abort();
    std::ifstream in(file, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    if (now.str() != text) std::abort();
  }
  return 0;
}
