// Translates classic packet-filter programs into one eBPF socket-filter program that adds each
// packet's length to the counter slot of every filter that accepts the packet.
#pragma once
#include <linux/bpf.h>
#include <linux/filter.h>

#include <memory>

#include "shared/src/common.h"

// The program under construction. It sees the packet from its link-layer header, as a packet
// socket's filter or a classifier does, reads the length and any VLAN tag the kernel took out
// of the frame from the context (struct __sk_buff), and counts the frame as the wire carried it
// (tag included) into the per-CPU array map mapFd (key: the slot, value: 64-bit byte count). It
// always returns 0, so nothing is queued to the socket.
struct BpfCode;

BpfCode* allocBpfCode(int mapFd);
// Appends the evaluation of one classic program, counting into slot when it accepts a packet.
// A classic program that is malformed or uses anything beyond plain packet and scratch loads
// and the VLAN tag's ancillary loads (other ancillary data, say) is refused: the result is 0
// and the program is left as it was.
int appendBpfFilter(BpfCode* code, const struct sock_filter* classic, unsigned length,
                    unsigned slot);
// Closes the program and returns its instructions, valid until freeBpfCode.
const struct bpf_insn* finishBpfCode(BpfCode* code, unsigned* count);
void freeBpfCode(BpfCode* code);
using BpfCodePtr = std::unique_ptr<BpfCode, FreeWith<freeBpfCode>>;
