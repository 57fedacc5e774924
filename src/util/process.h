#pragma once
// Starting other programs without a shell: argument vectors only, so no text from a file
// name or a request can change what is run.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace quillmoss {

struct ProcessOutput {
  int exitStatus = 0;  // exit code, or 128 + signal
  std::string output;  // standard output and standard error together
  bool timedOut = false;
};

// Starts argv[0] (searched on PATH when it has no "/") with standard streams on the null
// device. With `newSession` the child leads a new session (no terminal, own process group).
// Does not wait; the child is reaped in the background.
Result<> startProcess(const std::vector<std::string>& argv, bool newSession);

// Runs argv and waits for it, collecting its output (at most `maxOutput` bytes kept).
// After `limit`, or on cancellation, the child is killed. A start failure is an error; an
// exit status is not.
Result<ProcessOutput> runProcess(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit, const CancelToken& cancel,
                                 size_t maxOutput = 4 << 20);

// For a program that waits for SIGINT/SIGTERM with sigwait: blocks both in this thread
// and so in every thread started later (only the waiting thread then sees them), ignores
// SIGPIPE, and returns the blocked set. Call before starting any thread.
sigset_t blockStopSignals();

// Raises the soft limit on open descriptors to the hard limit: each client connection is
// one, and the usual default soft limit (1,024 on Linux, 256 on macOS) is easily reached by
// a page of thumbnails over many connections, or by clients that connect and stay silent.
// Programs started afterwards get the old soft limit back, as some still assume it.
// Call before starting any thread.
void raiseOpenFileLimit();

// Makes the calling thread yield the processor to everything else this user runs (and to
// the rest of this process): for work nobody waits for, such as a scan. Threads it starts
// afterwards inherit this on Linux; on macOS each thread asks for itself. It stays for the
// thread's life, since an unprivileged thread cannot raise its priority again.
void runInBackground();

}  // namespace quillmoss
