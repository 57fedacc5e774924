// Built-in renderer on libvips, EXIF orientation, and the text preview.

#include "preview/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "domain/kinds.h"
#include "preview/render_vips.h"
#include "util/fd.h"
#include "util/paths.h"

namespace quillmoss {

using vips::VImage;

namespace {

constexpr size_t kTextBytes = 6000;
constexpr size_t kTextLines = 80;
constexpr int kMaxSegments = 32;

constexpr std::array<std::string_view, 8> kTextExts = {"md",  "txt", "csv", "tsv",
                                                       "log", "ics", "vcf", "xml"};

// The decoders of the built-in renderer, recognised by content. BMP has no native loader in
// this libvips: it goes through ImageMagick's loader when that module is installed, and
// otherwise is left to the system renderer.
constexpr std::array<const char*, 5> kBuiltinLoaders = {"jpegload", "pngload", "gifload",
                                                        "webpload", "tiffload"};
constexpr const char* kBmpLoader = "magickload";

// Loaders that sniff by name rather than content, or that read raw memory dumps and
// scientific formats: a stray ".csv" or ".v" must never be "rendered" by the system renderer.
constexpr std::array<std::string_view, 9> kRefusedLoaders = {
    "VipsForeignLoadCsvFile",  "VipsForeignLoadMatrixFile", "VipsForeignLoadRaw",
    "VipsForeignLoadVipsFile", "VipsForeignLoadAnalyze",    "VipsForeignLoadMat",
    "VipsForeignLoadFitsFile", "VipsForeignLoadRadFile",    "VipsForeignLoadOpenslideFile"};

// libvips keeps one error text for the whole process; it is taken and cleared at once so a
// later failure does not carry this one's words.
Error vipsFailure(std::string_view what, const char* detail) {
  std::string text(detail ? detail : "");
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return Error(std::string(what) + (text.empty() ? "" : ": " + text));
}

uint16_t u16(std::string_view t, size_t at, bool le) {
  auto b0 = static_cast<unsigned char>(t[at]), b1 = static_cast<unsigned char>(t[at + 1]);
  return le ? static_cast<uint16_t>(b0 | b1 << 8) : static_cast<uint16_t>(b0 << 8 | b1);
}

uint32_t u32(std::string_view t, size_t at, bool le) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    auto b = static_cast<unsigned char>(t[at + (le ? 3 - i : i)]);
    v = v << 8 | b;
  }
  return v;
}

// Walks the segments before the picture data; `read(dst, n)` is true only when all n bytes
// came.
template <class Read>
int orientationOf(Read&& read) {
  unsigned char b[4];
  if (!read(b, 2) || b[0] != 0xFF || b[1] != 0xD8) return 1;
  std::string payload;
  for (int seg = 0; seg < kMaxSegments; ++seg) {
    if (!read(b, 4) || b[0] != 0xFF) return 1;
    unsigned marker = b[1];
    size_t len = static_cast<size_t>(b[2]) << 8 | b[3];
    if (len < 2 || marker == 0xDA || marker == 0xD9) return 1;
    payload.resize(len - 2);
    if (!read(payload.data(), len - 2)) return 1;
    if (marker == 0xE1 && len > 16 && payload.starts_with(std::string_view("Exif\0\0", 6)))
      return exifOrientation(std::string_view(payload).substr(6));
  }
  return 1;
}

// Reads a descriptor through a fixed buffer, so that the many short reads of the segment
// walk cost few system calls.
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  bool operator()(void* dst, size_t n) {
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (pos_ == end_ && !fill()) return false;
      size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take, out += take, n -= take;
    }
    return true;
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t got = ::read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      pos_ = 0, end_ = static_cast<size_t>(got);
      return true;
    }
  }
  int fd_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0, end_ = 0;
};


VImage load(const char* loader, const std::string& path, vips::VOption* options) {
  VImage out;
  VImage::call(loader, options->set("filename", path.c_str())->set("out", &out));
  return out;
}

bool hasOperation(const char* nickname) {
  return vips_type_find("VipsOperation", nickname) != 0;
}

// Which built-in decoder reads this file, judged by its first bytes; nullptr for none. Each
// loader is asked in turn rather than taking libvips's own pick, which prefers
// higher-priority loaders (a slide scanner's TIFF reader, ImageMagick) and falls back to
// the file name for formats without a signature.
const char* builtinLoader(const std::string& path, int fd) {
  for (const char* loader : kBuiltinLoaders)
    if (vips_foreign_is_a(loader, path.c_str())) return loader;
  char magic[2];
  if (::pread(fd, magic, 2, 0) == 2 && magic[0] == 'B' && magic[1] == 'M' &&
      hasOperation(kBmpLoader))
    return kBmpLoader;
  return nullptr;
}

