// Database upgrades: brings a database of an older schema level up to a requested level, one
// level per transaction.
#pragma once
#include <cstdio>

#define MAX_DB_LEVEL 8

int doUpgrade(FILE* out, int argc, char** argv);
int upgradeTo(int level);
int setDbVersion(int level);
int convertAddrValues();
int upgrade2();
int upgrade3();
int upgrade4();
int upgrade5();
int upgrade6();
int upgrade7();
int upgrade8();
