// The EXIF orientation readers: any bytes give 1..8, and the file-descriptor reader agrees
// with the in-memory one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "preview/render.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoss;
  std::string_view bytes = fuzz::asText(data, size);
  int a = jpegOrientation(bytes);
  int b = exifOrientation(bytes);
  if (a < 1 || a > 8 || b < 1 || b > 8) std::abort();
  static const std::string path = fuzz::scratch() + "/photo.jpg";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  int c = jpegOrientation(fd);
  ::close(fd);
  if (c != a) std::abort();
  return 0;
}
