// The built-in renderer on mutated pictures: a JPEG no larger than the thumbnail edge, or an
// error; never a crash, a hang or a leak.
#include <vips/vips8>

#include <cstdlib>
#include <fstream>

#include "preview/render.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (VIPS_INIT("fuzz_render")) std::abort();
  vips_cache_set_max(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoss;
  static const std::string src = fuzz::scratch() + "/picture";
  static const std::string out = fuzz::scratch() + "/thumb.jpg";
  std::ofstream(src, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  for (std::string_view ext : {"jpg", "png"}) {
    if (!renderBuiltin(src, ext, out)) continue;
    auto img = vips::VImage::new_from_file(out.c_str());
    if (std::max(img.width(), img.height()) > kThumbEdge) std::abort();
  }
  return 0;
}
