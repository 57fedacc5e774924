/*
 * Runs one HTTP request to its end on a fresh curl easy handle and turns curl's outcome into a
 * reply or an error. While curl_easy_perform blocks, curl calls back into the functions above
 * httpCall: one collects the body up to a cap, one polls the cancel token, and two let the caller
 * judge the connected socket. They report through Sink and PeerGate, which live on httpCall's
 * stack, so their flags are read after the transfer to tell a cut reply, a refused peer and a
 * cancellation apart.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

namespace quillmoss {
namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool truncated = false;
};

// With max 10 and 8 bytes held, a 5-byte chunk has room 2: two bytes are kept and 0 is returned.
// Any count other than len makes curl stop with CURLE_WRITE_ERROR. A reply that fills the cap
// exactly is not marked truncated.
size_t onData(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  size_t room = s->max > s->body->size() ? s->max - s->body->size() : 0;
  s->body->append(p, std::min(len, room));
  if (len <= room) return len;
  // The rest is not worth reading: ending the transfer here keeps a huge reply from costing
  // the whole download.
  s->truncated = true;
  return 0;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes curl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const CancelToken*>(ud)->cancelled() ? 1 : 0;
}

// Once connected and before the request is sent, the socket goes past the caller's check.
// The socket is noted when it is made: curl names the active one only after the transfer.
struct PeerGate {
  const std::function<bool(int)>* accept;
  curl_socket_t sock = CURL_SOCKET_BAD;
  bool refused = false;
};

#if LIBCURL_VERSION_NUM >= 0x075000
int onSocket(void* ud, curl_socket_t sock, curlsocktype) {
  static_cast<PeerGate*>(ud)->sock = sock;
  return CURL_SOCKOPT_OK;
}

int onConnected(void* ud, char*, char*, int, int localPort) {
  auto* g = static_cast<PeerGate*>(ud);
  // Of several sockets tried for one name, the one noted last need not be the one used.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  bool same = g->sock != CURL_SOCKET_BAD &&
              ::getsockname(g->sock, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
              ((local.ss_family == AF_INET &&
                ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port) == localPort) ||
               (local.ss_family == AF_INET6 &&
                ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port) == localPort));
  // A socket that cannot be matched to the connection's local port counts as refused, without
  // asking the caller.
  if (!same || !(*g->accept)(static_cast<int>(g->sock))) {
    g->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}
#endif

void globalInit() {
  // Calls may start on several threads at once, and curl's global setup must run once before the
  // first handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpReply> httpCall(const HttpCall& call, const CancelToken& cancel) {
  globalInit();
  if (cancel.cancelled()) return Error(Errc::cancelled, "context canceled");
  CURL* h = curl_easy_init();
  if (!h) return Error("http: cannot create a request");
  HttpReply reply;
  Sink sink{&reply.body, call.maxReply};
  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : call.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // curl adds "Expect: 100-continue" to larger bodies; servers need not support it.
  hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that a
  // HEAD reply never carries.
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    // curl keeps this pointer rather than a copy, so call.body must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
  // Progress callbacks are off by default; without this line the token would not be polled during
  // the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The pattern "*" matches every host, which overrides proxies set in the environment.
  if (!call.useProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  PeerGate gate{&call.acceptPeer};
#if LIBCURL_VERSION_NUM >= 0x075000
  if (call.acceptPeer) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &gate);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &gate);
  }
#endif

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle refers to the header list without owning it, so the list is freed only once the
  // transfer is over.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);

  // Tested first because a refusal also ends in CURLE_ABORTED_BY_CALLBACK and would otherwise be
  // reported as a cancellation.
  if (gate.refused) return Error(call.method + " " + call.url + ": the peer was refused");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error(Errc::cancelled, "context canceled");
  // Stopping at the cap was deliberate, so it counts as success; other write errors stay errors.
  if (rc == CURLE_WRITE_ERROR && sink.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) return Error(call.method + " " + call.url + ": " + curl_easy_strerror(rc));
  reply.status = static_cast<int>(status);
  reply.truncated = sink.truncated;
  return reply;
}

}  // namespace quillmoss
