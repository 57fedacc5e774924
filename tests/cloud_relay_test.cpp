// The stand-in cloud service's relay and Web Push, seen from both ends: a fake computer on
// the WebSocket written here, the phone as plain HTTP with its cookie, and a push service
// that decrypts what it receives.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "http/server.h"
#include "cloud/service.h"
#include "proto/frame.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "http/client.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/sqlite.h"

namespace quillmoss {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Start of the service's clock in these tests. The fixture copies it into `now`, which the service
// reads through `opts.clock`, so a test reaches an expiry by adding seconds instead of sleeping.
constexpr int64_t kNow = 1797292800 + 3600;  // 2026-12-15 01:00:00 UTC

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string b64url(std::string_view bytes) {
  return base64UrlNoPad(bytes);
}

// Swaps the two URL-safe characters back and restores the padding that `unbase64` is given. A
// 65-byte key point arrives as 87 characters, so one '=' is added to reach 88.
std::string unb64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  return unbase64(s);
}

// ---- the phone: HTTP with the headers in view ----

struct PhoneReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // first value, by lower-case name
  std::string body;
  Json json() const { return parseJson(body).value_or(Json()); }
  // A header that is absent and one that is present but empty both read as "", so a test expecting
  // "" accepts either.
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// Makes one blocking call on a fresh connection. Redirects are not followed, so callers see the
// 302 and its cookie, and the target is sent as written, so dot segments and double slashes reach
// the server unchanged. A transport error fails the test and leaves status 0.
PhoneReply phoneCall(uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = "") {
  PhoneReply out;
  try {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // `set` replaces a field of the same name, so when a list holds a header twice, the later
    // entry is the one sent.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(sock, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the parser's limit to 64 MiB, because Beast otherwise gives up on a response body
    // beyond its smaller default.
    parser.body_limit(64 << 20);
    bhttp::read(sock, buf, parser);
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (auto& f : res) {
      std::string name = std::string(f.name_string());
      // The cast through `unsigned char` matters because `tolower` is undefined for negative
      // values, which a plain `char` may hold.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // `emplace` leaves an existing entry alone, which is what makes the first value win when a
      // header repeats.
      out.headers.emplace(name, std::string(f.value()));
    }
    out.body = std::move(res.body());
  } catch (const std::exception& e) {
    ADD_FAILURE() << method << " " << target << ": " << e.what();
  }
  return out;
}

// ---- the computer: a WebSocket client that speaks the frame format ----

