/*
 * Answers the dashboard's requests on this computer. localMux builds the routes; each handler
 * works on the shared LocalContext, takes a snapshot of the config to read it and goes through
 * cfg.Update to change it, then writes one JSON reply. Settings are checked in full before being
 * stored, and their effects, login start and rescan, come after. The phone links shown as QR codes
 * combine LANAddresses, the configured port and token, and qrDataURI. Handlers that end the
 * program write their reply first and quit after a delay.
 */
#include "api/local_api.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <qrencode.h>

#include <memory>
#include <optional>
#include <cstring>
#include <vips/vips8>

#include "api/phone_api.h"
#include "platform/platform.h"
#include "util/encoding.h"
#include "http/json_reply.h"
#include "util/log.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

constexpr int kQRSize = 360;
// Blank modules kept free on each side of the code, counted when the scale is chosen; scanners
// need this margin to find the code's edges.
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
    // curl allocates each part it returns, so it is copied and freed here; curl_free accepts the
    // null left by a failed call.
    curl_free(v);
    return out;
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT),
                  part(CURLUPART_USER), part(CURLUPART_PATH)};
}

// One string per folder list, used to compare two lists. Order counts: the same folders in another
// order give another string, and so a rescan.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out;
}

// The folder list as the user typed it, checked and made absolute; the error names the first
// entry that is not a folder inside the home folder.
Result<std::vector<std::string>> cleanRoots(const std::vector<std::string>& given,
                                            const std::string& home) {
  std::vector<std::string> out;
  for (const auto& entry : given) {
    std::string p(trimUnicodeSpace(entry));
    // With a home of /home/u, "~" becomes /home/u and "~/Pictures" becomes /home/u/Pictures. The
    // slash is removed first so that joinPath gets a relative rest.
    if (p.starts_with("~")) {
      std::string_view rest = std::string_view(p).substr(1);
      if (rest.starts_with("/")) rest.remove_prefix(1);
      p = rest.empty() ? home : joinPath(home, rest);
    }
    if (!isDirectory(p)) return Error("not a folder: " + p);
    if (!within(p, home)) return Error("folders must be inside your home folder: " + p);
    out.push_back(cleanPath(p));
  }
  return out;
}

// The dashboard's whole picture in one object. The config fields come from a single snapshot, so
// they belong together even when a setting changes meanwhile; the status was built by the caller
// before this and is moved in.
Json localState(LocalContext& a, Json status) {
  const Config snap = a.cfg.Snapshot();
  auto [exe, needsMove] = a.platform.InstallLocation();
  Json j = Json::object();
  j["account"] = snap.Account;
  j["autostart"] = a.platform.AutostartEnabled();
  j["bin"] = snap.BinDir();
  j["cloud"] = snap.Cloud;
  j["exe"] = exe;
  j["home"] = snap.Home;
  j["latest"] = a.newestVersion.load();
  j["link"] = a.account.link().toJson();
  j["needs_move"] = needsMove;
  j["onboarded"] = snap.Onboarded;
  j["settings"] = snap.Settings.toJson(true);
  j["status"] = std::move(status);
  return j;
}

