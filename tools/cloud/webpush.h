#pragma once
// Web Push as a push service expects it: VAPID (RFC 8292) to say who sends, and the
// message encrypted for the browser (RFC 8291 over the aes128gcm coding of RFC 8188).
// Thread-safe: a Vapid is read-only once made; the functions keep no state.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/cancel.h"
#include "util/result.h"

namespace quillmoss::cloud {

// The service's own P-256 key pair, the one the phone subscribes with.
class Vapid {
 public:
  // Reads the PEM key at `path`, or makes one and stores it there readable by the owner only.
  static Result<Vapid> loadOrCreate(const std::string& path);
  // The public key as a 65-byte uncompressed point.
  const std::string& publicKey() const { return pub_; }
  // A signed ES256 token for the push service at `audience` (an origin), good until `exp`.
  Result<std::string> token(const std::string& audience, int64_t exp,
                            const std::string& subject) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
  std::string pub_;
};

struct PushSubscription {
  std::string endpoint;
  std::string p256dh;  // the browser's public key, base64url
  std::string auth;    // the browser's 16-byte secret, base64url
};

// One aes128gcm record holding `plaintext` for the holder of `uaPublic` (65 bytes) and
// `authSecret` (16 bytes).
Result<std::string> encryptPush(std::string_view plaintext, std::string_view uaPublic,
                                std::string_view authSecret);

// "https://push.example.net" for "https://push.example.net/send/abc"; empty when the
// endpoint is not an http(s) URL.
std::string endpointOrigin(std::string_view endpoint);

// Base64 of either alphabet, with or without "=" fill; an error for anything else.
Result<std::string> base64Decode(std::string_view text);

struct PushOutcome {
  int status = 0;     // the push service's HTTP status; 0 when none came
  std::string error;  // empty on success
};

// Posts one message. `now` dates the VAPID token; `contact` is its "sub" ("mailto:…").
PushOutcome sendPush(const Vapid& vapid, const PushSubscription& sub, std::string_view payload,
                     int64_t now, const std::string& contact, const CancelToken& cancel);

}  // namespace quillmoss::cloud
