#pragma once
// Shared test fixtures: a temporary home folder per test, and waiting without sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace quillmoss::testing {

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Polls `pred` until it holds or `timeout` passes; true when it held.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

void writeFile(const std::string& path, std::string_view data);
std::string readFileText(const std::string& path);

// Sets an environment variable for the life of the object, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A TCP port that was free a moment ago on 127.0.0.1.
int freePort();

}  // namespace quillmoss::testing
