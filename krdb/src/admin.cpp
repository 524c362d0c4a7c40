#include "krdb/src/admin.h"

#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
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

// The service manager writes its own messages to the same console; a run that it ends with a
// status other than 0 (stopping a stopped service is 0) fails the action.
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
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
  printOut(COLOUR_BRIGHT_RED, "Error, the command failed: %s\n", joinArgs(argv).c_str());
  return 0;
}

// The directory systemd makes at boot when it runs the computer.
#define SYSTEMD_RUNTIME_DIR "/run/systemd/system"

// Without systemd there are no services to start or stop: the programs then run in the
// foreground, where Ctrl-C ends them.
static int systemdRuns() {
  struct stat info;
  return stat(SYSTEMD_RUNTIME_DIR, &info) == 0 && S_ISDIR(info.st_mode);
}

static int runServiceCommand(const char* verb, const char* unit) {
  const char* const argv[] = {SYSTEMCTL_PATH, verb, unit, nullptr};
  return runCmd(argv);
}

int doWebStop(FILE*, int, char**) {
  if (systemdRuns()) return runServiceCommand("stop", "KavrinWebService");
  printOut(
      COLOUR_BRIGHT_RED,
      "Error - systemd does not run this computer, so there is no web server service to stop; end KavrinWeb with Ctrl-C where it runs.\n");
  return 0;
}

int doWebStart(FILE*, int, char**) {
  if (systemdRuns()) return runServiceCommand("start", "KavrinWebService");
  printOut(
      COLOUR_BRIGHT_RED,
      "Error - systemd does not run this computer, so there is no web server service to start; run KavrinWeb (or scripts/run) instead.\n");
  return 0;
}

int doCapStop(FILE*, int, char**) {
  if (systemdRuns()) return runServiceCommand("stop", "KavrinCaptureService");
  printOut(
      COLOUR_BRIGHT_RED,
      "Error - systemd does not run this computer, so there is no capture service to stop; end KavrinCapture with Ctrl-C where it runs.\n");
  return 0;
}

int doCapStart(FILE*, int, char**) {
  if (systemdRuns()) return runServiceCommand("start", "KavrinCaptureService");
  printOut(
      COLOUR_BRIGHT_RED,
      "Error - systemd does not run this computer, so there is no capture service to start; run KavrinCapture (or scripts/run) instead.\n");
  return 0;
}
