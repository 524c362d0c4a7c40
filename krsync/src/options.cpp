#include "krsync/src/options.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "shared/src/common.h"

SyncPrefs prefs = {0, 0, nullptr, 0, DEFAULT_SYNC_PORT, nullptr, nullptr};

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
  *p = SyncPrefs{0, 0, nullptr, 0, DEFAULT_SYNC_PORT, nullptr, nullptr};
}

int parseSyncArgs(int argc, char** argv, SyncPrefs* p) {
  if (argc < 2) return refuse(p, "No arguments were supplied");
  char optionString[16];
  snprintf(optionString, sizeof optionString, "+%c%c%c:%c:", 'h', 'v', 'p', 'a');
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
  p->hosts = static_cast<char**>(calloc(hostCount, sizeof(char*)));
  for (int i = 0; i < hostCount; i++) p->hosts[i] = copyText(argv[optind + i]);
  p->hostCount = hostCount;
  return 1;
}
