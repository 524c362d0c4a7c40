// Counts, inside the kernel, the bytes of one adapter's traffic that match each of its filters:
// a packet socket on the adapter runs one eBPF program over every packet in and out, which adds
// the packet's length to the slot of each filter that accepts it and never queues the packet.
#pragma once
#include <cstdint>

struct BpfCounter;

// Opens the counter of the device for count filter texts, slot i for texts[i]. A null text and
// a text that does not compile (logged at level 4) are not counted; counted[i] tells which are.
// The socket is promiscuous when promiscuous is 1. Returns null when the kernel refuses (no
// permission, an old kernel, a program the verifier rejects); the reason is logged at level 2.
BpfCounter* openBpfCounter(const char* device, const char* const* texts, int count, int promiscuous,
                           int* counted);
// Replaces the counter's filters with those of texts (as many as it was opened with), keeping
// the counts; 1, or 0 when the kernel refuses the new program, which leaves the old one counting.
int reloadBpfCounter(BpfCounter* counter, const char* device, const char* const* texts,
                     int* counted);
// Stores in deltas[i] the bytes filter i matched since the previous read; 1, or 0 on failure.
int readBpfCounter(BpfCounter* counter, uint64_t* deltas);
void closeBpfCounter(BpfCounter* counter);