class FakeAgent {
 public:
  // The handshake's HTTP status: 101 when the service took the connection.
  int connect(uint16_t port, const std::string& token) {
    try {
      tcp::socket& s = ws_.next_layer();
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
        if (!token.empty()) r.set(bhttp::field::authorization, "Bearer " + token);
      }));
      ws_.read_message_max(64 << 20);
      // The asynchronous handshake is the one that keeps a declined answer for the caller.
      websocket::response_type res;
      bool done = false;
      ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), "/api/v1/relay",
                          [&](beast::error_code) { done = true; });
      // An `io_context` that ran out of work stays stopped, and `run_for` would then return at
      // once. Each wait in this class therefore restarts it first.
      ioc_.restart();
      ioc_.run_for(std::chrono::seconds(20));
      if (!done) return 0;
      // Frames carry raw bytes such as image data, while WebSocket text messages must be valid
      // UTF-8.
      ws_.binary(true);
      return static_cast<int>(res.result_int());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "connect: " << e.what();
      return 0;
    }
  }

  // The ASSERT leaves only this function, not the test that called it. A failed write is recorded
  // as a failure and the test goes on.
  void send(const proto::Header& h, const std::string& body = "") {
    auto f = proto::Encode(body, h);
    ASSERT_TRUE(f.ok());
    beast::error_code ec;
    ws_.write(asio::buffer(*f), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void hello(const std::string& version) {
    proto::Header h;
    h.Type = "hello";
    h.Version = version;
    send(h);
  }
  // The id must be the one from the request frame being answered. It is how the service finds the
  // waiting phone call, whatever order the answers come in.
  void answer(uint64_t id, int status, std::map<std::string, std::string> headers,
              const std::string& body) {
    proto::Header h;
    h.Type = "res";
    h.ID = id;
    h.Status = status;
    h.Headers = std::move(headers);
    send(h, body);
  }

  // The next frame; nullopt when the connection ended or nothing came within `wait`.
  std::optional<proto::Frame> read(std::chrono::seconds wait = std::chrono::seconds(20)) {
    if (broken_) return std::nullopt;
    beast::flat_buffer buf;
    // Stays empty until the read completes, which separates "nothing came in time" from "the read
    // ended with an error". Both give the caller nullopt, but only the first marks the stream as
    // broken.
    std::optional<beast::error_code> result;
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(wait);
    if (!result) {
      // A cancelled read leaves the stream unusable; the caller learns nothing came.
      broken_ = true;
      beast::error_code ignored;
      // Closing the socket makes the pending read finish with an error, and the second run
      // delivers that to its handler. This has to happen before returning, because the handler and
      // the read still refer to `buf` and `result` on this stack frame.
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run_for(std::chrono::seconds(5));
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    auto f = proto::Decode(beast::buffers_to_string(buf.data()));
    EXPECT_TRUE(f.ok());
    if (!f.ok()) return std::nullopt;
    return std::move(*f);
  }

  // Drops the TCP connection without a close handshake, as a computer that loses its
  // network does.
  void vanish() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  // Must stay above `ws_`, which is built on it. Members are destroyed in reverse order, so the
  // stream goes before its context does.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  bool broken_ = false;
};

// ---- the push service ----

// Records every request and answers with `status`.
class PushService {
 public:
  PushService() {
    server_.setHandler([this](const http::Request& req, http::Response& res) {
      // The handler runs on the server's threads while the test reads from its own, so both sides
      // take this lock. The request is stored before the answer is set, so whoever has seen the
      // answer will also find the request in `got()`.
      std::lock_guard lk(mu_);
      Got g{req.method, req.path, {}, req.body};
      // Names keep the case they were sent in, so tests must look them up as "TTL" or
      // "Content-Encoding" exactly.
      for (auto& f : req.headers) g.headers[std::string(f.name_string())] = std::string(f.value());
      got_.push_back(std::move(g));
      res.text(status, "");
    });
    EXPECT_TRUE(server_.listen(0).ok());
    server_.start();
  }
  // Stops the server before any member goes away. `mu_` and `got_` are declared after `server_`
  // and so are destroyed first, while a handler still running would use them.
  ~PushService() { server_.shutdown(std::chrono::seconds(1)); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // Scheme, host and port without a path. Tests compare it with the `aud` claim and with the text
  // on the account page.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  struct Got {
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  // Returns a copy, so the test can go through the list without holding the lock.
  std::vector<Got> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Atomic because a test sets it while the server's threads may be reading it.
  std::atomic<int> status{201};

 private:
  HttpServer server_;
  std::mutex mu_;
  std::vector<Got> got_;
};

// A browser's push subscription: its P-256 key pair and auth secret.
struct Browser {
  Browser() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), auth(secureRandomBytes(16)) {
    // An uncompressed P-256 point takes 65 bytes: the marker 0x04, then 32 bytes each for X and Y.
    unsigned char buf[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
    pub.assign(reinterpret_cast<char*>(buf), len);
  }
  ~Browser() { EVP_PKEY_free(key); }
  // The destructor frees `key`, so a copy would free the same key twice.
  Browser(const Browser&) = delete;
  Json subscription(const std::string& endpoint) const {
    return {{"endpoint", endpoint},
            {"expirationTime", nullptr},
            {"keys", {{"p256dh", b64url(pub)}, {"auth", b64url(auth)}}}};
  }
  EVP_PKEY* key;
  std::string auth, pub;
};

// Builds a public key from an uncompressed point. The caller owns the result and frees it. nullptr
// means that OpenSSL would not take the bytes as a key.
EVP_PKEY* publicKeyFromPoint(const std::string& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps a pointer to these bytes until `OSSL_PARAM_BLD_to_param` copies them, so
  // `point` has to stay alive up to that call.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) != 1)
    out = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
            &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// HKDF written out as RFC 5869 has it, so that the test does not share the service's path.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, size_t n) {
  // The extract step, followed by a single expand block, which is one HMAC of 32 bytes. That
  // limits `n` to 32. The callers here ask for 32, 16 and 12.
  std::string prk = hmacSha256(salt, ikm);
  return hmacSha256(prk, std::string(info) + '\x01').substr(0, n);
}

// Undoes RFC 8291 / RFC 8188 for one record; "" with a failure when anything is off.
std::string decryptPush(const Browser& b, const std::string& body) {
  // The fixed part of the header is 21 bytes: a 16-byte salt, a 4-byte record size and one byte
  // for the length of the key id that follows.
  if (body.size() < 21) {
    ADD_FAILURE() << "push body too short";
    return "";
  }
  std::string salt = body.substr(0, 16);
  // The record size is big-endian, so the bytes 00 00 10 00 give 4096. Without the `uint8_t` casts
  // a byte of 0x80 or more could be sign-extended and spoil the higher bits.
  uint32_t rs = (uint8_t(body[16]) << 24) | (uint8_t(body[17]) << 16) | (uint8_t(body[18]) << 8) |
                uint8_t(body[19]);
  size_t idlen = uint8_t(body[20]);
  EXPECT_EQ(idlen, 65u);
  // The key id is the sender's public key for this message. With the browser's private key it
  // yields the same shared secret that the sender had.
  std::string asPublic = body.substr(21, idlen);
  std::string cipher = body.substr(21 + idlen);
  EXPECT_LE(cipher.size(), rs) << "one record";

  EVP_PKEY* as = publicKeyFromPoint(asPublic);
  if (!as) {
    ADD_FAILURE() << "key id is not a P-256 point";
    return "";
  }
  // ECDH between the browser's private key and the sender's public one. On P-256 the shared secret
  // is 32 bytes.
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, b.key, nullptr);
  size_t slen = 32;
  std::string shared(32, '\0');
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, as);
  EVP_PKEY_derive(dctx, reinterpret_cast<unsigned char*>(shared.data()), &slen);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(as);

  // The auth secret and both public keys go into the key, the browser's first and the sender's
  // second. Swapping them gives another key and the tag check fails. The '\0' is appended
  // separately because a string built from a literal stops at its first NUL.
  std::string ikm =
      hkdf(b.auth, shared, std::string("WebPush: info") + '\0' + b.pub + asPublic, 32);
  std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  // The derived nonce is used as it is, which holds for the first record. This function handles
  // one record, so no counter has to be mixed in.
  std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce") + '\0', 12);

  if (cipher.size() < 16) return "";
  // AES-GCM's 16-byte tag sits at the end of the record. It is cut off here and handed to OpenSSL
  // separately, since it is not part of the ciphertext.
  std::string tag = cipher.substr(cipher.size() - 16);
  cipher.resize(cipher.size() - 16);
  std::string plain(cipher.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(cek.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n,
                    reinterpret_cast<const unsigned char*>(cipher.data()),
                    static_cast<int>(cipher.size()));
  // The tag must be set before the final call, which is where it is compared. Until that call
  // succeeds the bytes in `plain` are unverified.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &fin);
  EVP_CIPHER_CTX_free(c);
  if (ok != 1) {
    ADD_FAILURE() << "the push body does not decrypt";
    return "";
  }
  // The last record ends with the delimiter 2, after any padding zeros.
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  if (plain.empty() || plain.back() != '\x02') {
    ADD_FAILURE() << "no last-record delimiter";
    return "";
  }
  plain.pop_back();
  return plain;
}

// Checks an ES256 JWT against the 65-byte public key; its claims, or null.
Json verifyJwt(const std::string& jwt, const std::string& publicPoint) {
  // The signature starts after the last dot. Text with no dot, or with just one, is not a token
  // and gives null without a failure of its own, so the caller's checks on the claims have to
  // notice it.
  auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
  if (d1 == std::string::npos || d1 == d2) return Json();
  Json header = parseJson(unb64url(jwt.substr(0, d1))).value_or(Json());
  EXPECT_EQ(header.value("alg", ""), "ES256");
  std::string raw = unb64url(jwt.substr(d2 + 1));
  // ES256 signatures in a JWT are R and S side by side, 32 bytes each. OpenSSL's verify call wants
  // them DER-encoded, hence the conversion below.
  if (raw.size() != 64) {
    ADD_FAILURE() << "signature is " << raw.size() << " bytes";
    return Json();
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // `ECDSA_SIG_set0` takes ownership of both numbers, so freeing `sig` frees them too and they
  // must not be freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  // Starting from nullptr makes `i2d_ECDSA_SIG` allocate the buffer, which is released with
  // `OPENSSL_free` further down.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* key = publicKeyFromPoint(publicPoint);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the first two parts in their encoded form, including the dot between
  // them: "aaa.bbbb" out of "aaa.bbbb.cc".
  std::string input = jwt.substr(0, d2);
  // A point that gave no key sets `ok` to 0, so it ends in the same failure as a wrong signature
  // and the cleanup still runs.
  int ok = key ? EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) : 0;
  if (ok == 1)
    ok = EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  if (ok != 1) {
    ADD_FAILURE() << "JWT signature does not verify";
    return Json();
  }
  // The claims are decoded only once the signature has verified. In "aaa.bbbb.cc" the dots are at
  // 3 and 8, so four characters are taken from position 4.
  return parseJson(unb64url(jwt.substr(d1 + 1, d2 - d1 - 1))).value_or(Json());
}

// ---- the fixture: a service with one linked computer and one paired phone ----

class CloudRelayTest : public ::testing::Test {
 protected:
  // The relay timeout is a parameter so that a derived fixture can shorten it. The 64 workers are
  // more than the fifty phone calls that one test keeps open at the same time.
  explicit CloudRelayTest(std::chrono::milliseconds relayTimeout = std::chrono::seconds(20))
      : server(HttpServerOptions{.workerThreads = 64}) {
    // Reads the clock afresh on each call, so a change to `now` takes effect at once. `now` is
    // atomic because the service may ask from a server thread.
    opts.clock = [this] { return now.load(); };
    opts.relayTimeout = relayTimeout;
  }
  // The order matters. Listening on port 0 comes first because the chosen port is part of the
  // service's base URL. The handlers are installed before the server starts, and linking and
  // pairing come last because they are real HTTP calls to it.
  void SetUp() override {
    ASSERT_TRUE(server.listen(0).ok());
    port = server.port();
    base = "http://127.0.0.1:" + std::to_string(port);
    opts.dataDir = dir / "data";
    opts.baseUrl = base;
    service = std::make_unique<cloud::CloudService>(opts);
    ASSERT_TRUE(service->open().ok());
    server.setHandler(service->handler());
    server.setUpgradeHook(service->upgradeHook());
    server.start();
    token = link("ana@example.com", "Ana's laptop");
    cookie = pairPhone(token);
    ASSERT_FALSE(cookie.empty());
  }
  // Relay connections are ended while the service and the server both still exist. The server then
  // gets one second to finish.
  void TearDown() override {
    service->closeRelays();
    server.shutdown(std::chrono::seconds(1));
  }

  // Calls the service as a computer would and returns the JSON answer, or null when there is none.
  // The HTTP status is not passed on, so a caller that cares about the outcome has to read it from
  // the JSON.
  Json post(const std::string& path, const Json& body, const std::string& bearer = "") {
    HttpCall c;
    c.method = "POST";
    c.url = base + path;
    c.body = encodeJson(body);
    // Keeps the call to the loopback address from being sent through a proxy.
    c.useProxy = false;
    c.headers.push_back({"Content-Type", "application/json"});
    if (!bearer.empty()) c.headers.push_back({"Authorization", "Bearer " + bearer});
    auto r = httpCall(c, CancelToken());
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return Json();
    return parseJson(r->body).value_or(Json());
  }
  // Walks the whole linking flow and returns the computer's token. Start yields two codes: the
  // user code is approved through the form under the given email, and the device code is then
  // exchanged for the token by polling.
  std::string link(const std::string& email, const std::string& name) {
    Json s = post("/api/v1/device/start", {{"name", name}, {"os", "linux"}, {"version", "1.0.0"}});
    HttpCall c;
    c.method = "POST";
    c.url = base + "/link";
    c.useProxy = false;
    c.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    c.body = "email=" + email + "&code=" + s.value("user_code", "") + "&decision=approve";
    EXPECT_TRUE(httpCall(c, CancelToken()).ok());
    Json p = post("/api/v1/device/poll", {{"device_code", s.value("device_code", "")}});
    return p.value("device_token", "");
  }
  // Opens a fresh pairing link like a phone's camera would; the cookie it set, or "".
  std::string pairPhone(const std::string& deviceToken) {
    std::string url = post("/api/v1/device/pair", Json::object(), deviceToken).value("url", "");
    auto r = phoneCall(port, "GET", url.substr(base.size()));
    std::smatch m;
    std::string setCookie = r.header("set-cookie");
    // The match stops at the first semicolon, so "qm_phone=abc; Path=/" yields "abc" without the
    // attributes.
    if (!std::regex_search(setCookie, m, std::regex("qm_phone=([^;]+)"))) return "";
    return m[1];
  }
  // Reads `cookie` at the time of the call, so a test can act as another phone by assigning that
  // field. The X-Quillmoss header is added too, because changes are refused without it.
  std::vector<std::pair<std::string, std::string>> phoneHeaders(
      std::vector<std::pair<std::string, std::string>> more = {}) {
    more.push_back({"Cookie", "qm_phone=" + cookie});
    more.push_back({"X-Quillmoss", "1"});
    return more;
  }
  PhoneReply api(const std::string& method, const std::string& path, const std::string& body = "",
                 std::vector<std::pair<std::string, std::string>> more = {}) {
    if (!body.empty()) more.push_back({"Content-Type", "application/json"});
    return phoneCall(port, method, "/app/api/" + path, phoneHeaders(std::move(more)), body);
  }
  // An agent that has said hello and is therefore connected.
  std::unique_ptr<FakeAgent> connectAgent(const std::string& version = "1.0.0") {
    auto a = std::make_unique<FakeAgent>();
    EXPECT_EQ(a->connect(port, token), 101);
    a->hello(version);
    // The hello frame gets no reply, so the wait polls the phone's hello call. The service answers
    // that one itself, and so the agent has no request frame to deal with yet.
    EXPECT_TRUE(waitFor([&] { return api("GET", "hello").json().value("version", "") == version; }));
    return a;
  }
  // The number of comma-separated columns between SELECT and FROM: enough for these queries.
  static int columns(const std::string& query) {
    // Position 7 is just past "SELECT ". For "SELECT status, error FROM pushes" the list is
    // "status, error", whose one comma makes two columns. A comma inside a function call would be
    // counted as well.
    std::string list = query.substr(7, query.find(" FROM ") - 7);
    return 1 + static_cast<int>(std::count(list.begin(), list.end(), ','));
  }
  // Reads the service's database file through a connection of its own, while the service is
  // running. Values come back as text, so a numeric status is compared with "201".
  std::vector<std::vector<std::string>> rows(const std::string& query) {
    auto pool = sql::Pool::open(joinPath(opts.dataDir, "cloud.db"), 1);
    EXPECT_TRUE(pool.ok());
    std::vector<std::vector<std::string>> out;
    if (!pool.ok()) return out;
    auto lease = (*pool)->acquire();
    auto st = (*lease)->prepare(query);
    EXPECT_TRUE(st.ok());
    for (;;) {
      auto r = st->step();
      if (!r.ok() || !*r) break;
      std::vector<std::string> row;
      for (int i = 0; i < columns(query); ++i) row.push_back(st->text(i));
      out.push_back(std::move(row));
    }
    return out;
  }

  // The order of these members matters at destruction, which runs from the bottom up. The server
  // goes before the service whose handlers it holds, and the directory goes last, after whatever
  // uses files in it.
  TempDir dir;
  std::atomic<int64_t> now{kNow};
  cloud::CloudOptions opts;
  std::unique_ptr<cloud::CloudService> service;
  HttpServer server;
  uint16_t port = 0;
  std::string base, token, cookie;
};

// ---- the computer's connection ----

using CloudRelayAgent = CloudRelayTest;

TEST_F(CloudRelayAgent, HandshakeRefusesMissingUnknownAndRevokedTokens) {
  // The second account is linked and then unlinked, which gives a token that was once valid while
  // the fixture's own stays linked. The last case uses that one, to show that the same client does
  // get in.
  std::string revoked = link("bo@example.com", "Bo's desk");
  post("/api/v1/device/unlink", Json::object(), revoked);
  struct Case {
    const char* what;
    std::string token;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"no token", "", 401},
                                         {"unknown token", std::string(43, 'x'), 401},
                                         {"revoked token", revoked, 401},
                                         {"linked token", token, 101}}) {
    FakeAgent a;
    EXPECT_EQ(a.connect(port, c.token), c.status) << c.what;
  }
}

