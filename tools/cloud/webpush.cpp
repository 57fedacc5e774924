/*
 * Delivers an encrypted notification to a browser's push subscription over HTTP, using OpenSSL for
 * the cryptography. sendPush drives the work: it decodes the subscription's keys, has encryptPush
 * seal the payload for that browser, has Vapid::token sign a short-lived statement of who is
 * sending, and posts both to the endpoint. The signing key is long-lived and must come from
 * Vapid::loadOrCreate first, which keeps it as a PEM file, while the encryption key pair is made
 * anew for each message. Failures come back as Result errors, which sendPush turns into a
 * PushOutcome with text.
 */
#include "cloud/webpush.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>

#include "util/encoding.h"
#include "http/client.h"
#include "util/json.h"
#include "util/paths.h"

namespace quillmoss::cloud {
namespace {

// A VAPID token lives at most a day (RFC 8292); half a day leaves room for skewed clocks.
constexpr int64_t kTokenSeconds = 12 * 3600;
// How long the push service keeps a message for a phone that is off.
constexpr const char* kTtl = "86400";
// Written into the message header and also used as the size limit: with 1 delimiter byte and a
// 16-byte tag, the longest plaintext is 4096 - 17 = 4079 bytes.
constexpr uint32_t kRecordSize = 4096;

// Deleter for unique_ptr with the OpenSSL free function baked into the type, so early returns
// release the handle and no function pointer is stored beside it.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so a later
// failure cannot pick up a stale reason. With an empty queue the text stays "unknown error".
Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error("webpush: " + std::string(what) + ": " + buf);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Returns the public half as 0x04, then 32 bytes of x and 32 of y. The buffer is larger than 65
// bytes so that a key from a bigger curve, such as P-384 with its 97-byte point, reaches the
// length check and gets a clear message.
Result<std::string> rawPublicKey(EVP_PKEY* k) {
  unsigned char buf[133];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1)
    return sslError("public key");
  if (len != 65 || buf[0] != 0x04) return Error("webpush: public key is not an uncompressed point");
  return std::string(reinterpret_cast<char*>(buf), len);
}

// A P-256 public key from the 65 bytes a browser hands out.
Result<PKey> importPublic(std::string_view point) {
  // The size test must come first: it keeps point[0] from being read on an empty string.
  if (point.size() != 65 || point[0] != 0x04)
    return Error("webpush: p256dh is not a 65-byte uncompressed point");
  std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(
      OSSL_PARAM_BLD_new());
  if (!bld) return sslError("params");
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                   point.size());
  std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return sslError("p256dh");
  PKey key(out);
  // fromdata takes any bytes; a point off the curve must not reach the key agreement.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return sslError("p256dh");
  return key;
}

// Both sides of the exchange reach the same secret, each from its own private key and the other's
// public key. The first derive call, with a null buffer, only asks for the size; the second may
// shorten it, hence the final resize.
Result<std::string> ecdh(EVP_PKEY* mine, EVP_PKEY* theirs) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return sslError("key agreement");
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    return sslError("key agreement");
  out.resize(len);
  return out;
}

// Runs both HKDF steps in one call: salt and ikm are condensed into a key, which is then expanded
// with info to len bytes. Different info strings therefore give independent outputs from the same
// salt and ikm.
Result<std::string> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                         size_t len) {
  std::unique_ptr<EVP_KDF, Free<EVP_KDF, EVP_KDF_free>> kdf(
      EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return sslError("hkdf");
  std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX, EVP_KDF_CTX_free>> ctx(
      EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return sslError("hkdf");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(len, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), len, params) != 1)
    return sslError("hkdf");
  return out;
}

// Network byte order whatever the host's: 4096 is 0x00001000 and becomes the bytes 00 00 10 00.
std::string bigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Compares text only and resolves no names. The host must end the string or be followed by a
// colon, so localhost:8080 matches but localhost.example does not. Expects an origin without a
// path, as endpointOrigin returns it.
bool isLoopbackHost(std::string_view origin) {
  auto p = origin.find("://");
  std::string_view host = p == std::string_view::npos ? origin : origin.substr(p + 3);
  for (std::string_view h : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == h || (host.starts_with(h) && host.size() > h.size() && host[h.size()] == ':'))
      return true;
  }
  return false;
}

