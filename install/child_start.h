// Child start: runs a program as a child process whose standard input reads
// the null device, whose standard output and error go to two given
// descriptors, and which inherits no other descriptor, no blocked signal and
// no ignored SIGPIPE or SIGCHLD. A failed exec comes back through a
// close-on-exec error pipe, so it is a start failure wherever the child runs,
// under qemu-user too, where a vfork is run as a fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace prebake {

struct ChildCommand {
  std::string program;            // Run as given, without a PATH search.
  std::vector<std::string> argv;  // Its argument list, from argv[0].
  std::vector<std::string> env;   // Its whole environment.
  // Runs as the leader of a process group of its own, so that it and
  // whatever it starts can be ended together (waitChildWithin), and is
  // killed should the thread that started it end first.
  bool ownProcessGroup = false;
};

// Our environment with HOME=homeDir in place of ours (added when we have
// none): a program run for the home being provisioned keeps what it writes
// below that home, not in the home of whoever runs the tool.
std::vector<std::string> environmentWithHome(const std::string& homeDir);

// dir made absolute (against the working directory when relative) and clean.
Error absoluteDir(const std::string& dir, std::string& absolute);

// Starts command with outFd and errFd as its standard output and error; on
// success pid is the child's, to be waited for by the caller. A child whose
// exec failed has been reaped when this returns its failure.
Error startChild(const ChildCommand& command, int outFd, int errFd, pid_t& pid);

// Waits for the child pid (retrying EINTR). Success when it ended with
// status 0; otherwise the cause says how it ended: "exit status 3",
// "signal: killed".
Error waitChild(pid_t pid);

// The same for a child started with ownProcessGroup, for at most `limit`:
// then its whole process group is killed and the child reaped, and the cause
// is "still running after <N> s, killed".
Error waitChildWithin(pid_t pid, std::chrono::seconds limit);

}  // namespace prebake
