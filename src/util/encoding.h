#pragma once

#include <string>
#include <string_view>

namespace quillmoss {

// RFC 4648 Base64 with "=" fill.
std::string base64Std(std::string_view bytes);
// RFC 4648 URL-safe alphabet without fill.
std::string base64UrlNoPad(std::string_view bytes);
// n bytes from the system's secure random source; the process ends if it fails, since
// no token may ever be made from a weak source.
std::string secureRandomBytes(size_t n);
// Every byte but ASCII letters, digits and those in `keep` as "%XX" (upper-case hex).
std::string percentEncode(std::string_view s, std::string_view keep);
// Lower-case hexadecimal.
std::string hexLower(std::string_view bytes);
// Text safe inside XML or HTML, in element content and in quoted attributes alike:
// & < > " (and ' unless told otherwise) as entities.
std::string escapeMarkup(std::string_view text, bool apostrophe = true);

// One UTF-8 sequence at s[i]; anything malformed is U+FFFD with length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);
// Unicode white space, the set a reader of the log and a typist of a folder name both mean.
bool isSpaceRune(char32_t r);
// `s` without Unicode white space at either end.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace quillmoss
