#pragma once
// Shared by the fuzz targets: a private temporary folder for targets that need files.

#include <cstdlib>
#include <string>
#include <string_view>

#include "util/paths.h"

namespace quillmoss::fuzz {

// Made once per process, under TMPDIR; left for the system to clean, as a crash may leave
// it anyway.
inline const std::string& scratch() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qm-fuzz-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    return std::string(made);
  }();
  return dir;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quillmoss::fuzz
