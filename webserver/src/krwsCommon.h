// The web server's host side: settings read at start, the listener, the accept loop with one
// thread per connection, the local-connection test and the web root.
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
// starts a connection thread for each whole one; a transient accept failure is logged and
// retried after a pause, a broken listener ends the process with status 1.
void processWeb();
// Body of a connection thread: one request, one answer, then the socket is closed.
void web(int fd, std::string request);
void shutdownWeb();
// The port the listener was opened on.
int getServedPort();
// Why the web folder cannot show charts, or "" when its library files are there.
std::string missingWebLibraryWarning();
WebConfig readDbConfig();
int getPort();
void setCustomLogLevel();
int setupListener(WebConfig config);
int isLocalConnection(int fd);
// Fills a buffer of PATH_BUF_SIZE bytes with the canonical web root (ending with '/').
void getWebRoot(char* buffer);
// Canonicalises and keeps path as the web root; 0 when it does not exist. setupWeb calls it.
int setWebRoot(const char* path);