TEST_F(CloudRelayAgent, ConnectedOnlyAfterHelloAndUntilGone) {
  EXPECT_EQ(api("GET", "status").status, 503) << "nobody connected";
  FakeAgent a;
  ASSERT_EQ(a.connect(port, token), 101);
  // A connection without its hello is not yet a computer that can answer.
  auto early = api("GET", "status");
  EXPECT_EQ(early.status, 503);
  // The default "x" separates a missing field from an empty one: the version must be present and
  // be "".
  EXPECT_EQ(api("GET", "hello").json().value("version", "x"), "");
  a.hello("1.4.2");
  EXPECT_TRUE(waitFor([&] { return api("GET", "hello").json().value("version", "") == "1.4.2"; }));
  EXPECT_TRUE(has(phoneCall(port, "GET", "/").body, "Relay: connected"));
  a.vanish();
  // The service learns of the dropped connection on its own threads, a little after the socket
  // closes, so the test has to poll.
  EXPECT_TRUE(waitFor([&] { return api("GET", "status").status == 503; }));
  EXPECT_EQ(api("GET", "hello").json().value("version", "x"), "");
}

TEST_F(CloudRelayAgent, NewerConnectionReplacesTheOlder) {
  auto first = connectAgent("1.0.0");
  auto second = connectAgent("1.0.1");
  // The older connection is closed by the service.
  EXPECT_FALSE(first->read().has_value());
  // A relayed phone call blocks until the computer answers. It therefore runs on another thread,
  // while this one reads the frame and replies. The other relay tests follow the same pattern.
  auto phone = std::async(std::launch::async, [&] { return api("GET", "status"); });
  auto f = second->read();
  ASSERT_TRUE(f.has_value());
  second->answer(f->header.ID, 200, {{"Content-Type", "application/json"}}, R"({"n":2})");
  EXPECT_EQ(phone.get().body, R"({"n":2})");
}

