#include "preview/render.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "preview/render_vips.h"
#include "support/test_support.h"

namespace quillmoss {
namespace {

using testing::readFileText;
using testing::TempDir;
using testing::writeFile;
using vips::VImage;

// ---------------------------------------------------------------------------------------
// Generated fixtures

// A uniform picture of `rgb` with a block of `mark` in its top-left corner, so that where
// the corner went after turning can be seen.
VImage marked(int w, int h, std::vector<double> rgb, std::vector<double> mark, int block) {
  ensureVips();
  VImage base = VImage::black(w, h, VImage::option()->set("bands", 3)).new_from_image(rgb);
  VImage corner =
      VImage::black(block, block, VImage::option()->set("bands", 3)).new_from_image(mark);
  return base.insert(corner, 0, 0).cast(VIPS_FORMAT_UCHAR);
}

// A JPEG as libvips writes it, with an EXIF orientation tag unless `orientation` is 0.
void saveJpeg(VImage img, const std::string& path, int orientation, int q = 90) {
  if (orientation) {
    img = img.copy();
    img.set("orientation", orientation);
  }
  img.jpegsave(path.c_str(), VImage::option()->set("Q", q));
}

struct Rgb {
  int r, g, b;
};

Rgb pixel(const VImage& img, int x, int y) {
  std::vector<double> p = img.getpoint(x, y);
  return {static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2])};
}

bool isRed(Rgb p) {
  return p.r > 200 && p.g < 60 && p.b < 60;
}

VImage loadOut(const std::string& path) {
  return VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM));
}

std::string be16(unsigned v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// One JPEG segment: marker and payload, the length counting itself.
std::string segment(unsigned marker, std::string_view payload) {
  return std::string("\xFF") + static_cast<char>(marker) + be16(payload.size() + 2) +
         std::string(payload);
}

// A TIFF structure with one directory: `filler` entries of another tag, then orientation.
std::string tiff(bool little, unsigned value, int filler = 0, unsigned tag = 0x0112) {
  auto p16 = [&](unsigned v) {
    return little ? std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)} : be16(v);
  };
  auto p32 = [&](uint32_t v) {
    std::string s = p16(little ? v & 0xFFFF : v >> 16) + p16(little ? v >> 16 : v & 0xFFFF);
    return s;
  };
  std::string t = little ? "II" : "MM";
  t += p16(42) + p32(8) + p16(filler + 1);
  for (int i = 0; i < filler; ++i) t += p16(0x010F) + p16(2) + p32(4) + p32(0);
  t += p16(tag) + p16(3) + p32(1) + p16(value) + p16(0);
  t += p32(0);
  return t;
}

std::string exifSegment(std::string_view t) {
  return segment(0xE1, std::string("Exif\0\0", 6) + std::string(t));
}

std::string soi() {
  return "\xFF\xD8";
}

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return be16(v >> 16) + be16(v & 0xFFFF);
}

std::string pngChunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(data.size()) + body + be32(crc32(body));
}

// A PNG that claims w × h pixels but carries no picture data: anything that decodes it fails,
// so only a header check can answer "no preview".
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  // The decoder reads the header up to the first data chunk: one holding a zlib stream of
  // five zero bytes (a stored block), far fewer than the picture needs.
  const std::string idat("\x78\x01\x01\x05\x00\xFA\xFF\0\0\0\0\0\x00\x05\x00\x01", 16);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) +
         pngChunk("IEND", "");
}

// ---------------------------------------------------------------------------------------
// Size arithmetic

