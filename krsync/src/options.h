// The command line of the sync utility: the options record and its reader.
#pragma once

#define DEFAULT_SYNC_PORT 2605

struct SyncPrefs {
  int version;
  int help;
  char** hosts;
  int hostCount;
  int port;
  char* alias;
  char* errMsg;
};

extern SyncPrefs prefs;

// 1 understood, 0 refused (errMsg set when one of the checks refused it). Reads the options in
// POSIX mode: the first word that is not an option ends them, and the rest are hosts.
int parseSyncArgs(int argc, char** argv, SyncPrefs* prefs);
int setPort(SyncPrefs* prefs, const char* text);
int setAlias(SyncPrefs* prefs, const char* text);
// Releases the owned texts and puts the record back to its initial values.
void resetSyncPrefs(SyncPrefs* prefs);
