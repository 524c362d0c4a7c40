// The web server's host side: settings read at start, the listener, the connection loops that
// gather requests for a pool of worker threads, and the local-connection test.
#pragma once
#include <string>

struct WebConfig {
  int port;
  int allowRemote;
  int allowAdmin;
};

#define DEFAULT_PORT 2605

// Start-up of the server; ends the process with status 1 on failure.
void setupWeb();
// One round of the main thread's connection loop (the others run on threads of their own):
// accepts clients, gathers their requests without workers and hands each whole one to a worker;
// a transient accept failure is logged and retried after a pause, a broken listener ends the
// process with status 1.
void processWeb();
void shutdownWeb();
// The port the listener was opened on.
int getServedPort();
WebConfig readDbConfig();
int getPort();
void setCustomLogLevel();
int setupListener(WebConfig config);
int isLocalConnection(int fd);
