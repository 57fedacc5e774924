#include "util/process.h"

#include "util/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace quillmoss {
namespace {

// The soft limit raiseOpenFileLimit() found; the limit children are started with.
rlimit gInheritedFileLimit{};
bool gFileLimitRaised = false;

#ifdef __linux__
// Linux makes a pipe close-on-exec in the call that makes it.
int closeOnExecPipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC);
}
constexpr bool kForkAlone = false;
#else
// Elsewhere the flag is set a step after the pipe is made. A child that another thread forked
// in between would keep our ends open: holding the error pipe it would keep spawn() waiting
// until it exits, holding an output pipe it would keep runProcess() reading until its limit.
// So there pipes are made, and children forked, one thread at a time.
int closeOnExecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
    return 0;
  const int e = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  errno = e;
  return -1;
}
constexpr bool kForkAlone = true;
#endif
std::mutex gForkMu;

// In the child, between fork and exec: every descriptor above the standard streams is closed
// by the exec. Ours are opened close-on-exec already, but what this process itself inherited
// is not (a caller's `5>&1`, a lock), and a detached agent holding it for its whole life
// would keep the caller's pipe or lock open. The error pipe stays open until the exec.
void closeOthersOnExec() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  rlimit lim{};
  int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
                : 65536;
  for (int fd = 3; fd < top; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

struct Spawned {
  pid_t pid = -1;
  int outFd = -1;
};

// fork/exec with an error pipe, so that a failed exec is reported as a start failure.
Result<Spawned> spawn(const std::vector<std::string>& argv, bool newSession, bool capture) {
  if (argv.empty()) return Error("start: no program");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::unique_lock forking(gForkMu, std::defer_lock);
  if (kForkAlone) forking.lock();
  int errPipe[2];
  if (closeOnExecPipe(errPipe) != 0) return Error(errnoText("pipe", "", errno));
  int outPipe[2] = {-1, -1};
  if (capture && closeOnExecPipe(outPipe) != 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Error(errnoText("pipe", "", e));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    if (capture) { ::close(outPipe[0]); ::close(outPipe[1]); }
    return Error(errnoText("fork", argv[0], e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    if (newSession) ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      if (capture) {
        ::dup2(outPipe[1], 1);
        ::dup2(outPipe[1], 2);
      } else {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
    }
    // Our signal mask and ignored signals would survive exec; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (gFileLimitRaised) ::setrlimit(RLIMIT_NOFILE, &gInheritedFileLimit);
    closeOthersOnExec();
    if (argv[0].find('/') == std::string::npos) ::execvp(args[0], args.data());
    else ::execve(args[0], args.data(), environ);
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  if (forking.owns_lock()) forking.unlock();
  ::close(errPipe[1]);
  if (capture) ::close(outPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == sizeof childErr) {
    ::waitpid(pid, nullptr, 0);
    if (capture) ::close(outPipe[0]);
    return Error(std::string("exec: \"") + argv[0] + "\": " + std::strerror(childErr));
  }
  return Spawned{pid, capture ? outPipe[0] : -1};
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Result<> startProcess(const std::vector<std::string>& argv, bool newSession) {
  auto s = spawn(argv, newSession, false);
  if (!s) return s.error();
  pid_t pid = s->pid;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit, const CancelToken& cancel,
                                 size_t maxOutput) {
  auto s = spawn(argv, false, true);
  if (!s) return s.error();
  ProcessOutput out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  std::chrono::steady_clock::time_point killedAt;
  char buf[16384];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!killed && (now >= deadline || cancel.cancelled())) {
      ::kill(s->pid, SIGKILL);
      killed = true;
      killedAt = now;
      out.timedOut = now >= deadline;
    }
    // A grandchild may hold the pipe open after the child died; do not wait for it.
    if (killed && now - killedAt > std::chrono::seconds(1)) break;
    pollfd p{s->outFd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(s->outFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: the child closed its side
    size_t room = maxOutput > out.output.size() ? maxOutput - out.output.size() : 0;
    out.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(s->outFd);
  int st = 0;
  while (::waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
  }
  out.exitStatus = decodeStatus(st);
  return out;
}

sigset_t blockStopSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return sigs;
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
#ifdef __APPLE__
  // The kernel refuses a soft limit above OPEN_MAX, even with an unlimited hard one.
  raised.rlim_cur = std::min<rlim_t>(raised.rlim_cur, OPEN_MAX);
#endif
  if (raised.rlim_cur <= lim.rlim_cur) return;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  gInheritedFileLimit = lim;
  gFileLimitRaised = true;
}

void runInBackground() {
#if defined(__APPLE__)
  // Lower processor and disk priority for this thread alone.
  (void)::setpriority(PRIO_DARWIN_THREAD, 0, PRIO_DARWIN_BG);
#elif defined(__linux__)
  // On Linux the nice value belongs to the thread.
  constexpr int kNice = 10;
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && now < kNice) (void)::setpriority(PRIO_PROCESS, tid, kNice);
#endif
}

}  // namespace quillmoss