// The largest JPEG DCT shrink (1, 2, 4 or 8) that still leaves at least the target size, so
// the exact resize after it only ever reduces. Judged on the rounded-down size: libvips's
// loader rounds a side down, and a side shrunk to nothing (a 32784 x 4 strip at 1/8) trips
// an assertion in libvips that aborts the whole process.
int jpegShrink(int w, int h, PixelSize target) {
  int shrink = 1;
  for (int s : {2, 4, 8})
    if (w / s >= target.width && h / s >= target.height) shrink = s;
  return shrink;
}

}  // namespace

size_t validUtf8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + n > s.size()) return i;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return i;
    }
    i += n;
  }
  return i;
}

void ensureVips() {
  static const bool ready = [] {
    if (VIPS_INIT("quillmoss") != 0) {
      vips_error_clear();
      return false;
    }
    vips_cache_set_max(0);
    return true;
  }();
  (void)ready;
}

PixelSize fitSize(int w, int h, int edge) {
  double factor = 1.0;
  if (w > edge || h > edge) factor = static_cast<double>(edge) / std::max(w, h);
  auto side = [&](int v) {
    return std::max(1, static_cast<int>(std::floor(static_cast<double>(v) * factor)));
  };
  return {side(w), side(h)};
}

VImage orientImage(const VImage& in, int o) {
  if (o < 2 || o > 8) return in;
  // Rotations and bottom-up flips read the picture out of order; the small scaled picture is
  // made once in memory instead of asking a streaming decoder to go back.
  VImage img = in.copy_memory();
  switch (o) {
    case 2:
      return img.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
      return img.rot(VIPS_ANGLE_D180);
    case 4:
      return img.flip(VIPS_DIRECTION_VERTICAL);
    case 5:
      return img.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6:
      return img.rot(VIPS_ANGLE_D90);
    case 7:
      return img.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    default:
      return img.rot(VIPS_ANGLE_D270);
  }
}

VImage flattenAndScale(VImage img, int width, int height) {
  VipsInterpretation space = vips_image_guess_interpretation(img.get_image());
  if (space != VIPS_INTERPRETATION_sRGB && vips_colourspace_issupported(img.get_image()))
    img = img.colourspace(VIPS_INTERPRETATION_sRGB, VImage::option()->set("source_space", space));
  // Flattening before scaling gives the same pixels as scaling premultiplied colour and
  // flattening after, since both are linear, and needs no premultiply pass.
  if (img.has_alpha())
    img = img.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);

  if (img.width() != width || img.height() != height) {
    double hscale = static_cast<double>(width) / img.width();
    double vscale = static_cast<double>(height) / img.height();
    img = img.resize(hscale,
                     VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LINEAR));
  }
  // The resampler rounds its output size; the thumbnail's size is exact.
  if (img.width() > width || img.height() > height)
    img = img.extract_area(0, 0, std::min(width, img.width()), std::min(height, img.height()));
  if (img.width() < width || img.height() < height)
    img = img.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return img;
}

Result<> writeJPEG(const VImage& picture, const std::string& path) {
  VipsBlob* blob = nullptr;
  try {
    blob = picture.jpegsave_buffer(VImage::option()->set("Q", kJpegQuality)->set("strip", true));
  } catch (const vips::VError& e) {
    return vipsFailure("encode JPEG", e.what());
  }
  size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string_view bytes(static_cast<const char*>(data), size);

  // Owner only: a thumbnail shows as much as the photo it was made from.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  int err = fd.get() < 0 ? errno : 0;
  if (!err && ::fchmod(fd.get(), 0600) != 0) err = errno;
  while (!err && !bytes.empty()) {
    ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0)
      err = errno;
    else
      bytes.remove_prefix(static_cast<size_t>(put));
  }
  vips_area_unref(VIPS_AREA(blob));
  if (err) return Error(errnoText("write", path, err));
  if (::close(fd.release()) != 0) return Error(errnoText("close", path, errno));
  return {};
}