// Replaces the settings as a whole: the new value starts from a fresh Settings, not from the
// stored one. Every check comes before the update, so a refused request changes nothing.
void localSettings(LocalContext& a, const http::Request& q, http::Response& r) {
  auto body = readJSON(q);
  if (!body || !body->is_object()) return jsonErr(r, 400, "bad request");
  Settings s;
  if (!s.fromJson(*body)) return jsonErr(r, 400, "bad request");
  if (!parseHHMM(s.DailyTime)) return jsonErr(r, 400, "daily time must look like 19:00");
  const std::string home = a.cfg.Snapshot().Home;
  auto roots = cleanRoots(s.Roots, home);
  if (!roots) return jsonErr(r, 400, roots.error().message);
  s.Roots = std::move(*roots);
  // Raises a smaller threshold to 10, so 3 is stored as 10 and 50 stays 50.
  s.LargeMB = std::max<int64_t>(s.LargeMB, 10);

  std::vector<std::string> before;
  bool demo = false;
  // The old folders and the demo flag are taken from the very Config being changed, not from the
  // earlier snapshot, so the comparison below is with what this update really replaced.
  auto saved = a.cfg.Update([&](Config& c) {
    before = c.Settings.Roots;
    demo = c.Demo;
    c.Settings = s;
  });
  if (!saved) return jsonErr(r, 500, saved.error().message);

  // The settings are already stored here, so a failure to change login start is passed on as a
  // warning beside "ok" and does not turn the reply into an error. Demo mode leaves the system's
  // login setting alone.
  std::string warning;
  if (!demo && s.Autostart != a.platform.AutostartEnabled()) {
    if (auto set = a.platform.SetAutostart(s.Autostart); !set)
      warning = "Start at login: " + set.error().message;
  }
  // Must follow the update, so that a scan started here can find the new folders in the config.
  if (joined(before) != joined(s.Roots)) a.startScan();
  Json j = Json::object();
  j["ok"] = true;
  j["warning"] = warning;
  // What was stored, which may differ from what was sent (a size below the least allowed,
  // folders written out in full), so the page can show it at once.
  j["settings"] = s.toJson(true);
  jsonOut(r, j);
}

// One link and QR code for each labelled address. Port and token come from the same snapshot, so a
// link never mixes old and new values. With no address the result is JSON null, not an empty
// array, and the page has to expect that.
Json lanEntries(LocalContext& a) {
  const Config snap = a.cfg.Snapshot();
  Json list = Json::array();
  for (const auto& addr : a.lanAddresses()) {
    std::string link = "http://" + addr.IP + ":" + std::to_string(snap.Port) + "/m?k=" +
                       snap.LANToken;
    Json e = Json::object();
    e["label"] = addr.Label;
    e["qr"] = qrDataURI(link);
    e["url"] = link;
    list.push_back(std::move(e));
  }
  if (list.empty()) return nullptr;
  return list;
}

}  // namespace

std::string lanLabel(uint32_t ip) {
  auto in = [ip](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x64400000u, 10)) return "Tailscale";
  if (in(0x0A000000u, 8) || in(0xAC100000u, 12) || in(0xC0A80000u, 16)) return "Same Wi-Fi";
  return "";
}

std::vector<Address> LANAddresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Frees the whole list on every way out; the entries point into it, so nothing may keep a
  // pointer to them after the return.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the null check has to come before the
    // family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      // A mapped address, ::ffff:a.b.c.d, holds its IPv4 part in the last 4 of its 16 bytes,
      // already in network order like sin_addr.
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    // lanLabel compares host-order numbers, hence ntohl; an address without a label is left out of
    // the list.
    std::string label = lanLabel(ntohl(v4.s_addr));
    if (label.empty()) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    out.push_back({text, std::move(label)});
  }
  return out;
}

// The path must be exactly "/link", and a URL with a user part is refused, since text before the
// "@" can look like the host. HTTPS then passes with any host. Another scheme passes if scheme,
// host and port all equal the service's, which allows a plain HTTP service; ports are compared as
// written, so ":80" and no port differ.
bool isLinkPage(const std::string& page, const std::string& cloudBase) {
  auto p = parseURL(page);
  if (!p || p->path != "/link" || p->host.empty() || !p->user.empty()) return false;
  if (p->scheme == "https") return true;
  auto b = parseURL(cloudBase);
  return b && b->scheme == p->scheme && b->host == p->host && b->port == p->port;
}

std::string qrDataURI(std::string_view text) {
  // The encoder wants a NUL-terminated string, which a string_view does not promise. Version 0
  // below lets it pick the smallest code that fits.
  std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) return "";
  const int modules = qr->width + 2 * kQuietModules;
  // Whole pixels per module keep the edges sharp. A code 29 modules wide counts as 37 with its
  // margins, so the scale is 360 / 37 = 9; it covers 261 pixels and starts at (360 - 261) / 2 =
  // 49, more than the 36 pixels that four modules need.
  const int scale = std::max(1, kQRSize / modules);
  const int offset = (kQRSize - scale * qr->width) / 2;
  std::vector<unsigned char> pixels(kQRSize * kQRSize, 255);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // The lowest bit of each byte tells dark from light; the other bits describe the module's
      // role and are ignored.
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
    // The image refers to `pixels` without copying it, so the vector has to live until the PNG is
    // written.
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