TEST_F(CloudRelayAgent, UnlinkClosesTheConnectionAndLocksThePhoneOut) {
  auto a = connectAgent();
  post("/api/v1/device/unlink", Json::object(), token);
  EXPECT_FALSE(a->read().has_value());
  // The answer is 401 and not the 503 of an absent computer: unlinking also ends the phone's
  // session.
  EXPECT_EQ(api("GET", "status").status, 401);
  EXPECT_EQ(phoneCall(port, "GET", "/app/", phoneHeaders()).status, 401);
}

// ---- phone calls over the relay ----

using CloudRelayCalls = CloudRelayTest;

TEST_F(CloudRelayCalls, RequestTravelsDownWhole) {
  auto a = connectAgent();
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> expectHeaders;
  };
  // Headers are compared as a whole map, so X-Other, which is sent but not expected, must be gone
  // on arrival. The escaped comma in the first target shows that the query is passed on without
  // being decoded.
  std::vector<Case> cases = {
      {"GET",
       "queue?deck=new&n=8&exclude=a%2Cb",
       "",
       {{"If-None-Match", "\"v1\""}, {"Range", "bytes=0-99"}, {"X-Other", "no"}},
       {{"If-None-Match", "\"v1\""}, {"Range", "bytes=0-99"}, {"X-Quillmoss", "1"}}},
      {"POST",
       "decide",
       R"({"id":"x","action":"bin","dest":""})",
       {{"Content-Type", "application/json"}},
       {{"Content-Type", "application/json"}, {"X-Quillmoss", "1"}}},
  };
  for (const auto& c : cases) {
    auto phone = std::async(std::launch::async, [&] {
      return phoneCall(port, c.method, "/app/api/" + c.target, phoneHeaders(c.headers), c.body);
    });
    auto f = a->read();
    ASSERT_TRUE(f.has_value()) << c.target;
    EXPECT_EQ(f->header.Type, "req");
    EXPECT_NE(f->header.ID, 0u);
    EXPECT_EQ(f->header.Method, c.method);
    // The "/app" prefix is dropped on the way down: "/app/api/decide" reaches the computer as
    // "/api/decide".
    EXPECT_EQ(f->header.Path, "/api/" + c.target);
    // The service's cookie is its own secret; the computer never sees it.
    EXPECT_EQ(f->header.Headers, c.expectHeaders) << c.target;
    EXPECT_EQ(f->body, c.body);
    a->answer(f->header.ID, 200, {}, "ok");
    EXPECT_EQ(phone.get().body, "ok");
  }
}

