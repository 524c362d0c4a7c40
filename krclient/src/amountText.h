// Amounts on the console in the units of -u: abbreviated or full unit names in the steps of the
// web.unit_base setting (kB, MB... or KiB, MiB...), or the exact count of bytes.
#pragma once
#include <cstdint>
#include <string>

// "1.50 GB", "1.50 gigabytes" or "1610612736 B", without blanks around it.
std::string amountText(uint64_t amount, int units);
// "  512.00 B" or "    6.50 kB": the number right-aligned in numberWidth so that the decimal
// points line up, the unit after it, and no blank at the end of the line.
std::string amountColumn(uint64_t amount, int units, int numberWidth);
// The same, with the unit padded to the longest unit name of these units, so that cells
// right-aligned in a table keep their numbers in line too.
std::string amountCell(uint64_t amount, int units);
// Characters of the longest unit name of these units ("B", "kB", "KiB", "kilobytes").
int unitNameWidth(int units);
// The width of the number in a column that holds amounts up to largest: the widest that
// formatAmount writes ("1024.00"), or all the digits of an exact count.
int amountNumberWidth(uint64_t largest, int units);
// 1 when amounts go in steps of 1024; the setting is read once per run.
int clientUse1024();