// The handlers hold `a` by reference, so the context must outlive the router.
Mux localMux(LocalContext& a) {
  Mux m;
  using P = const RouteParams&;
  m.handle("GET /local/ping", [&a](const http::Request&, http::Response& r, P) {
    Json j = Json::object();
    j["app"] = "quillmoss";
    j["version"] = a.version;
    jsonOut(r, j);
  });
  m.handle("POST /local/quit", [&a](const http::Request&, http::Response& r, P) {
    jsonOut(r, Json{{"ok", true}});
    // The delay gives the reply time to reach the page before the program ends.
    a.quitAfter(std::chrono::milliseconds(300));
  });
  m.handle("GET /local/state", [&a](const http::Request&, http::Response& r, P) {
    auto status = buildStatus(a);
    if (!status) return jsonErr(r, 500, status.error().message);
    jsonOut(r, localState(a, std::move(*status)));
  });
  m.handle("POST /local/settings", [&a](const http::Request& q, http::Response& r, P) {
    localSettings(a, q, r);
  });
  m.handle("GET /local/lan", [&a](const http::Request&, http::Response& r, P) {
    Json j = Json::object();
    j["addresses"] = lanEntries(a);
    jsonOut(r, j);
  });
  m.handle("POST /local/lan/reset", [&a](const http::Request&, http::Response& r, P) {
    // Links and QR codes already on screen still carry the old token; the page has to ask for
    // /local/lan again to get the new one.
    auto saved = a.cfg.Update([](Config& c) { c.LANToken = RandomToken(24); });
    if (!saved) return jsonErr(r, 500, saved.error().message);
    jsonOut(r, Json{{"ok", true}});
  });
  m.handle("POST /local/reveal-bin", [&a](const http::Request&, http::Response& r, P) {
    const std::string bin = a.cfg.Snapshot().BinDir();
    // The bin folder may not exist yet, so it is made before it is shown.
    if (makeDirs(bin, 0755)) a.platform.Reveal(bin);
    jsonOut(r, Json{{"ok", true}});
  });
  m.handle("POST /local/install", [&a](const http::Request&, http::Response& r, P) {
    auto installed = a.platform.SelfInstall();
    if (!installed) return jsonErr(r, 500, installed.error().message);
    jsonOut(r, Json{{"ok", true}});
    // Set before the quit is scheduled, so the path is in place when the program ends.
    a.setRelaunchPath(*installed);
    a.quitAfter(std::chrono::milliseconds(500));
  });
  m.handle("POST /local/onboarded", [&a](const http::Request&, http::Response& r, P) {
    auto saved = a.cfg.Update([](Config& c) { c.Onboarded = true; });
    if (!saved) return jsonErr(r, 500, saved.error().message);
    jsonOut(r, Json{{"ok", true}});
  });

  m.handle("POST /local/link", [&a](const http::Request& q, http::Response& r, P) {
    auto st = a.account.StartLink(q.cancel);
    if (!st) return jsonErr(r, 502, "Couldn't reach Quillmoss's service: " + st.error().message);
    const Config snap = a.cfg.Snapshot();
    // The browser is opened here only if the config allows it and the address passes isLinkPage.
    // The link state is returned in either case, so the page can carry on without it.
    if (snap.BrowserAllowed() && isLinkPage(st->verify_url, snap.Cloud))
      a.platform.OpenURL(st->verify_url);
    jsonOut(r, st->toJson());
  });
  m.handle("POST /local/unlink", [&a](const http::Request& q, http::Response& r, P) {
    a.account.Unlink(q.cancel);
    jsonOut(r, Json{{"ok", true}});
  });
  m.handle("POST /local/pair", [&a](const http::Request& q, http::Response& r, P) {
    auto pair = a.cloud.PairCode(q.cancel);
    if (!pair) {
      // When the service refuses this device as not authorised, the stored link is dropped too, so
      // the dashboard does not go on showing a link that no longer works. The request itself still
      // fails with 502.
      if (pair.error().is(Errc::device_not_authorised)) a.account.forgetLink();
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
