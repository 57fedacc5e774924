#pragma once
// The front-end files built into the program (generated from web/ at build time).

#include <string_view>

namespace quillmoss {

struct WebFile {
  std::string_view path;  // relative to web/, e.g. "phone/index.html"
  std::string_view data;
  std::string_view etag;  // quoted strong validator
};

// nullptr when there is no such file.
const WebFile* findWebFile(std::string_view path);

}  // namespace quillmoss
