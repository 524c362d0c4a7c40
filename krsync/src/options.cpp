#include "krsync/src/options.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "shared/src/common.h"

SyncPrefs prefs = {0, 0, nullptr, 0, DEFAULT_SYNC_PORT, nullptr, nullptr, DEFAULT_SYNC_JOBS};

static int refuse(SyncPrefs* p, const char* message) {
  free(p->errMsg);
  p->errMsg = copyText(message);
  return 0;
}

// Reads the leading decimal number of the text as atoi does, but without overflow: a value
// too large for a port number is clamped and refused like any other.
static long leadingNumber(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  int negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  long value = 0;
  for (; isdigit(static_cast<unsigned char>(*text)) && value <= 65536; text++) {
    value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

int setPort(SyncPrefs* p, const char* text) {
  long port = leadingNumber(text);
  if (port < 1 || port > 65535) return refuse(p, "Bad port number");
  p->port = static_cast<int>(port);
  return 1;
}

int setJobs(SyncPrefs* p, const char* text) {
  long jobs = leadingNumber(text);
  if (jobs < 1 || jobs > MAX_SYNC_JOBS) return refuse(p, "Bad number of hosts to sync at once");
  p->jobs = static_cast<int>(jobs);
  return 1;
}

// Digits only, 1 to 65535.
static int readPort(const char* text, int* port) {
  if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 5) return 0;
  long value = strtol(text, nullptr, 10);
  if (value < 1 || value > 65535) return 0;
  *port = static_cast<int>(value);
  return 1;
}

static int copyHost(const char* text, size_t length, char host[SYNC_HOST_BUF]) {
  if (length == 0 || length >= SYNC_HOST_BUF) return 0;
  memcpy(host, text, length);
  host[length] = '\0';
  return 1;
}

int splitHost(const char* text, int defaultPort, char host[SYNC_HOST_BUF], int* port) {
  *port = defaultPort;
  const char* colon = strrchr(text, ':');
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (!close) return 0;
    if (close[1] == ':') {
      if (!readPort(close + 2, port)) return 0;
    } else if (close[1] != '\0') {
      return 0;
    }
    return copyHost(text + 1, static_cast<size_t>(close - text - 1), host);
  }
  // Two colons or more make an IPv6 address without a port.
  if (!colon || strchr(text, ':') != colon) return copyHost(text, strlen(text), host);
  return readPort(colon + 1, port) && copyHost(text, static_cast<size_t>(colon - text), host);
}

int setAlias(SyncPrefs* p, const char* text) {
  free(p->alias);
  p->alias = copyText(text);
  return 1;
}

void resetSyncPrefs(SyncPrefs* p) {
  for (int i = 0; i < p->hostCount; i++) free(p->hosts[i]);
  free(p->hosts);
  free(p->alias);
  free(p->errMsg);
  *p = SyncPrefs{0, 0, nullptr, 0, DEFAULT_SYNC_PORT, nullptr, nullptr, DEFAULT_SYNC_JOBS};
}

int parseSyncArgs(int argc, char** argv, SyncPrefs* p) {
  if (argc < 2) return refuse(p, "No arguments were supplied");
  char optionString[16];
  snprintf(optionString, sizeof optionString, "+%c%c%c:%c:%c:", 'h', 'v', 'p', 'a', 'j');
  opterr = 0;
  optind = 0;  // a fresh scan, also when the line is read more than once
  int option;
  while ((option = getopt(argc, argv, optionString)) != -1) {
    switch (option) {
      case 'h':
        p->help = 1;
        break;
      case 'v':
        p->version = 1;
        break;
      case 'a':
        setAlias(p, optarg);
        break;
      case 'p':
        if (!setPort(p, optarg)) return 0;
        break;
      case 'j':
        if (!setJobs(p, optarg)) return 0;
        break;
      default:
        return 0;
    }
  }
  if (p->help || p->version) return 1;
  int hostCount = argc - optind;
  if (hostCount < 1) return refuse(p, "No host name/IP address was supplied");
  if (hostCount > 1 && p->alias) {
    return refuse(
        p,
        "Multiple hosts were specified with a single alias, this probably isn't what you want to do");
  }
  for (int i = 0; i < hostCount; i++) {
    char host[SYNC_HOST_BUF];
    int port;
    if (!splitHost(argv[optind + i], p->port, host, &port)) return refuse(p, "Bad host or port");
  }
  p->hosts = static_cast<char**>(calloc(hostCount, sizeof(char*)));
  for (int i = 0; i < hostCount; i++) p->hosts[i] = copyText(argv[optind + i]);
  p->hostCount = hostCount;
  return 1;
}
