#pragma once
// Pieces of a scan run that are useful on their own.

#include <cstdint>
#include <string>

#include "util/result.h"

namespace quillmoss {

inline constexpr int64_t kSampleBytes = 65536;
inline constexpr int64_t kSampleEndAbove = 131072;

// A content fingerprint that reads at most the first and last 64 KiB: SHA-256 over the
// decimal size and those samples, first 16 bytes as 32 hex digits.
Result<std::string> sampleHash(const std::string& path, int64_t size);

}  // namespace quillmoss
