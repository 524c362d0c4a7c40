// The configuration actions of the administration utility: list, set and remove values.
#pragma once
#include <cstdio>

int doListConfig(FILE* out, int argc, char** argv);
int doSetConfig(FILE* out, int argc, char** argv);
int doRmConfig(FILE* out, int argc, char** argv);
