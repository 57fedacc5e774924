#pragma once
// Pictures and texts for the cards: the built-in renderer (libvips) that makes a JPEG
// thumbnail of a common image format, the orientation rules of camera photos, and the text
// preview. The system renderer lives with the other desktop operations (Platform::osThumb).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/result.h"

namespace quillmoss {

// The longest edge of every thumbnail, in pixels.
inline constexpr int kThumbEdge = 1200;
// Pictures larger than this (width × height) are never decoded here.
inline constexpr int64_t kMaxDecodePixels = 80'000'000;
inline constexpr int kJpegQuality = 80;

// Decodes `src` (JPEG, PNG, GIF, WebP, BMP or TIFF, recognised by content), fits it into
// kThumbEdge, flattens it onto white, turns "jpg"/"jpeg" upright, and writes a JPEG to `out`
// (mode 0600). `ext` is the source's extension as Ext() gives it.
Result<> renderBuiltin(const std::string& src, std::string_view ext, const std::string& out);

// EXIF orientation (1..8; anything else is 1) of a JPEG file's first bytes, and of a TIFF
// structure (the EXIF block after its "Exif\0\0" header).
int jpegOrientation(std::string_view bytes);
int exifOrientation(std::string_view tiff);
// The same, read from `fd`'s current position through a small buffer: only the segments
// before the picture data are read, never the whole file.
int jpegOrientation(int fd);

// Width and height of a w × h picture fitted into `edge` (never enlarged, never below 1 px).
struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};
PixelSize fitSize(int w, int h, int edge);

// Any picture that libvips itself reads beyond the built-in formats (HEIC/AVIF, PDF's first
// page, SVG, …) fitted into `edge` as a JPEG at `out` (mode 0600); kNoPreview when no loader
// here claims the file. The Linux system renderer's first means.
Result<> renderWithLoaders(const std::string& src, const std::string& out, int edge);

// The length of the longest prefix of `s` that is valid UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t validUtf8Prefix(std::string_view s);

// md, txt, csv, tsv, log, ics, vcf, xml and every extension of kind code.
bool IsTextLike(std::string_view ext);
// The first 6000 bytes of a text file, cut to valid UTF-8 and 80 lines; kNoPreview for a
// file with a zero byte.
Result<std::string> TextPreview(const std::string& path);

}  // namespace quillmoss
