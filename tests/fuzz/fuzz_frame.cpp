// The relay frame decoder: any bytes either decode or give "malformed frame", and what
// decodes encodes back to a frame that decodes to the same header and body.
#include <cstdlib>

#include "fuzz_support.h"
#include "proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoss;
  auto f = proto::Decode(fuzz::asText(data, size));
  if (!f) {
    if (f.error().message != "malformed frame") std::abort();
    return 0;
  }
  auto again = proto::Encode(f->body, f->header);
  if (!again) std::abort();
  auto back = proto::Decode(*again);
  if (!back || back->body != f->body || proto::encodeHeader(back->header) != proto::encodeHeader(f->header))
    std::abort();
  return 0;
}
