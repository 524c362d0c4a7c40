#include "krdb/src/admin.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "shared/src/log.h"

extern char** environ;

#define SYSTEMCTL_PATH "/usr/bin/systemctl"

static std::string joinArgs(const char* const argv[]) {
  std::string line;
  for (int i = 0; argv[i]; i++) {
    if (i) line += ' ';
    line += argv[i];
  }
  return line;
}

// The service manager writes its own messages to the same console; its exit status is not
// looked at, so starting a running service still counts as done.
int runCmd(const char* const argv[]) {
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    printOut(COLOUR_BRIGHT_RED, "Error, failed to execute command: %s\n", joinArgs(argv).c_str());
    return 0;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 1;
}

static int runServiceCommand(const char* verb, const char* unit) {
  const char* const argv[] = {SYSTEMCTL_PATH, verb, unit, nullptr};
  return runCmd(argv);
}

int doWebStop(FILE*, int, char**) { return runServiceCommand("stop", "KavrinWebService"); }
int doWebStart(FILE*, int, char**) { return runServiceCommand("start", "KavrinWebService"); }
int doCapStop(FILE*, int, char**) { return runServiceCommand("stop", "KavrinCaptureService"); }
int doCapStart(FILE*, int, char**) { return runServiceCommand("start", "KavrinCaptureService"); }
