// The filter actions of the administration utility: list, add and remove packet filters.
#pragma once
#include <cstdio>

int showFilters(FILE* out, int argc, char** argv);
int addNewFilter(FILE* out, int argc, char** argv);
int rmFilter(FILE* out, int argc, char** argv);
// Reads one character of the answer to a yes/no question; end of input counts as no.
int answeredYes();
