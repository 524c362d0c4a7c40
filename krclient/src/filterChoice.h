// Which of this computer's filters a -f argument names: its short name, or else its
// description as showfilters and the summary print it.
#pragma once
#include "shared/src/filter.h"

const Filter* findLocalFilter(Filter* filters, const char* text);
