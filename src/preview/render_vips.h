#pragma once
// The libvips side of the renderer, for the system renderers that convert what other tools
// made and for tests that check the picture operations pixel by pixel. Every function may be
// called from any thread; libvips is set up on first use.

#include <vips/vips8>

#include <string>

#include "util/result.h"

namespace quillmoss {

// Sets libvips up once per process (no operation cache: a source file may change under
// the same name between two renders).
void ensureVips();

// The picture turned by EXIF orientation `o` (anything outside 2..8 leaves it as it is);
// 5..8 swap width and height.
vips::VImage orientImage(const vips::VImage& in, int o);

// 8-bit sRGB without alpha (transparent areas on white) scaled to exactly `width` × `height`
// with a fast linear filter.
vips::VImage flattenAndScale(vips::VImage in, int width, int height);

// JPEG at kJpegQuality without metadata, written to `path` with mode 0600.
Result<> writeJPEG(const vips::VImage& picture, const std::string& path);

}  // namespace quillmoss
