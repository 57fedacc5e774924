#pragma once
// A small file system of its own, for tests of full disks and of moves between volumes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmoss::testing {

// A small file system of its own over `dir`, mounted in a mount namespace of this process
// (ctest runs every test in a process of its own). Needs the right to mount, and Linux: no
// other system gives a process mounts of its own, so elsewhere nothing is mounted.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
#ifdef __linux__
    static const bool privateMounts =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = privateMounts && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
#else
    (void)bytes;
#endif
  }
  ~SmallDisk() {
#ifdef __linux__
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
  }
  bool mounted() const { return mounted_; }

  // Takes up every byte left.
  void fill() {
    int fd = ::open((dir_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void unfill() { std::filesystem::remove(dir_ + "/.filler"); }

  // Names in the folder other than the filler.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename() != ".filler") out.push_back(e.path().filename().string());
    return out;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

#define REQUIRE_MOUNTED(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "mounting a small file system is not allowed here"

}  // namespace quillmoss::testing
