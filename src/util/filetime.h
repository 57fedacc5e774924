#pragma once
// The times of a file's status. Linux keeps them in st_mtim, st_atim and st_ctim, macOS in
// st_mtimespec, st_atimespec and st_ctimespec; everything that needs more than the whole
// seconds of st_mtime reads them through here.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace quillmoss {

// When the contents last changed.
inline timespec mtimeOf(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// When the file was last read.
inline timespec atimeOf(const struct stat& st) {
#ifdef __APPLE__
  return st.st_atimespec;
#else
  return st.st_atim;
#endif
}

// When the contents or the status (mode, owner, links) last changed.
inline timespec ctimeOf(const struct stat& st) {
#ifdef __APPLE__
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// Nanoseconds since 1970.
inline int64_t nanosOf(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace quillmoss