TEST_F(CloudRelayCalls, AnswerComesBackWithStatusThreeHeadersAndBody) {
  auto a = connectAgent();
  // The length is given because the text contains NUL bytes. Without it the string would end after
  // the first two bytes, and the test would not cover binary bodies.
  std::string image("\xff\xd8\x00\x01 binary\x00", 12);
  auto phone = std::async(std::launch::async, [&] { return api("GET", "full/abc"); });
  auto f = a->read();
  ASSERT_TRUE(f.has_value());
  a->answer(f->header.ID, 206,
            {{"Content-Type", "image/jpeg"},
             {"Cache-Control", "private, max-age=60"},
             {"Content-Disposition", "inline"},
             {"Set-Cookie", "evil=1"}},
            image);
  auto r = phone.get();
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.header("cache-control"), "private, max-age=60");
  EXPECT_EQ(r.header("content-disposition"), "inline");
  EXPECT_EQ(r.header("set-cookie"), "") << "only the three headers pass";
  EXPECT_EQ(r.body, image);
}

// A computer (or anything that links as one) answering with a page or a script must not get
// it run on the service's own address, where phones keep their session.
TEST_F(CloudRelayCalls, OnlyThePhoneApisKindsOfContentPassAsThemselves) {
  auto a = connectAgent();
  // The flag says whether the type reaches the phone unchanged. The comparison ignores case and
  // parameters, as the upper-case JSON entry shows. The empty entry stands for an answer without
  // any Content-Type header.
  const std::pair<std::string, bool> cases[] = {
      {"application/json", true},     {"image/jpeg", true},
      {"image/webp", true},           {"text/plain; charset=utf-8", true},
      {"APPLICATION/JSON; x=1", true}, {"text/html; charset=utf-8", false},
      {"text/javascript", false},     {"application/javascript", false},
      {"image/svg+xml", false},       {"application/xhtml+xml", false},
      {"", false},
  };
  for (const auto& [type, passes] : cases) {
    SCOPED_TRACE(type);
    auto phone = std::async(std::launch::async, [&] { return api("GET", "status"); });
    auto f = a->read();
    ASSERT_TRUE(f.has_value());
    std::map<std::string, std::string> headers;
    if (!type.empty()) headers["Content-Type"] = type;
    a->answer(f->header.ID, 200, headers, "<script>alert(1)</script>");
    auto r = phone.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<script>alert(1)</script>");
    // Wanted for every type, so that a browser does not guess from the script-like body that it is
    // HTML.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    if (passes) {
      EXPECT_EQ(r.header("content-type"), type);
    } else {
      // A type that does not pass is relabelled, not refused: status and body stay the same, but
      // the phone gets plain text under a sandbox policy.
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("content-security-policy"), "sandbox");
    }
  }
}

// What a computer answers may not write headers of its own into the service's answer, name a
// download, or leave the phone waiting with a status that is not an answer.
TEST_F(CloudRelayCalls, AnswersThatWouldBendTheServicesReplyAre502) {
  auto a = connectAgent();
  struct Case {
    const char* name;
    int status;
    std::map<std::string, std::string> headers;
    int want;
    std::string disposition;  // as the phone sees it
  };
  // Three outcomes are covered. A line break in a passed header, or an interim status, replaces
  // the whole answer with a 502. A disposition with a file name is dropped while the answer goes
  // through. A bare "attachment" is kept.
  const Case cases[] = {
      {"line break in a type", 200,
       {{"Content-Type", "application/json\r\nSet-Cookie: qm_phone=attacker"}}, 502, ""},
      {"line break in the disposition", 200,
       {{"Content-Type", "application/json"}, {"Content-Disposition", "inline\r\nX-Evil: 1"}},
       502, ""},
      {"line break in caching", 200, {{"Cache-Control", "no-store\nX-Evil: 1"}}, 502, ""},
      {"a named download", 200,
       {{"Content-Type", "application/json"},
        {"Content-Disposition", "attachment; filename=invoice.pdf.html"}},
       200, ""},
      {"a plain attachment", 200,
       {{"Content-Type", "image/jpeg"}, {"Content-Disposition", "attachment"}}, 200,
       "attachment"},
      {"switching protocols", 101, {}, 502, ""},
      {"an interim answer", 103, {}, 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = std::async(std::launch::async, [&] { return api("GET", "status"); });
    auto f = a->read();
    ASSERT_TRUE(f.has_value());
    a->answer(f->header.ID, c.status, c.headers, "{}");
    auto r = phone.get();
    EXPECT_EQ(r.status, c.want) << r.body;
    // Checked for the 502 answers as well, so that no part of a split header value turns up as a
    // header of its own.
    EXPECT_EQ(r.header("set-cookie"), "");
    EXPECT_EQ(r.header("x-evil"), "");
    EXPECT_EQ(r.header("content-disposition"), c.disposition);
  }
}

TEST_F(CloudRelayCalls, FiftyRequestsInFlightEachGetTheirOwnAnswer) {
  auto a = connectAgent();
  constexpr int kN = 50;
  std::vector<std::future<PhoneReply>> phones;
  // `i` is captured by value because the loop moves on while the threads are still starting.
  for (int i = 0; i < kN; ++i)
    phones.push_back(std::async(std::launch::async,
                                [&, i] { return api("GET", "text/item" + std::to_string(i)); }));
  std::vector<proto::Frame> got;
  std::set<uint64_t> ids;
  // All fifty requests are read before one is answered, so they are all waiting at once. They may
  // arrive in any order, which is why the answer repeats the path and each phone checks for its
  // own.
  for (int i = 0; i < kN; ++i) {
    auto f = a->read();
    ASSERT_TRUE(f.has_value()) << "request " << i;
    ids.insert(f->header.ID);
    got.push_back(std::move(*f));
  }
  EXPECT_EQ(ids.size(), size_t{kN}) << "every request has its own id";
  // Answered last to first, so that only the ids can pair them up.
  for (auto it = got.rbegin(); it != got.rend(); ++it)
    a->answer(it->header.ID, 200, {{"Content-Type", "text/plain"}}, "for " + it->header.Path);
  for (int i = 0; i < kN; ++i) {
    auto r = phones[i].get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "for /api/text/item" + std::to_string(i));
  }
}

