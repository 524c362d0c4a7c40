// The sample writer: inserts usage rows and merges old second rows into minute rows and old
// minute rows into hour rows, so the table stays small.
#pragma once
#include "shared/src/data.h"

void setupDb();
int insertData(const Data* data);
int updateDb(int dr, const Data* list);
int compressDb();
int getNextCompressTime();
