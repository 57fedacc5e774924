// Filing destinations: whatever is typed, an accepted folder lies inside the home folder and
// outside the bin; a refusal is the one refusal text.
#include <cstdlib>

#include "files/mover.h"
#include "fuzz_support.h"
#include "util/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoss;
  static const std::string home = [] {
    std::string h = fuzz::scratch() + "/home";
    for (auto d : {"Documents/Taxes", "Library", "Quillmoss Bin"}) (void)makeDirs(joinPath(h, d), 0700);
    return h;
  }();
  static Mover mover(home, joinPath(home, "Quillmoss Bin"));
  auto dest = mover.ResolveDest(fuzz::asText(data, size));
  if (!dest) {
    if (dest.error().message != kBadDestination) std::abort();
    return 0;
  }
  if (!within(*dest, home) || within(*dest, mover.Bin) || within(*dest, joinPath(home, "Library")))
    std::abort();
  return 0;
}
