// krclient's monitor mode: the rate of one filter at every update, with its time and unit, as
// text or as bars, or the bytes of each update as bare numbers for scripts, until Ctrl-C.
#pragma once
#include <cstdint>

// 1 when it monitored, 0 when the filter was missing or unknown.
int doMonitor();
// One line each: the local time of the pass and the rate in bytes per second.
void printBar(uint64_t rate, long long now);
void printText(uint64_t rate, long long now);
// One line: the bytes counted in the update's interval, nothing else.
void printNumber(uint64_t amount);
void sigIntHandler(int signalNumber);
