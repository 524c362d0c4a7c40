// The version action of the administration utility: program, database level and library versions.
#pragma once
#include <cstdio>

int doVersion(FILE* out, int argc, char** argv);
