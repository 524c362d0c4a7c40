// The capture engine: opens one counting handle per adapter and filter, drains them between
// passes, and once a second stores a sample per filter that saw traffic and compresses when due.
#pragma once
#include <pcap/pcap.h>

#include "capture/src/adapter.h"
#include "shared/src/data.h"
#include "shared/src/db.h"

// Bytes of each packet copied out of the kernel: enough for a filter evaluated in user space to
// see Ethernet, a VLAN tag, IPv6 and the ports; only the wire length is counted.
#define CAPTURE_SNAPLEN 96
// Kernel ring per handle, chosen with the capture benchmark (a build may set another).
#ifndef CAPTURE_BUFFER_BYTES
#define CAPTURE_BUFFER_BYTES (4 * 1024 * 1024)
#endif
// The kernel hands a partly filled block of the ring over after at most this long.
#define CAPTURE_BLOCK_TIMEOUT_MS 100

// Ends the program with status 1 when the database or the device list is unusable.
void setupCapture();
// One pass: collect the counts, write the second's rows, compress when due; 0 on a failed write.
int processCapture();
// Takes every packet the kernel queues for the handles until the next pass is due, the given
// time after the previous one was due; returns early on a stop request.
void drainCapture(int milliseconds);
void shutdownCapture();

void setCustomLogLevel();
// The expression with {adapter} and {lan} expanded for the adapter; null for null. Free with
// free().
char* getFilterTxt(const char* expr, const Adapter* adapter);
pcap_t* getFilterHandle(const char* device, const char* text, int promiscuous);
void logData(const Data* list);
// Whether a pass with the given time is due to compress (read-only view for the hosts and tests).
int isCompressDue(long long now, long long tsCompress);
// The longest time between two passes in which the engine still counted throughout: a statement
// that waits for another program's write lock takes packets meanwhile, up to the busy timeout.
#define MAX_COUNTED_GAP (BUSY_WAIT_MS / 1000 + 5)
// The seconds since the previous pass (0 for none) that a pass at now records as counted: all of
// them when the engine ran on, only its own second after a stall or a clock set back.
int secondsCountedSince(long long previous, long long now);
// Seen rows for the seconds (end - seconds, end] of filter fl, one per minute they touch, ending
// at the minute's boundary or at end, so no merged minute claims more than its 60 seconds.
Data* makeSeenRows(long long end, int seconds, int fl);
// The adapters set up by setupCapture, owned by the engine.
Adapter* getCaptureAdapters();
