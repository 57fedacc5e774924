#include "agent/local_api.h"

#include <curl/curl.h>
#include <qrencode.h>

#include <memory>
#include <optional>
#include <thread>
#include <vips/vips8>

#include "agent/agent.h"
#include "platform/platform.h"
#include "util/encoding.h"
#include "util/json_reply.h"

namespace quillmoss {
namespace {

constexpr int kQRSize = 360;
constexpr int kQuietModules = 4;

struct UrlParts {
  std::string scheme, host, port, user, path;
};

std::optional<UrlParts> parseURL(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart what) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), what, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT),
                  part(CURLUPART_USER), part(CURLUPART_PATH)};
}

}  // namespace

bool isLinkPage(const std::string& page, const std::string& cloudBase) {
  auto p = parseURL(page);
  if (!p || p->path != "/link" || p->host.empty() || !p->user.empty()) return false;
  if (p->scheme == "https") return true;
  auto b = parseURL(cloudBase);
  return b && b->scheme == p->scheme && b->host == p->host && b->port == p->port;
}

std::string qrDataURI(std::string_view text) {
  std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) return "";
  const int modules = qr->width + 2 * kQuietModules;
  const int scale = std::max(1, kQRSize / modules);
  const int offset = (kQRSize - scale * qr->width) / 2;
  std::vector<unsigned char> pixels(kQRSize * kQRSize, 255);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if (!(qr->data[y * qr->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        int py = offset + y * scale + dy;
        if (py < 0 || py >= kQRSize) continue;
        for (int dx = 0; dx < scale; ++dx) {
          int px = offset + x * scale + dx;
          if (px >= 0 && px < kQRSize) pixels[py * kQRSize + px] = 0;
        }
      }
    }
  }
  try {
    auto img = vips::VImage::new_from_memory(pixels.data(), pixels.size(), kQRSize, kQRSize, 1,
                                             VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".png", &buf, &len);
    std::string png(static_cast<const char*>(buf), len);
    g_free(buf);
    return "data:image/png;base64," + base64Std(png);
  } catch (const vips::VError&) {
    return "";
  }
}

Mux localMux(Agent& a) {
  Mux m;
  using P = const RouteParams&;
  m.handle("GET /local/ping", [&a](const http::Request&, http::Response& r, P) {
    Json j = Json::object();
    j["app"] = "quillmoss";
    j["version"] = a.Version;
    jsonOut(r, j);
  });
  m.handle("POST /local/quit", [&a](const http::Request&, http::Response& r, P) {
    jsonOut(r, Json{{"ok", true}});
    // Later, so that the reply reaches the caller before the server shuts down.
    std::thread([&a] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      a.requestQuit();
    }).detach();
  });

  m.handle("POST /local/link", [&a](const http::Request& q, http::Response& r, P) {
    auto st = a.StartLink(q.cancel);
    if (!st) return jsonErr(r, 502, "Couldn't reach Quillmoss's service: " + st.error().message);
    const Config snap = a.Cfg.Snapshot();
    if (snap.BrowserAllowed() && isLinkPage(st->verify_url, snap.Cloud))
      a.platform.OpenURL(st->verify_url);
    jsonOut(r, st->toJson());
  });
  m.handle("POST /local/unlink", [&a](const http::Request& q, http::Response& r, P) {
    a.Unlink(q.cancel);
    jsonOut(r, Json{{"ok", true}});
  });
  m.handle("POST /local/pair", [&a](const http::Request& q, http::Response& r, P) {
    auto pair = a.Cloud->PairCode(q.cancel);
    if (!pair) {
      if (pair.error().is(Errc::device_not_authorised)) a.forgetLink();
      return jsonErr(r, 502, pair.error().message);
    }
    Json j = Json::object();
    j["expires"] = pair->Expires;
    j["qr"] = qrDataURI(pair->URL);
    j["url"] = pair->URL;
    jsonOut(r, j);
  });
  return m;
}

}  // namespace quillmoss
