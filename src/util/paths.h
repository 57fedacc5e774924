#pragma once
// Path helpers with lexical semantics (no file-system access unless stated).

#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmoss {

// Resolves "." and ".." and repeated separators lexically; "" becomes ".".
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);
bool isAbsPath(std::string_view p);
// Both paths cleaned and compared ignoring letter case, as on a case-insensitive disk: true
// when `path` is `base` or lies below it.
bool within(std::string_view path, std::string_view base);
// `path` is `dir` or lies below it, both taken as written (clean, letter case exact): for
// paths that one walk of the disk produced.
bool atOrBelow(std::string_view path, std::string_view dir);
// Two paths cleaned and compared ignoring letter case.
bool samePath(std::string_view a, std::string_view b);
// Joins a relative path to the working folder, then cleans it.
std::string absPath(std::string_view p);

// The user's home folder from HOME (then the password database).
Result<std::string> homeDir();

// Creates a folder with its parents; mode applies to folders it creates.
Result<> makeDirs(const std::string& path, unsigned mode);

// Follows links, like stat.
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

// The running executable's absolute path, or "" when the system cannot tell.
std::string executablePath();

// errno as text: "open /x: No such file or directory".
std::string errnoText(std::string_view op, std::string_view path, int err);

// The extension of the last element of a name or path, lower-cased, without the dot;
// empty when that element has no dot or ends with one.
std::string Ext(std::string_view name);

}  // namespace quillmoss

namespace quillmoss {
// Reads a whole file. The error keeps errno's identity in `enoent` for "missing".
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);
// The extension of the last element of a name or path, lower-cased, without the dot;
// empty when that element has no dot or ends with one.
std::string Ext(std::string_view name);

}  // namespace quillmoss
