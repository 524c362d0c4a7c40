// The sample writer: inserts usage rows and merges old second rows into minute rows and old
// minute rows into hour rows, so the table stays small.
#pragma once
#include "shared/src/data.h"

void setupDb();
int insertData(const Data* data);
int updateDb(int dr, const Data* list);
// Work of one compression step before its commit, so that the write lock is never held for
// much longer than about 200 ms.
#define COMPRESS_STEP_MS 150
// One step: merges due buckets, oldest first, in one transaction of about budgetMs of work at
// most; sets *more to 1 when due buckets remain. 1, or 0 when the database failed (the step is
// rolled back; earlier steps stay) or another program held the write lock (isDbBusy). A kill
// between steps loses nothing.
int compressDbStep(int budgetMs, int* more);
// Steps until nothing is due; 1, or 0 at the first failed step.
int compressDb();
long long getNextCompressTime();
