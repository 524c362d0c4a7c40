// The web server's host side: settings read at start, the listener, the accept loop with one
// thread per connection and the local-connection test.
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
// One round of the accept loop: accepts clients, gathers their requests without threads and
// hands each whole one to a worker; a transient accept failure is logged and
// retried after a pause, a broken listener ends the process with status 1.
void processWeb();
// A worker's part of one request: the answer, then the socket goes to the accept loop to close.
void web(int fd, std::string request);
void shutdownWeb();
// The port the listener was opened on.
int getServedPort();
WebConfig readDbConfig();
int getPort();
void setCustomLogLevel();
int setupListener(WebConfig config);
int isLocalConnection(int fd);
