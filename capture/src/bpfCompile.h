// Compiles packet-filter expressions to classic BPF for an Ethernet link, without opening a device.
#pragma once
#include <linux/filter.h>

#define CLASSIC_ERRBUF_SIZE 256

// Compiles text with optimisation and netmask 0, as a capture handle on an Ethernet adapter would.
// On success prog holds a heap copy of the instructions (free it with freeClassicFilter) and the
// result is 1; on failure the result is 0 and error holds the library's reason.
int compileClassicFilter(const char* text, struct sock_fprog* prog, char* error);
void freeClassicFilter(struct sock_fprog* prog);
