// Counts, inside the kernel, the bytes of one adapter's traffic that match each of its filters:
// a packet socket on the adapter runs eBPF programs over every packet in and out (one, or a
// chain of them when the filters are too many for one), which add the packet's length to the
// slot of each filter that accepts it and never queue the packet.
#pragma once
#include <linux/filter.h>

#include <cstdint>

struct BpfCounter;
struct BpfCode;
struct pcap;

// Where the counter puts each filter text: placed[i] for texts[i].
enum {
  BPF_NOT_COUNTED = 0,  // no text, or one that does not compile (logged at level 4)
  BPF_IN_KERNEL = 1,    // counted by the counter's program
  // The text compiles, but the kernel program cannot run it (a loop such as protochain's, an
  // ancillary load other than the VLAN tag's): the caller counts it another way.
  BPF_REFUSED = 2,
};

// Opens the counter of the device for count filter texts, slot i for texts[i]. The socket is
// promiscuous when promiscuous is 1. Returns null when the kernel refuses (no permission, an old
// kernel, a program the verifier rejects); the reason is logged at level 2.
BpfCounter* openBpfCounter(const char* device, const char* const* texts, int count, int promiscuous,
                           int* placed);
// Replaces the counter's filters with those of texts (as many as it was opened with), keeping
// the counts; 1, or 0 when the kernel refuses the new program, which leaves the old one counting.
int reloadBpfCounter(BpfCounter* counter, const char* device, const char* const* texts,
                     int* placed);
// Compiles each text on the device compiler (null: an Ethernet adapter without one) and adds
// those the translator takes to code, counting into slot i; placed[i] says where texts[i] went.
void placeBpfFilters(BpfCode* code, struct pcap* compiler, const char* const* texts, int count,
                     int* placed);
// Loads count classic programs (all of which the translator takes) as the counter does, as
// programs of the given type (a classifier for test runs), counting into map: the program that
// runs them, or -1; *root and *chain receive the two program arrays, which must stay open while
// it counts (closing an array's last descriptor empties it).
int loadBpfChain(int map, int type, const struct sock_fprog* classic, int count, int* root,
                 int* chain);
// The program array whose one slot holds the chain: a program put in the place of the socket's
// own (setBpfCounterEntry) ends by handing each packet to index 0 of it.
int bpfCounterRoot(const BpfCounter* counter);
// Runs prog on every packet of the counter's socket in place of its own program, from now on and
// across reloads; 1, or 0 when the socket refuses it (the old program then counts on).
int setBpfCounterEntry(BpfCounter* counter, int prog);
// Whether the socket runs a program setBpfCounterEntry put there.
int hasBpfCounterEntry(const BpfCounter* counter);
// Stores in deltas[i] the bytes filter i matched since the previous read; 1, or 0 on failure.
int readBpfCounter(BpfCounter* counter, uint64_t* deltas);
void closeBpfCounter(BpfCounter* counter);
