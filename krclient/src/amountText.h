// Amounts in console columns: the number right-aligned so that the decimal points line up, the
// unit after it, and no blank at the end of the line.
#pragma once
#include <cstdint>
#include <string>

// "  512.00 B" or "    6.50 kB" (fullUnits: "kilobytes"); the number takes numberWidth.
std::string amountColumn(uint64_t amount, int fullUnits, int numberWidth);