TEST(RenderSize, FitsTheLongerEdgeWithoutEnlarging) {
  struct Case {
    int w, h;
    PixelSize want;
  };
  const Case cases[] = {
      {4000, 3000, {1200, 900}},
      {3000, 4000, {900, 1200}},
      {800, 600, {800, 600}},
      {1200, 1200, {1200, 1200}},
      {1201, 1, {1200, 1}},
      {1, 5000, {1, 1200}},
      {5000, 1, {1200, 1}},
      {5000, 3, {1200, 1}},
      {2400, 1199, {1200, 599}},
      {3333, 1000, {1200, 360}},
      {1, 1, {1, 1}},
      {1200, 1201, {1199, 1200}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitSize(c.w, c.h, kThumbEdge), c.want) << c.w << "x" << c.h;
}

// ---------------------------------------------------------------------------------------
// Orientation of the picture itself

// Each pixel of a 3 × 2 picture holds its own index, so the table's positions can be read
// back from the output.
TEST(RenderOrientation, TurnsEveryPixelWhereTheTableSays) {
  ensureVips();
  const int w = 3, h = 2;
  std::vector<unsigned char> data(w * h);
  for (int i = 0; i < w * h; ++i) data[i] = static_cast<unsigned char>(10 + i);
  VImage in = VImage::new_from_memory(data.data(), data.size(), w, h, 1, VIPS_FORMAT_UCHAR);

  struct Where {
    int x, y;
  };
  using Rule = Where (*)(int x, int y, int w, int h);
  const Rule rules[9] = {
      nullptr,
      [](int x, int y, int, int) {
        return Where{x, y};
      },
      [](int x, int y, int w, int) {
        return Where{w - 1 - x, y};
      },
      [](int x, int y, int w, int h) {
        return Where{w - 1 - x, h - 1 - y};
      },
      [](int x, int y, int, int h) {
        return Where{x, h - 1 - y};
      },
      [](int x, int y, int, int) {
        return Where{y, x};
      },
      [](int x, int y, int, int h) {
        return Where{h - 1 - y, x};
      },
      [](int x, int y, int w, int h) {
        return Where{h - 1 - y, w - 1 - x};
      },
      [](int x, int y, int w, int) {
        return Where{y, w - 1 - x};
      },
  };
  for (int o = 1; o <= 8; ++o) {
    VImage out = orientImage(in, o);
    bool swapped = o >= 5;
    ASSERT_EQ(out.width(), swapped ? h : w) << "o=" << o;
    ASSERT_EQ(out.height(), swapped ? w : h) << "o=" << o;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        Where to = rules[o](x, y, w, h);
        EXPECT_EQ(out.getpoint(to.x, to.y)[0], 10 + y * w + x)
            << "o=" << o << " pixel (" << x << "," << y << ")";
      }
  }
  for (int o : {0, 9, -1, 255}) {
    VImage out = orientImage(in, o);
    EXPECT_EQ(out.width(), w) << o;
    EXPECT_EQ(out.getpoint(2, 1)[0], 15) << o;
  }
}

// ---------------------------------------------------------------------------------------
// Orientation from the file

TEST(OrientationExif, ReadsBothByteOrdersAndOnlyValidValues) {
  struct Case {
    std::string name;
    std::string tiff;
    int want;
  };
  std::vector<Case> cases = {
      {"little-endian 6", tiff(true, 6), 6},
      {"big-endian 6", tiff(false, 6), 6},
      {"big-endian 8", tiff(false, 8), 8},
      {"little-endian 3 after other entries", tiff(true, 3, 4), 3},
      {"value 1", tiff(true, 1), 1},
      {"value 9", tiff(true, 9), 1},
      {"value 0", tiff(false, 0), 1},
      {"big value read in the wrong order would be 0x0600", tiff(false, 0x0600), 1},
      {"no orientation entry", tiff(true, 6, 2, 0x0110), 1},
      {"unknown byte order", "XX" + tiff(true, 6).substr(2), 1},
      {"shorter than a header", "II*\0\x08\0\0", 1},
      {"empty", "", 1},
  };
  // The entry count promises more than the bytes hold: the loop stops at the end.
  std::string cut = tiff(true, 6);
  cases.push_back({"entry cut short", cut.substr(0, 8 + 2 + 11), 1});
  // The directory offset points past the end.
  std::string far = tiff(true, 6);
  far[4] = static_cast<char>(0xF0);
  cases.push_back({"directory beyond the end", far, 1});
  far[4] = far[5] = far[6] = far[7] = static_cast<char>(0xFF);
  cases.push_back({"directory offset near 2^32", far, 1});
  for (const auto& c : cases) EXPECT_EQ(exifOrientation(c.tiff), c.want) << c.name;
}

