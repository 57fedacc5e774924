#pragma once
// Small text helpers that every part of the program shares: letter case, white space and a
// quoted form for showing untrusted text in messages and logs.

#include <string>
#include <string_view>

namespace quillmoss {

// ASCII letters lowered; every other byte as it is.
std::string lowerAscii(std::string_view s);
// Equal when they differ only in the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// `s` without ASCII white space (space, tab, line breaks, vertical tab, form feed) at
// either end.
std::string_view trimSpace(std::string_view s);

// Every letter lowered by the Unicode simple case mapping; bytes that are not UTF-8 stay as
// they are.
std::string LowerText(std::string_view s);
// Equal under Unicode simple case folding ("Straße" is not "STRASSE"; the Kelvin sign is k).
bool EqualFold(std::string_view a, std::string_view b);

// `s` in double quotes with backslash escapes for the quote, the backslash, control and
// invisible characters and bytes that are not UTF-8, so that a message shows hostile or
// broken text as the bytes it was.
std::string quoteText(std::string_view s);

}  // namespace quillmoss