TEST_F(CloudRelayCalls, OfflineAnswerIsTheAppsOfflineJson) {
  struct Case {
    const char* what;
    std::function<void()> before;
  };
  // Declared outside the loop so that the second case's connection is still open when the phone
  // calls. Otherwise it would only repeat the first case.
  std::unique_ptr<FakeAgent> a;
  for (const auto& c : std::vector<Case>{
           {"never connected", [] {}},
           {"connected without hello",
            [&] {
              a = std::make_unique<FakeAgent>();
              ASSERT_EQ(a->connect(port, token), 101);
            }},
       }) {
    c.before();
    auto r = api("POST", "decide", R"({"id":"x","action":"keep","dest":""})");
    EXPECT_EQ(r.status, 503) << c.what;
    EXPECT_EQ(r.json()["offline"], true) << c.what;
    EXPECT_FALSE(r.json().value("error", "").empty()) << c.what;
  }
}

TEST_F(CloudRelayCalls, ComputerLeavingMidRequestLooksOffline) {
  auto a = connectAgent();
  auto phone = std::async(std::launch::async, [&] { return api("GET", "status"); });
  // Reading the frame first makes sure that the request had reached the computer before the
  // connection drops.
  ASSERT_TRUE(a->read().has_value());
  a->vanish();
  auto r = phone.get();
  // A 504 here would mean that the call had waited out the relay timeout. The 503 shows that
  // losing the connection ended it.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["offline"], true);
}

class CloudRelayTimeout : public CloudRelayTest {
 protected:
  // Short enough to let a request time out quickly, yet it also applies to the call in the same
  // test that is answered and has to succeed.
  CloudRelayTimeout() : CloudRelayTest(std::chrono::milliseconds(300)) {}
};

TEST_F(CloudRelayTimeout, UnansweredRequestIs504AndALateAnswerIsDropped) {
  auto a = connectAgent();
  auto phone = std::async(std::launch::async, [&] { return api("GET", "status"); });
  auto f = a->read();
  ASSERT_TRUE(f.has_value());
  // Returns only once the service has given up, since the agent has read the request but not
  // answered it. The answer sent afterwards is therefore certain to be late.
  auto r = phone.get();
  EXPECT_EQ(r.status, 504);
  EXPECT_FALSE(r.json().value("error", "").empty());
  a->answer(f->header.ID, 200, {}, "late");
  // The connection stays good for the next call.
  auto next = std::async(std::launch::async, [&] { return api("GET", "status"); });
  auto g = a->read();
  ASSERT_TRUE(g.has_value());
  // The late answer carries the old id. With a new id for this call it cannot be taken for the
  // reply, so the phone must see "fresh".
  EXPECT_NE(g->header.ID, f->header.ID);
  a->answer(g->header.ID, 200, {}, "fresh");
  EXPECT_EQ(next.get().body, "fresh");
}

// ---- the phone app's pages and the service's own calls ----

using CloudRelayApp = CloudRelayTest;

TEST_F(CloudRelayApp, PairingLinkWorksOnceAndInTime) {
  std::string url = post("/api/v1/device/pair", Json::object(), token).value("url", "");
  std::string path = url.substr(base.size());
  auto first = phoneCall(port, "GET", path);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header("location"), "/app/");
  std::string set = first.header("set-cookie");
  EXPECT_TRUE(has(set, "qm_phone=")) << set;
  EXPECT_TRUE(has(set, "HttpOnly")) << set;
  EXPECT_TRUE(has(set, "Path=/")) << set;
  // Keeps the pairing link from being passed on as the referrer of the next page.
  EXPECT_EQ(first.header("referrer-policy"), "no-referrer");

  auto again = phoneCall(port, "GET", path);
  EXPECT_EQ(again.status, 401) << "one phone per link";
  EXPECT_TRUE(has(again.body, "not valid")) << again.body;
  EXPECT_EQ(again.header("set-cookie"), "");

  std::string late = post("/api/v1/device/pair", Json::object(), token).value("url", "");
  // Moves the service's clock, not real time. The link was made just before and has not been used,
  // so its age is what gets it refused.
  now += 601;
  EXPECT_EQ(phoneCall(port, "GET", late.substr(base.size())).status, 401) << "expired";
  EXPECT_EQ(phoneCall(port, "GET", "/r/" + std::string(43, 'A')).status, 401) << "unknown";
}

