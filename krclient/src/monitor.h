// krclient's monitor mode: the bytes of one filter at every update, as numbers or as bars,
// until Ctrl-C.
#pragma once
#include <cstdint>

// 1 when it monitored, 0 when the filter was missing or unknown.
int doMonitor();
void printBar(uint64_t amount);
void printText(uint64_t amount);
void sigIntHandler(int signalNumber);
