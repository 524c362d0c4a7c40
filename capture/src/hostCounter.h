// Counts, inside the kernel, the IP bytes (header and payload) each remote host sends to and
// receives from this computer's adapters: each adapter's packet socket runs a program that adds
// each IP packet's length to a per-direction total and to the entry of its remote address (the
// source of a download, the destination of an upload) in a per-CPU least-recently-used hash. Hosts
// the hash evicts between two reads are in the "other hosts" share, so hosts plus other hosts
// always equal the total.
#pragma once
#include <cstdint>

#include "shared/src/whoHistory.h"

struct HostCounter;
struct BpfCounter;

// A counter whose hash holds up to slots hosts and directions; null when the kernel refuses
// (no bpf capability, an old kernel), logged at level 2.
HostCounter* openHostCounter(int slots);
// Counts the traffic of the device as well, from now on: in the program of via, the device's
// counter of filters, or when via is null on a packet socket of its own. 1, or 0 when the kernel
// refuses. The counter keeps counting a device until closeHostDevice, or until via is closed.
int addHostDevice(HostCounter* counter, const char* device, BpfCounter* via);
void closeHostDevice(HostCounter* counter, const char* device);
// Whether the device is counted through via (or its own socket when via is null).
int hasHostDevice(const HostCounter* counter, const char* device, const BpfCounter* via);
// Each host's bytes since the previous read, largest first, keyed by its address (IPv4 as
// a.b.c.d), and the IP bytes of every counted
// device in *down and *up, which the hosts' bytes and *otherDown and *otherUp add up to. 1, or 0
// on failure.
int readHostCounter(HostCounter* counter, WhoRow** hosts, uint64_t* down, uint64_t* up,
                    uint64_t* otherDown, uint64_t* otherUp);
void closeHostCounter(HostCounter* counter);
