// krclient's monitor mode: the rate of one filter at every update, with its time and unit, as
// numbers or as bars, until Ctrl-C.
#pragma once
#include <cstdint>

// 1 when it monitored, 0 when the filter was missing or unknown.
int doMonitor();
// One line each: the local time of the pass and the rate in bytes per second.
void printBar(uint64_t rate, int now);
void printText(uint64_t rate, int now);
void sigIntHandler(int signalNumber);
