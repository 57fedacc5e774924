// Text previews of arbitrary files: valid UTF-8 of at most 6000 bytes and 80 lines, or
// "no preview" for a file with a zero byte.
#include <cstdlib>
#include <fstream>

#include "preview/render.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoss;
  static const std::string path = fuzz::scratch() + "/notes.txt";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  auto text = TextPreview(path);
  std::string_view in = fuzz::asText(data, size);
  bool zero = in.substr(0, 6000).find('\0') != std::string_view::npos;
  if (!text) {
    if (!zero && text.error().message != kNoPreview) std::abort();
    return 0;
  }
  if (text->size() > 6000 || validUtf8Prefix(*text) != text->size()) std::abort();
  size_t lines = 0;
  for (char c : *text) lines += c == '\n';
  if (lines > 80) std::abort();
  return 0;
}