TEST(OrientationJpeg, WalksTheSegmentsBeforeThePicture) {
  const std::string app0 = segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  auto padded = [&](int before) {
    std::string s = soi();
    for (int i = 0; i < before; ++i) s += segment(0xE2, "filler");
    return s + exifSegment(tiff(false, 6));
  };
  struct Case {
    std::string name;
    std::string bytes;
    int want;
  };
  const Case cases[] = {
      {"exif first", soi() + exifSegment(tiff(true, 6)), 6},
      {"exif after app0", soi() + app0 + exifSegment(tiff(false, 5)), 5},
      {"exif is the 32nd segment", padded(31), 6},
      {"exif is the 33rd segment", padded(32), 1},
      {"33 segments before exif", padded(33), 1},
      {"not a jpeg", "\x89PNG" + exifSegment(tiff(true, 6)), 1},
      {"only the start marker", soi(), 1},
      {"exif after the start of scan", soi() + segment(0xDA, "scan") + exifSegment(tiff(true, 6)),
       1},
      {"exif after the end of image", soi() + "\xFF\xD9" + exifSegment(tiff(true, 6)), 1},
      {"a segment without its 0xFF", soi() + "\x00\xE1" + exifSegment(tiff(true, 6)).substr(2), 1},
      {"length below 2", soi() + std::string("\xFF\xE1\x00\x01", 4) + exifSegment(tiff(true, 6)),
       1},
      {"payload cut short", (soi() + exifSegment(tiff(true, 6))).substr(0, 20), 1},
      {"other APP marker", soi() + segment(0xE2, std::string("Exif\0\0", 6) + tiff(true, 6)), 1},
      {"Exif without its two zero bytes", soi() + segment(0xE1, "Exif" + tiff(true, 6)), 1},
      // L = 16: too short for the rule, even though its bytes would be enough for a header.
      {"length 16", soi() + segment(0xE1, std::string("Exif\0\0II*\0\x08\0\0\0", 14)), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(jpegOrientation(c.bytes), c.want) << c.name;
}

// The file form reads through its buffer across refills: a real JPEG with a long first
// segment puts the EXIF block beyond the first 4096 bytes.
TEST(OrientationJpeg, FileFormAgreesWithTheByteForm) {
  TempDir dir;
  ensureVips();
  std::string jpeg = dir / "photo.jpg";
  saveJpeg(marked(64, 48, {40, 90, 200}, {255, 0, 0}, 8), jpeg, 7);
  std::string bytes = readFileText(jpeg);
  std::string padded = soi() + segment(0xE2, std::string(9000, 'x')) + bytes.substr(2);
  std::string paddedPath = dir / "padded.jpg";
  writeFile(paddedPath, padded);

  for (const auto& [path, text] : {std::pair{jpeg, bytes}, std::pair{paddedPath, padded}}) {
    EXPECT_EQ(jpegOrientation(text), 7) << path;
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(jpegOrientation(fd), 7) << path;
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------------------
// The built-in renderer

class RenderBuiltin : public ::testing::Test {
 protected:
  void SetUp() override { ensureVips(); }
  TempDir dir;
  std::string out = dir / "out.jpg";
};

// A camera photo taken with the phone turned: the red block in the stored top-left corner
// belongs at the top right once the picture stands upright.
TEST_F(RenderBuiltin, TurnsAPortraitPhotoUpright) {
  std::string src = dir / "IMG_0001.jpg";
  saveJpeg(marked(4000, 3000, {30, 120, 30}, {255, 0, 0}, 400), src, 6);
  Result<> r = renderBuiltin(src, "jpg", out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  VImage img = loadOut(out);
  EXPECT_EQ(img.width(), 900);
  EXPECT_EQ(img.height(), 1200);
  EXPECT_EQ(img.bands(), 3);
  EXPECT_TRUE(isRed(pixel(img, 899 - 20, 20))) << "top right";
  for (auto [x, y] : {std::pair{20, 20}, {20, 1179}, {879, 1179}})
    EXPECT_FALSE(isRed(pixel(img, x, y))) << x << "," << y;
}

// Orientation is trusted only where the name says JPEG; any other extension is drawn as it
// is stored, whatever the content holds.
TEST_F(RenderBuiltin, TurnsOnlyFilesNamedJpeg) {
  std::string src = dir / "photo.bin";
  saveJpeg(marked(400, 300, {30, 120, 30}, {255, 0, 0}, 40), src, 6);
  const std::pair<std::string_view, bool> cases[] = {
      {"jpg", true}, {"jpeg", true}, {"png", false}, {"JPG", false}, {"", false}};
  for (const auto& [ext, turned] : cases) {
    Result<> r = renderBuiltin(src, ext, out);
    ASSERT_TRUE(r.ok()) << r.error().message;
    VImage img = loadOut(out);
    EXPECT_EQ(img.width(), turned ? 300 : 400) << ext;
    EXPECT_TRUE(isRed(pixel(img, turned ? 290 : 10, 10))) << ext;
  }
}

TEST_F(RenderBuiltin, PutsTransparentAreasOnWhiteWithoutEnlarging) {
  ensureVips();
  // Left half fully transparent black, right half opaque blue, a middle strip half
  // transparent.
  VImage rgb =
      VImage::black(800, 600, VImage::option()->set("bands", 3)).new_from_image({0, 0, 255});
  VImage alpha = VImage::black(800, 600)
                     .new_from_image(std::vector<double>{255})
                     .insert(VImage::black(400, 600).new_from_image(std::vector<double>{0}), 0, 0);
  alpha = alpha.insert(VImage::black(100, 600).new_from_image(std::vector<double>{128}), 400, 0);
  VImage rgba = rgb.insert(VImage::black(400, 600, VImage::option()->set("bands", 3)), 0, 0)
                    .bandjoin(alpha)
                    .cast(VIPS_FORMAT_UCHAR);
  std::string src = dir / "sticker.png";
  rgba.pngsave(src.c_str());

  Result<> r = renderBuiltin(src, "png", out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  VImage img = loadOut(out);
  EXPECT_EQ(img.width(), 800);
  EXPECT_EQ(img.height(), 600);
  EXPECT_EQ(img.bands(), 3);
  Rgb clear = pixel(img, 100, 300), half = pixel(img, 450, 300), solid = pixel(img, 700, 300);
  EXPECT_GE(clear.r, 250);
  EXPECT_GE(clear.g, 250);
  EXPECT_GE(clear.b, 250);
  EXPECT_NEAR(half.r, 127, 12);  // blue over white at half strength is lighter blue
  EXPECT_GE(half.b, 245);
  EXPECT_LE(solid.r, 10);
  EXPECT_GE(solid.b, 245);
}

TEST_F(RenderBuiltin, ThinPicturesKeepAtLeastOnePixel) {
  struct Case {
    int w, h;
    int ow, oh;
    std::string ext;
  };
  const Case cases[] = {
      {1, 5000, 1, 1200, "png"},
      {5000, 1, 1200, 1, "png"},
      {5000, 3, 1200, 1, "png"},
      // A JPEG shrunk on load must keep a pixel on its short side too.
      {32784, 4, 1200, 1, "jpg"},
      {4, 32784, 1, 1200, "jpg"},
  };
  for (const auto& c : cases) {
    std::string src = dir / ("thin." + c.ext);
    VImage img = marked(c.w, c.h, {200, 10, 10}, {200, 10, 10}, 1);
    if (c.ext == "png")
      img.pngsave(src.c_str());
    else
      saveJpeg(img, src, 0);
    Result<> r = renderBuiltin(src, c.ext, out);
    ASSERT_TRUE(r.ok()) << r.error().message;
    VImage made = loadOut(out);
    EXPECT_EQ(made.width(), c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(made.height(), c.oh) << c.w << "x" << c.h;
  }
}

// Every built-in format is known by its content: the files here all carry a misleading name.
TEST_F(RenderBuiltin, RecognisesEachFormatByContent) {
  VImage pic = marked(300, 200, {20, 160, 40}, {255, 0, 0}, 30);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> save;
  };
  std::vector<Case> cases = {
      {"jpeg", [&](const std::string& p) { pic.jpegsave(p.c_str()); }},
      {"png", [&](const std::string& p) { pic.pngsave(p.c_str()); }},
      {"gif", [&](const std::string& p) { pic.gifsave(p.c_str()); }},
      {"webp", [&](const std::string& p) { pic.webpsave(p.c_str()); }},
      {"tiff", [&](const std::string& p) { pic.tiffsave(p.c_str()); }},
  };
  if (vips_type_find("VipsOperation", "magicksave") != 0)
    cases.push_back({"bmp", [&](const std::string& p) {
                       pic.magicksave(p.c_str(), VImage::option()->set("format", "bmp"));
                     }});
  for (const auto& c : cases) {
    std::string src = dir / (std::string("picture-") + c.name + ".dat");
    c.save(src);
    Result<> r = renderBuiltin(src, "dat", out);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    VImage img = loadOut(out);
    EXPECT_EQ(img.width(), 300) << c.name;
    EXPECT_EQ(img.height(), 200) << c.name;
    EXPECT_TRUE(isRed(pixel(img, 10, 10))) << c.name;
    EXPECT_FALSE(isRed(pixel(img, 200, 150))) << c.name;
  }
}

// Only the first frame of an animation becomes the card's picture.
TEST_F(RenderBuiltin, TakesTheFirstFrameOfAGif) {
  VImage red = marked(60, 40, {255, 0, 0}, {255, 0, 0}, 1);
  VImage blue = marked(60, 40, {0, 0, 255}, {0, 0, 255}, 1);
  VImage strip = red.join(blue, VIPS_DIRECTION_VERTICAL).copy();
  strip.set("page-height", 40);
  std::string src = dir / "anim.gif";
  strip.gifsave(src.c_str());
  Result<> r = renderBuiltin(src, "gif", out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  VImage img = loadOut(out);
  EXPECT_EQ(img.height(), 40);
  EXPECT_TRUE(isRed(pixel(img, 30, 20)));
}

// A picture above the limit is refused from its header alone: the file below has no pixel
// data, so any attempt to decode it would fail with a decoder's error instead. One pixel
// fewer than the limit passes the check and does reach the decoder.
TEST_F(RenderBuiltin, RefusesHugePicturesBeforeDecoding) {
  struct Case {
    uint32_t w, h;
    bool refused;
  };
  const Case cases[] = {{10000, 8001, true}, {9000, 9000, true}, {10000, 8000, false}};
  for (const auto& c : cases) {
    std::string src = dir / "huge.png";
    writeFile(src, pngHeaderOnly(c.w, c.h));
    Result<> r = renderBuiltin(src, "png", out);
    ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
    if (c.refused)
      EXPECT_EQ(r.error().message, kNoPreview) << c.w << "x" << c.h;
    else
      EXPECT_NE(r.error().message, kNoPreview) << c.w << "x" << c.h;
  }
}

TEST_F(RenderBuiltin, RejectsDamagedAndUnknownFiles) {
  std::string good = dir / "good.jpg";
  saveJpeg(marked(640, 480, {30, 120, 30}, {255, 0, 0}, 40), good, 0);
  std::string bytes = readFileText(good);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"jpeg header then noise", "\xFF\xD8\xFF\xE0" + std::string(600, '\x5A')},
      {"jpeg cut in half", bytes.substr(0, bytes.size() / 2)},
      {"text", "just some words, not a picture\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    std::string src = dir / "broken.jpg";
    writeFile(src, c.content);
    ::unlink(out.c_str());
    Result<> r = renderBuiltin(src, "jpg", out);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message, "") << c.name;
  }
  Result<> missing = renderBuiltin(dir / "nothing-here.jpg", "jpg", out);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("nothing-here.jpg"), std::string::npos);
}

// The thumbnail is private whatever the creation mask, and replaces an older file's mode.
TEST_F(RenderBuiltin, WritesAPrivateJpegWithoutMetadata) {
  std::string src = dir / "photo.jpg";
  saveJpeg(marked(300, 200, {30, 120, 30}, {255, 0, 0}, 30), src, 6);
  writeFile(out, "old");
  ::chmod(out.c_str(), 0666);
  mode_t old = ::umask(0);
  Result<> r = renderBuiltin(src, "jpg", out);
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string jpeg = readFileText(out);
  ASSERT_GE(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // Turned already: a viewer that honours EXIF must not turn it a second time.
  EXPECT_EQ(jpegOrientation(jpeg), 1);
  EXPECT_EQ(jpeg.find("Exif"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Text

TEST(TextPreview, TableOfFiles) {
  TempDir dir;
  std::string lines100, lines80, lines79;
  for (int i = 1; i <= 100; ++i) lines100 += "line " + std::to_string(i) + "\n";
  for (int i = 1; i <= 80; ++i) lines80 += "line " + std::to_string(i) + "\n";
  for (int i = 1; i <= 79; ++i) lines79 += "line " + std::to_string(i) + "\n";
  auto firstLines = [&](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
    return s;
  };
  const std::string ascii5999(5999, 'a'), ascii5998(5998, 'a');
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // kNoPreview for "no preview"
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "hello\nworld", "hello\nworld"},
      {"two-byte character split at 6000", ascii5999 + "\xC3\xA9" + "tail", ascii5999},
      {"three-byte character split at 6000", ascii5998 + "\xE2\x82\xAC", ascii5998},
      {"character ending exactly at 6000", ascii5998 + "\xC3\xA9" + "tail", ascii5998 + "\xC3\xA9"},
      {"invalid byte cuts the text", "caf\xC3\xA9 ok \xFF then more", "caf\xC3\xA9 ok "},
      {"overlong form is invalid", "ab\xC0\xAF", "ab"},
      {"surrogate is invalid", "ab\xED\xA0\x80z", "ab"},
      {"zero byte", std::string("text\0more", 9), std::string(kNoPreview)},
      {"zero byte at 6000", std::string(5999, 'a') + std::string(1, '\0'), std::string(kNoPreview)},
      {"zero byte beyond 6000", std::string(6000, 'a') + std::string(1, '\0'),
       std::string(6000, 'a')},
      {"more than 80 lines", lines100, firstLines(80)},
      {"exactly 80 lines", lines80, firstLines(80)},
      {"79 lines keep the last break", lines79, lines79},
      {"carriage returns stay", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "note.txt";
    writeFile(path, c.content);
    Result<std::string> r = TextPreview(path);
    if (c.want == kNoPreview) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, kNoPreview) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  Result<std::string> missing = TextPreview(dir / "absent.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message, kNoPreview);
  // A folder opens but cannot be read: a read failure, not "no preview".
  Result<std::string> folder = TextPreview(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().message, kNoPreview);
}

TEST(TextPreview, IsTextLikeTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"md", true},   {"txt", true},   {"csv", true},  {"tsv", true},         {"log", true},
      {"ics", true},  {"vcf", true},   {"xml", true},  {"py", true},          {"json", true},
      {"cpp", true},  {"sh", true},    {"env", true},  {"html", true},        {"pdf", false},
      {"rtf", false}, {"docx", false}, {"jpg", false}, {"zip", false},        {"", false},
      {"TXT", false}, {".txt", false}, {"eml", false}, {"unknownext", false},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(IsTextLike(ext), want) << ext;
}

}  // namespace
}  // namespace quillmoss
