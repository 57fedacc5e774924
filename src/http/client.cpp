#include "http/client.h"

#include <curl/curl.h>

#include <mutex>

namespace quillmoss {
namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool truncated = false;
};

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
  return static_cast<const CancelToken*>(ud)->cancelled() ? 1 : 0;
}

void globalInit() {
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
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!call.useProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);

  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error(Errc::cancelled, "context canceled");
  if (rc == CURLE_WRITE_ERROR && sink.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) return Error(call.method + " " + call.url + ": " + curl_easy_strerror(rc));
  reply.status = static_cast<int>(status);
  reply.truncated = sink.truncated;
  return reply;
}

}  // namespace quillmoss
