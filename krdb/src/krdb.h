// The administration utility: one named action per run on the database or the services.
#pragma once
#include <cstdio>

typedef int (*ActionHandler)(FILE* out, int argc, char** argv);

struct Action {
  const char* name;
  const char* description;
  ActionHandler handler;
};

const Action* getActionForName(const char* word);
void dumpActions();
int setAccessLevel(int level, const char* changedMsg, const char* unchangedMsg);
long long getDbFileSize();
int doHelp(FILE* out, int argc, char** argv);
int doVacuum(FILE* out, int argc, char** argv);
int doPurge(FILE* out, int argc, char** argv);
int doWebLocal(FILE* out, int argc, char** argv);
int doWebRemote(FILE* out, int argc, char** argv);
int doWebRemoteAdmin(FILE* out, int argc, char** argv);
