// The service actions of the administration utility: stopping and starting the web server and
// the capture services through the system's service manager; without one, each says so and fails.
#pragma once
#include <cstdio>

// Runs the program argv[0] (an absolute path, never looked up in PATH) with the argument list
// argv (ending with null) and waits for it; 1 when it ran and ended with status 0, 0 (after a
// message) when it could not be started or failed.
int runCmd(const char* const argv[]);
int doWebStop(FILE* out, int argc, char** argv);
int doWebStart(FILE* out, int argc, char** argv);
int doCapStop(FILE* out, int argc, char** argv);
int doCapStart(FILE* out, int argc, char** argv);