// Writes a new file that no one else may read; an existing file is never replaced, so two
// services on one folder cannot end up with different keys on disk and in memory.
Result<> writePrivate(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL guarantees the file is created here, which matters because the 0600 mode applies only
  // to a newly created file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(errnoText("create", tmp, errno));
  size_t done = 0;
  // write may take only part of the data or be interrupted by a signal, so the loop goes on from
  // the last byte accepted.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(errnoText("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the link below, so the final name does not appear ahead of the key's contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Error(errnoText("write", tmp, errno));
  }
  // link fails when the path already exists, where rename would silently replace the other
  // process's key.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(errnoText("link", path, err));
  }
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace

// Accepts the standard and the URL-safe alphabet, with or without padding; empty text decodes to
// an empty string. For "TWE=" the padding goes first, T and W (19, 22) make 1238, whose top 8 of
// 12 bits are 77, 'M'; adding E (4) yields 97, 'a', and the last two bits are dropped.
Result<std::string> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character carries 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (text.size() % 4 == 1) return Error("bad base64");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return Error("bad base64");
    // Old bits may run off the top of acc harmlessly: at most 12 low bits are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Result<Vapid> Vapid::loadOrCreate(const std::string& path) {
  bool missing = false;
  auto pem = readFile(path, &missing);
  // Only a missing file leads to a new key. Any other read failure stops here, since browsers tie
  // a subscription to the public key and a replacement would cut off existing subscribers.
  if (!pem && !missing) return pem.error().wrap("webpush: ");
  if (missing) {
    PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!k) return sslError("make key");
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey(out.get(), k.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1)
      return sslError("write key");
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    std::string text(data, static_cast<size_t>(len));
    if (auto r = writePrivate(path, text); !r) {
      // Another process may have won the race; its key is the one to use.
      auto again = readFile(path);
      // If the second read fails too, there was no race to lose, so the original write error is
      // the one reported.
      if (!again) return r.error().wrap("webpush: ");
      pem = std::move(again);
    } else {
      pem = std::move(text);
    }
  }
  // A freshly made key is parsed back from its PEM text too, so new, loaded and race-winning keys
  // all pass the same checks.
  Bio in(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  PKey k(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k) return sslError("read " + path);
  if (!EVP_PKEY_is_a(k.get(), "EC")) return Error("webpush: " + path + " is not an EC key");
  auto pub = rawPublicKey(k.get());
  if (!pub) return pub.error();
  Vapid v;
  // release() leaves the shared_ptr as sole owner; since it holds void, the deleter and token()
  // must cast back to EVP_PKEY.
  v.key_ = std::shared_ptr<void>(k.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  v.pub_ = std::move(*pub);
  return v;
}

// Builds a JWT as header.claims.signature. The signature covers the encoded text, so input must go
// into the result unchanged. exp is an absolute time in Unix seconds.
Result<std::string> Vapid::token(const std::string& audience, int64_t exp,
                                 const std::string& subject) const {
  std::string header = base64UrlNoPad(R"({"typ":"JWT","alg":"ES256"})");
  std::string claims =
      base64UrlNoPad(encodeJson(Json{{"aud", audience}, {"exp", exp}, {"sub", subject}}));
  std::string input = header + "." + claims;
  MdCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(input), input.size()) != 1)
    return sslError("sign");
  std::string der(len, '\0');
  // The first call gave only an upper bound; DER signatures vary in length, so len now holds the
  // real size and is what the parser below gets.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(input),
                     input.size()) != 1)
    return sslError("sign");
  // JWS wants r and s as two 32-byte numbers, not OpenSSL's DER sequence.
  const unsigned char* p = bytes(der);
  std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return sslError("signature");
  unsigned char raw[64];
  // Pads with leading zeros, so a value that fits in 31 bytes still fills its 32. A number too big
  // for 32 bytes fails instead of being cut.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    return sslError("signature");
  return input + "." + base64UrlNoPad(std::string_view(reinterpret_cast<char*>(raw), 64));
}

