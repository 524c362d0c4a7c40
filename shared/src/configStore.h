// The settings of the config table: read by key (quietly or with a logged error), listed by
// prefix, written and removed, each write one immediate transaction of its own.
#pragma once
#include "shared/src/nameValuePair.h"

int getConfigInt(const char* key, int quiet);
// A time kept as a setting (a sync point): 64 bits, -1 when missing.
long long getConfigInt64(const char* key, int quiet);
char* getConfigText(const char* key, int quiet);
NameValuePair* getConfigPairsWithPrefix(const char* prefix);
int setConfigIntValue(const char* key, int value);
int setConfigInt64Value(const char* key, long long value);
int setConfigTextValue(const char* key, const char* value);
int rmConfigValue(const char* key);
