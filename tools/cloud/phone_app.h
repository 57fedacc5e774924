#pragma once
// The phone app as the stand-in serves it in relay mode: the built-in files under the app's
// own path, so that the app's relative "api/" base lands on the service's relay routes.
// Stateless: safe from any thread.

#include <string_view>

#include "http/message.h"

namespace quillmoss::cloud {

// Where the app lives; a pairing link redirects here.
inline constexpr std::string_view kAppPath = "/app/";
// The cookie that ties a phone to one computer.
inline constexpr std::string_view kPhoneCookie = "qm_phone";


// The app's page, or the unpaired page with 401 for a phone without a valid cookie.
void serveAppPage(http::Response& res, bool paired);
// A file of the built-in folder `folder` named by what follows `prefix` in the path; looked
// up in the embedded table only.
void serveBuiltIn(const http::Request& req, http::Response& res, std::string_view prefix,
                  std::string_view folder, std::string_view cacheControl);
void serveServiceWorker(const http::Request& req, http::Response& res);
// The page a phone sees when its pairing link is wrong, used or expired.
void servePairFailed(http::Response& res);

}  // namespace quillmoss::cloud
