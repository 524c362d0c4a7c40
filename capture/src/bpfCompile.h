// Compiles packet-filter expressions to classic BPF for an Ethernet link: for one device, as
// its capture handles compile them, or without a device.
#pragma once
#include <linux/filter.h>

// The capture library's handle; its header and the kernel's eBPF header both define bpf_insn.
struct pcap;

#define CLASSIC_ERRBUF_SIZE 256

// A handle of the device for compiling only: its programs look up a
// VLAN tag that the kernel took out of the frame in the packet's metadata, as the device's
// capture handles do. Null, with the reason in error, when the device cannot be opened or is
// not an Ethernet device.
struct pcap* openDeviceCompiler(const char* device, char* error);
void closeDeviceCompiler(struct pcap* compiler);
// Compiles text with optimisation and netmask 0 on the device compiler, or as for an Ethernet
// adapter without one when compiler is null (VLAN tags then count only inside the frame). On
// success prog holds a heap copy of the instructions (free it with freeClassicFilter) and the
// result is 1; on failure the result is 0 and error holds the library's reason.
int compileDeviceFilter(struct pcap* compiler, const char* text, struct sock_fprog* prog,
                        char* error);
int compileClassicFilter(const char* text, struct sock_fprog* prog, char* error);
void freeClassicFilter(struct sock_fprog* prog);

// Owns the instructions a compile leaves in prog.
struct ClassicFilter {
  sock_fprog prog{};
  ClassicFilter() = default;
  ClassicFilter(const ClassicFilter&) = delete;
  ClassicFilter& operator=(const ClassicFilter&) = delete;
  ~ClassicFilter() { freeClassicFilter(&prog); }
};
