#pragma once
// The process log: one line per event, "YYYY/MM/DD HH:MM:SS message", to the log file
// (when open) and then to standard error. Thread-safe.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillmoss {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Rotates "quillmoss.log" in dataDir when it is larger than 5 MiB, then appends to it.
// A failure leaves the log on standard error only.
void setupLog(const std::string& dataDir);

// Test seam: every formatted line (with its time prefix and line break) also goes here.
void setLogSink(std::function<void(std::string_view)> sink);

// Closes the log file; later lines go to standard error only.
void closeLog();

}  // namespace quillmoss