TEST_F(CloudRelayApp, AppFilesAreServedUnderTheAppPath) {
  struct Case {
    std::string path;
    bool withCookie;
    int status;
    std::string type, contains;
  };
  // The service worker and the manifest must load without the cookie, while the app page needs it.
  // The paths with dot segments or a double slash must give 404 and reach neither a file nor the
  // relay. An empty type or text skips that check.
  for (const auto& c : std::vector<Case>{
           {"/app/", true, 200, "text/html", "assets/app.css?v=1"},
           {"/app/", false, 401, "text/html", "Scan the QR code"},
           {"/app/assets/app.css?v=1", true, 200, "text/css", ""},
           {"/app/assets/app.js", true, 200, "javascript", "api/"},
           {"/app/sw.js", false, 200, "javascript", "showNotification"},
           {"/app/manifest.webmanifest", false, 200, "application/manifest+json",
            R"("scope":"/app/")"},
           {"/assets/app.css", false, 200, "text/css", ""},
           {"/shared/logo.svg", false, 200, "image/svg+xml", ""},
           {"/shared/fonts.css", false, 200, "text/css", ""},
           {"/shared/../cloud.db", false, 404, "", ""},
           {"/app/assets/../../cloud.db", false, 404, "", ""},
           {"/app/nothing", true, 404, "", ""},
           {"/app/api/../api/status", true, 404, "", ""},
           {"/app//api/status", true, 404, "", ""},
       }) {
    auto r = phoneCall(port, "GET", c.path,
                       c.withCookie ? phoneHeaders() : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.type.empty()) {
      EXPECT_TRUE(has(r.header("content-type"), c.type)) << c.path;
    }
    if (!c.contains.empty()) {
      EXPECT_TRUE(has(r.body, c.contains)) << c.path;
    }
  }
  // Without the trailing slash, the page's relative links would resolve against the root instead
  // of "/app/". The redirect keeps the query, so the chosen deck is not lost.
  auto bare = phoneCall(port, "GET", "/app?deck=new");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location"), "/app/?deck=new");
}

TEST_F(CloudRelayApp, ApiNeedsTheCookieThenTheHeaderForChanges) {
  struct Case {
    const char* what;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The order of the checks shows in the statuses: a change without a cookie is 401 even with the
  // header, and only a known phone that lacks the header gets 403.
  for (const auto& c : std::vector<Case>{
           {"no cookie", "GET", {{"X-Quillmoss", "1"}}, 401},
           {"strange cookie", "GET", {{"X-Quillmoss", "1"}, {"Cookie", "qm_phone=nope"}}, 401},
           {"no cookie, a change", "POST", {{"X-Quillmoss", "1"}}, 401},
           {"a change without the header", "POST", {{"Cookie", "qm_phone=" + cookie}}, 403},
       }) {
    // One path the service answers itself, one it relays and one for push. No computer is
    // connected, so a 401 on the relayed path shows that the session is checked before the relay
    // is tried.
    for (const char* path : {"/app/api/hello", "/app/api/status", "/app/api/push/subscribe"}) {
      auto r = phoneCall(port, c.method, path, c.headers);
      EXPECT_EQ(r.status, c.status) << c.what << " " << path;
      EXPECT_FALSE(r.json().value("error", "").empty()) << c.what << " " << path;
    }
  }
  // Pictures load by plain GET, as on the computer itself.
  auto hello = phoneCall(port, "GET", "/app/api/hello", {{"Cookie", "qm_phone=" + cookie}});
  EXPECT_EQ(hello.status, 200) << hello.body;
}

TEST_F(CloudRelayApp, HelloIsTheServicesOwnWithThePushKey) {
  auto r = api("GET", "hello");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["mode"], "cloud");
  EXPECT_EQ(j["device"], "Ana's laptop");
  // No agent has connected in this test, so the field is present but empty.
  EXPECT_EQ(j["version"], "");
  std::string key = j.value("push_key", "");
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]+"))) << "base64url, no fill";
  std::string point = unb64url(key);
  ASSERT_EQ(point.size(), 65u);
  // 0x04 marks an uncompressed point, the form that browsers take as the application server key.
  EXPECT_EQ(point[0], '\x04');
  EVP_PKEY* k = publicKeyFromPoint(point);
  ASSERT_NE(k, nullptr);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  EXPECT_EQ(EVP_PKEY_public_check(check), 1) << "a point on P-256";
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_free(k);
}

TEST_F(CloudRelayApp, PushKeyIsKeptPrivatelyAcrossRestarts) {
  std::string before = api("GET", "hello").json().value("push_key", "");
  std::string path = opts.dataDir + "/vapid.pem";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the private key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second service on the same data directory plays the part of a restart. It has to load the
  // stored key, because browsers subscribed under the old one would not accept pushes signed with
  // another.
  cloud::CloudService again(opts);
  ASSERT_TRUE(again.open().ok());
  server.setHandler(again.handler());
  EXPECT_EQ(api("GET", "hello").json().value("push_key", ""), before);
  // `again` is destroyed when the test ends, before TearDown stops the server, so the server must
  // go back to the fixture's handler first.
  server.setHandler(service->handler());
}

// ---- Web Push ----

using CloudPush = CloudRelayTest;

TEST_F(CloudPush, NudgeSendsTheReminderEncryptedAndSigned) {
  PushService push;
  Browser browser;
  std::string endpoint = push.url("/send/abc123");
  ASSERT_EQ(api("POST", "push/subscribe", encodeJson(browser.subscription(endpoint))).status, 200);
  std::string pushKey = unb64url(api("GET", "hello").json().value("push_key", ""));

  EXPECT_EQ(post("/api/v1/device/nudge", {{"new", 3}, {"pending", 9}}, token), Json({{"ok", true}}));
  // Read straight after the nudge returns, without waiting, so the service has to finish its
  // deliveries before it answers the computer.
  auto got = push.got();
  ASSERT_EQ(got.size(), 1u);
  auto& g = got[0];
  EXPECT_EQ(g.method, "POST");
  EXPECT_EQ(g.path, "/send/abc123");
  EXPECT_EQ(g.headers["Content-Encoding"], "aes128gcm");
  EXPECT_FALSE(g.headers["TTL"].empty());

  // Decrypting with the browser's own key also proves that the keys in the subscription were used.
  // The text counts the 3 new files and not the 9 pending ones.
  Json payload = parseJson(decryptPush(browser, g.body)).value_or(Json());
  EXPECT_EQ(payload, Json({{"title", "Quillmoss"},
                           {"body", "3 new files are waiting — 30 seconds to sort them."},
                           {"url", "./?deck=new"}}));

  std::smatch m;
  std::string auth = g.headers["Authorization"];
  ASSERT_TRUE(std::regex_match(auth, m, std::regex("vapid t=([^,]+), k=([A-Za-z0-9_-]+)"))) << auth;
  // The key named in the header must be the one that phones were given through hello, because
  // subscriptions are tied to it.
  EXPECT_EQ(unb64url(m[2]), pushKey);
  Json claims = verifyJwt(m[1], pushKey);
  EXPECT_EQ(claims.value("aud", ""), push.origin());
  // Compared with the test clock, which the service uses too, and not with the real time. The
  // token must expire after `kNow` and at most 86400 seconds, or one day, later.
  int64_t exp = claims.value("exp", int64_t{0});
  EXPECT_GT(exp, kNow);
  EXPECT_LE(exp, kNow + 86400);
  EXPECT_EQ(claims.value("sub", "").rfind("mailto:", 0), 0u);

  EXPECT_EQ(rows("SELECT endpoint, status, error FROM pushes"),
            (std::vector<std::vector<std::string>>{{endpoint, "201", ""}}));
  auto page = phoneCall(port, "GET", "/");
  EXPECT_TRUE(has(page.body, push.origin() + " 201")) << page.body;
  EXPECT_TRUE(has(page.body, "Phones paired: 1, with reminders: 1")) << page.body;
}

