// A user-space interpreter of the eBPF instructions the filter translator emits, so the translated
// programs can be checked without the kernel; it also refuses what the kernel's verifier would.
#pragma once
#include <linux/bpf.h>

#include <cstdint>
#include <string>

// Runs the program over one packet (starting at its link-layer header) with the map's slots in
// slots[0..slotCount). Returns 1 and the program's result in *result, or 0 with the reason in
// *error for anything the interpreter does not know or an access outside the stack, the context,
// the packet-load buffer or a map value.
int runEbpfRef(const struct bpf_insn* insns, unsigned count, const uint8_t* packet, unsigned length,
               uint64_t* slots, unsigned slotCount, uint64_t* result, std::string* error);
