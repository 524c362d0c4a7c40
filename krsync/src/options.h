// The command line of the sync utility: the options record and its reader.
#pragma once

#define DEFAULT_SYNC_PORT 2605
// Hosts synchronised side by side unless -j says otherwise, and the most -j takes.
#define DEFAULT_SYNC_JOBS 4
#define MAX_SYNC_JOBS 64
#define SYNC_HOST_BUF 256

struct SyncPrefs {
  int version;
  int help;
  char** hosts;
  int hostCount;
  int port;
  char* alias;
  char* errMsg;
  int jobs;
};

extern SyncPrefs prefs;

// 1 understood, 0 refused (errMsg set when one of the checks refused it). Reads the options in
// POSIX mode: the first word that is not an option ends them, and the rest are hosts.
int parseSyncArgs(int argc, char** argv, SyncPrefs* prefs);
int setPort(SyncPrefs* prefs, const char* text);
int setAlias(SyncPrefs* prefs, const char* text);
int setJobs(SyncPrefs* prefs, const char* text);
// Splits a host as typed into the name or address to connect to and its port: "name:port",
// "[IPv6 address]:port", or a name or address alone (an IPv6 address bare or in brackets), which
// takes defaultPort. 1 understood, 0 a port that is not one or a name that does not fit host.
int splitHost(const char* text, int defaultPort, char host[SYNC_HOST_BUF], int* port);
// Releases the owned texts and puts the record back to its initial values.
void resetSyncPrefs(SyncPrefs* prefs);