TEST_F(CloudPush, EveryPhoneOfTheAccountIsReachedAndSingularWordingUsed) {
  PushService push;
  Browser one, two;
  std::string otherCookie = pairPhone(token);
  ASSERT_EQ(api("POST", "push/subscribe", encodeJson(one.subscription(push.url("/one")))).status, 200);
  // From here on `api` acts as the second phone, so each subscription belongs to a different
  // pairing of the same account.
  cookie = otherCookie;
  ASSERT_EQ(api("POST", "push/subscribe", encodeJson(two.subscription(push.url("/two")))).status, 200);
  post("/api/v1/device/nudge", {{"new", 1}, {"pending", 4}}, token);
  auto got = push.got();
  ASSERT_EQ(got.size(), 2u);
  // Sorted by path because the order of the two deliveries is not fixed. Each body is then opened
  // with its own browser's key, so a mix-up between the two would not decrypt.
  std::map<std::string, std::string> bodies;
  bodies[got[0].path] = got[0].body;
  bodies[got[1].path] = got[1].body;
  for (auto& [path, browser] : std::vector<std::pair<std::string, Browser*>>{{"/one", &one}, {"/two", &two}}) {
    Json p = parseJson(decryptPush(*browser, bodies[path])).value_or(Json());
    EXPECT_EQ(p.value("body", ""), "1 new file is waiting — a few seconds to sort it.") << path;
  }
}

TEST_F(CloudPush, FailuresAreRecordedAndGoneSubscriptionsRemoved) {
  struct Case {
    const char* what;
    int status;        // what the push service answers; 0 = nothing listens
    bool keeps;        // the subscription survives
  };
  // 404 and 410 mean that the subscription is gone for good and is deleted. An overloaded or
  // unreachable push service may recover, so the subscription stays.
  for (const auto& c : std::vector<Case>{{"gone", 410, false},
                                         {"not found", 404, false},
                                         {"overloaded", 429, true},
                                         {"unreachable", 0, true}}) {
    PushService push;
    push.status = c.status;
    Browser b;
    // Ports come round again between cases; the path keeps each case's records apart.
    std::string path = "/" + std::to_string(c.status);
    std::string endpoint =
        c.status ? push.url(path) : "http://127.0.0.1:" + std::to_string(freePort()) + path;
    ASSERT_EQ(api("POST", "push/subscribe", encodeJson(b.subscription(endpoint))).status, 200);
    // The computer is told ok even when the delivery fails. The failure shows up only in the
    // `pushes` table.
    EXPECT_EQ(post("/api/v1/device/nudge", {{"new", 2}, {"pending", 2}}, token), Json({{"ok", true}}))
        << c.what;
    auto rec = rows("SELECT status, error FROM pushes WHERE endpoint = '" + endpoint + "'");
    ASSERT_EQ(rec.size(), 1u) << c.what;
    // An unreachable service gave no HTTP status and is recorded as 0, with the reason in the
    // error column.
    EXPECT_EQ(rec[0][0], std::to_string(c.status)) << c.what;
    EXPECT_FALSE(rec[0][1].empty()) << c.what;
    auto subs = rows("SELECT 1 FROM push_subscriptions WHERE endpoint = '" + endpoint + "'");
    EXPECT_EQ(subs.size(), c.keeps ? 1u : 0u) << c.what;
    // Removes the subscriptions that survived, so that the next case's nudge is not sent to them
    // as well.
    api("POST", "push/unsubscribe", encodeJson(Json{{"endpoint", endpoint}}));
  }
}

TEST_F(CloudPush, UnsubscribeStopsThePushes) {
  PushService push;
  Browser b;
  std::string endpoint = push.url("/bye");
  ASSERT_EQ(api("POST", "push/subscribe", encodeJson(b.subscription(endpoint))).status, 200);
  auto r = api("POST", "push/unsubscribe", encodeJson(Json{{"endpoint", endpoint}}));
  EXPECT_EQ(r.status, 200) << r.body;
  post("/api/v1/device/nudge", {{"new", 2}, {"pending", 2}}, token);
  EXPECT_TRUE(push.got().empty());
  // Nothing is recorded either, so the subscription was really removed and the push was not merely
  // attempted and lost.
  EXPECT_TRUE(rows("SELECT 1 FROM pushes").empty());
}

TEST_F(CloudPush, BadSubscriptionsAre400) {
  Browser b;
  Json good = b.subscription("https://push.example.net/x");
  // Applies one change to a fresh copy of the valid subscription, so each 400 can be traced to
  // that change alone.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json j = good;
    change(j);
    return encodeJson(j);
  };
  for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
           {"not JSON", "{"},
           {"no keys", with([](Json& j) { j.erase("keys"); })},
           {"no endpoint", with([](Json& j) { j.erase("endpoint"); })},
           {"ftp endpoint", with([](Json& j) { j["endpoint"] = "ftp://x/y"; })},
           {"short p256dh", with([](Json& j) { j["keys"]["p256dh"] = b64url("\x04short"); })},
           {"long auth", with([](Json& j) { j["keys"]["auth"] = b64url(std::string(17, 'a')); })},
       }) {
    auto r = api("POST", "push/subscribe", body);
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
  }
  // None of the refused bodies may leave a row behind, not even a partial one.
  EXPECT_TRUE(rows("SELECT 1 FROM push_subscriptions").empty());
  EXPECT_EQ(api("GET", "push/subscribe").status, 405);
}

}  // namespace
}  // namespace quillmoss