Result<> renderBuiltin(const std::string& src, std::string_view ext, const std::string& out) {
  ensureVips();
  Fd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(errnoText("open", src, errno));

  const char* loader = builtinLoader(src, fd.get());
  if (!loader) return Error("not a picture the built-in renderer decodes: " + src);
  bool isJpeg = std::string_view(loader) == "jpegload";
  try {
    // Sequential access reads only the header here; pixels are decoded as the scaled
    // picture is made, so memory stays at a few lines of the source.
    // Truncated or damaged data is a failure, not a grey half-picture: the system renderer
    // may still make something better of it.
    auto options = [] {
      return VImage::option()
          ->set("access", VIPS_ACCESS_SEQUENTIAL)
          ->set("fail_on", VIPS_FAIL_ON_ERROR);
    };
    VImage picture = load(loader, src, options());
    int w = picture.width(), h = picture.height();
    if (static_cast<int64_t>(w) * h > kMaxDecodePixels) return Error(std::string(kNoPreview));
    PixelSize size = fitSize(w, h, kThumbEdge);
    // A JPEG can be decoded at 1/2, 1/4 or 1/8 scale for a fraction of the work.
    if (isJpeg) {
      if (int shrink = jpegShrink(w, h, size); shrink > 1)
        picture = load(loader, src, options()->set("shrink", shrink));
    }

    int orientation = 1;
    if (ext == "jpg" || ext == "jpeg") {
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Error(errnoText("seek", src, errno));
      orientation = jpegOrientation(fd.get());
    }
    return writeJPEG(orientImage(flattenAndScale(picture, size.width, size.height), orientation),
                     out);
  } catch (const vips::VError& e) {
    return vipsFailure("decode " + src, e.what());
  } catch (const std::exception& e) {
    return Error("decode " + src + ": " + e.what());
  }
}

Result<> renderWithLoaders(const std::string& src, const std::string& out, int edge) {
  ensureVips();
  if (::access(src.c_str(), R_OK) != 0) return Error(errnoText("open", src, errno));
  const char* found = vips_foreign_find_load(src.c_str());
  if (!found) {
    vips_error_clear();
    return Error(std::string(kNoPreview));
  }
  for (std::string_view refused : kRefusedLoaders)
    if (refused == found) return Error(std::string(kNoPreview));
  try {
    // The thumbnail operation renders vector pages at the size asked for and uses the
    // formats' own reduced decodes; the first page or frame is its default. The photo's
    // orientation is honoured, as a file manager would show it.
    VImage thumb = VImage::thumbnail(src.c_str(), edge,
                                     VImage::option()
                                         ->set("height", edge)
                                         ->set("size", VIPS_SIZE_DOWN)
                                         ->set("fail_on", VIPS_FAIL_ON_ERROR));
    PixelSize size = fitSize(thumb.width(), thumb.height(), edge);
    return writeJPEG(flattenAndScale(thumb, size.width, size.height), out);
  } catch (const vips::VError& e) {
    return vipsFailure("render " + src, e.what());
  } catch (const std::exception& e) {
    return Error("render " + src + ": " + e.what());
  }
}

int jpegOrientation(std::string_view bytes) {
  size_t pos = 0;
  return orientationOf([&](void* dst, size_t n) {
    if (bytes.size() - pos < n) return false;
    std::memcpy(dst, bytes.data() + pos, n);
    pos += n;
    return true;
  });
}

int jpegOrientation(int fd) {
  return orientationOf(FdReader(fd));
}

int exifOrientation(std::string_view t) {
  if (t.size() < 8) return 1;
  bool le;
  if (t[0] == 'I' && t[1] == 'I')
    le = true;
  else if (t[0] == 'M' && t[1] == 'M')
    le = false;
  else
    return 1;
  uint64_t offset = u32(t, 4, le);
  if (t.size() < offset + 2) return 1;
  unsigned n = u16(t, offset, le);
  for (unsigned i = 0; i < n; ++i) {
    uint64_t e = offset + 2 + 12ull * i;
    if (e + 12 > t.size()) break;
    if (u16(t, e, le) == 0x0112) {
      unsigned v = u16(t, e + 8, le);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

bool IsTextLike(std::string_view ext) {
  for (std::string_view t : kTextExts)
    if (t == ext) return true;
  auto k = ExtKind(ext);
  return k && *k == kind::code;
}

Result<std::string> TextPreview(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(errnoText("open", path, errno));
  std::string buf(kTextBytes, '\0');
  size_t have = 0;
  while (have < kTextBytes) {
    ssize_t got = ::read(fd.get(), buf.data() + have, kTextBytes - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(errnoText("read", path, errno));
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  buf.resize(have);
  if (buf.find('\0') != std::string::npos) return Error(std::string(kNoPreview));
  buf.resize(validUtf8Prefix(buf));

  size_t lines = 0, at = 0;
  while (at <= buf.size()) {
    size_t nl = buf.find('\n', at);
    if (++lines == kTextLines || nl == std::string::npos) {
      if (nl != std::string::npos) buf.resize(nl);
      break;
    }
    at = nl + 1;
  }
  return buf;
}

}  // namespace quillmoss