// Seals one message so that only the holder of the subscription's private key and auth secret can
// read it. The result is salt (16), record size (4), key length (1), sender's public key (65),
// then ciphertext and tag. A 5-byte plaintext gives 86 + 6 + 16 = 108 bytes.
Result<std::string> encryptPush(std::string_view plaintext, std::string_view uaPublic,
                                std::string_view authSecret) {
  if (authSecret.size() != 16) return Error("webpush: auth secret is not 16 bytes");
  if (plaintext.size() + 1 + 16 > kRecordSize) return Error("webpush: message too long");
  auto ua = importPublic(uaPublic);
  if (!ua) return ua.error();
  // A fresh key per message: the key agreement must never repeat for one subscription.
  PKey as(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!as) return sslError("make key");
  auto asPublic = rawPublicKey(as.get());
  if (!asPublic) return asPublic.error();
  auto shared = ecdh(as.get(), ua->get());
  if (!shared) return shared.error();

  // The NUL is appended separately because a string built from a literal stops at the first one.
  // The receiver must rebuild these exact bytes, so the browser's key comes first and the sender's
  // second.
  std::string keyInfo = std::string("WebPush: info") + '\0' + std::string(uaPublic) + *asPublic;
  // Here the auth secret serves as salt, mixing it into the agreed secret; the random salt enters
  // only in the next stage.
  auto ikm = hkdf(authSecret, *shared, keyInfo, 32);
  if (!ikm) return ikm.error();
  std::string salt = secureRandomBytes(16);
  auto cek = hkdf(salt, *ikm, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  // Used as derived because there is a single record; further records would each need a different
  // nonce.
  auto nonce = hkdf(salt, *ikm, std::string("Content-Encoding: nonce") + '\0', 12);
  if (!cek) return cek.error();
  if (!nonce) return nonce.error();

  // The last (and only) record ends with the delimiter 2 and carries no padding.
  std::string record = std::string(plaintext) + '\x02';
  // GCM output is as long as its input; the extra 16 bytes hold the tag, which can be fetched only
  // after the final step.
  std::string cipher(record.size() + 16, '\0');
  CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(cipher.data());
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, bytes(*cek), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), out, &n, bytes(record), static_cast<int>(record.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out + n + fin) != 1)
    return sslError("encrypt");
  cipher.resize(static_cast<size_t>(n + fin) + 16);
  return salt + bigEndian32(kRecordSize) + static_cast<char>(asPublic->size()) + *asPublic +
         cipher;
}

std::string endpointOrigin(std::string_view endpoint) {
  size_t schemeEnd = endpoint.find("://");
  if (schemeEnd == std::string_view::npos) return "";
  std::string_view scheme = endpoint.substr(0, schemeEnd);
  if (scheme != "https" && scheme != "http") return "";
  size_t hostEnd = endpoint.find_first_of("/?#", schemeEnd + 3);
  std::string_view origin = endpoint.substr(0, hostEnd);
  if (origin.size() == schemeEnd + 3 || origin.find('@') != std::string_view::npos) return "";
  return std::string(origin);
}

// Status 0 means no HTTP answer was obtained, whether from bad input or a failed call. Otherwise
// the service's own status is kept, so 410 comes back as 410 with a message, and an empty message
// marks success.
PushOutcome sendPush(const Vapid& vapid, const PushSubscription& sub, std::string_view payload,
                     int64_t now, const std::string& contact, const CancelToken& cancel) {
  std::string origin = endpointOrigin(sub.endpoint);
  if (origin.empty()) return {0, "endpoint is not an http(s) URL"};
  auto ua = base64Decode(sub.p256dh);
  auto auth = base64Decode(sub.auth);
  if (!ua || !auth) return {0, "subscription keys are not base64"};
  auto body = encryptPush(payload, *ua, *auth);
  if (!body) return {0, body.error().message};
  // The audience must be the origin of the endpoint being called, or the push service will refuse
  // the token. With now = 1000000 it expires at 1043200.
  auto jwt = vapid.token(origin, now + kTokenSeconds, contact);
  if (!jwt) return {0, jwt.error().message};

  HttpCall call;
  call.method = "POST";
  call.url = sub.endpoint;
  call.body = std::move(*body);
  call.timeout = std::chrono::seconds(15);
  call.maxReply = 64 * 1024;
  // A push service on this host (a test's) must not be sent through a proxy.
  call.useProxy = !isLoopbackHost(origin);
  // k carries the public key that matches the signature in t, which the service needs to verify
  // it.
  call.headers = {{"Authorization", "vapid t=" + *jwt + ", k=" + base64UrlNoPad(vapid.publicKey())},
                  {"TTL", kTtl},
                  {"Urgency", "normal"},
                  {"Content-Encoding", "aes128gcm"},
                  {"Content-Type", "application/octet-stream"}};
  auto r = httpCall(call, cancel);
  if (!r) return {0, r.error().message};
  if (r->status < 200 || r->status > 299) {
    // Keeps at most 200 bytes of the reply, so a long error page does not flood the message.
    std::string why = r->body.substr(0, 200);
    return {r->status, "push service answered " + std::to_string(r->status) +
                           (why.empty() ? "" : ": " + why)};
  }
  return {r->status, ""};
}

}  // namespace quillmoss::cloud
