/*
 * Forks and executes a program with three pipes as its standard streams, hands it the input, then
 * gathers both outputs in one poll loop until each ends or the deadline passes. The exit code is
 * reported only when both streams ended by themselves and the child exited normally; otherwise the
 * status stays -1.
 */
#include "tests/krdb/processRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void readInto(int fd, std::string* text, int* open) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    text->append(buffer, static_cast<size_t>(n));
  } else {
    *open = 0;
  }
}

ProcessResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::string& input, int timeoutSec) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {"", "", -1};
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so only descriptors 0 to 2 of these pipes outlive
    // execv.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent held a write end, read would never report end of file.
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  close(in[1]);
  ProcessResult result{"", "", -1};
  int outOpen = 1, errOpen = 1;
  time_t deadline = time(nullptr) + timeoutSec;
  while ((outOpen || errOpen) && time(nullptr) < deadline) {
    // poll skips a negative descriptor, so a finished stream is not reported again.
    struct pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    if (fds[0].revents) readInto(out[0], &result.out, &outOpen);
    if (fds[1].revents) readInto(err[0], &result.err, &errOpen);
  }
  if (outOpen || errOpen) kill(pid, SIGKILL);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!outOpen && !errOpen && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}
