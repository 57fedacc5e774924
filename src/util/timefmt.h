#pragma once
// Time texts: durations in the compact h/m/s notation and local calendar days.

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmoss {

// "2m3.456s", "1.234s", "850ms", "0s", "1h0m0s": hours, minutes and seconds with a decimal
// fraction; under one second in ms, µs or ns.
std::string compactDuration(std::chrono::nanoseconds d);

// The local calendar day of a Unix time, "YYYY-MM-DD".
std::string localDay(int64_t unixSeconds);

// A moment written with strftime's `format`, in local time or (with `utc`) in UTC.
std::string formatTime(std::chrono::system_clock::time_point tp, const char* format,
                       bool utc = false);
// RFC 3339 in local time with whole seconds and the numeric offset, "Z" when it is zero.
std::string rfc3339Local(std::chrono::system_clock::time_point tp);

}  // namespace quillmoss
