// Translates classic packet-filter programs into an eBPF socket-filter program that adds each
// packet's length to the counter slot of every filter that accepts the packet. Where filters
// need the same Ethernet type, IPv4 protocol or address, IPv6 next header or port, the program
// reads that field once and runs only the filters that can accept the packet's value, so a
// packet costs far less than every filter in turn.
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
// With dispatch 0 every filter runs in turn, as a measure to hold the dispatch against.
void setBpfCodeDispatch(BpfCode* code, int dispatch);
// The program ends by handing the packet to the program at index next of the program array
// programsFd (a chain of programs, each with its share of the filters); nothing there ends it.
void chainBpfCode(BpfCode* code, int programsFd, unsigned next);
// Closes the program and returns its instructions, valid until freeBpfCode; null when the
// program is too long for the jumps of one program.
const struct bpf_insn* finishBpfCode(BpfCode* code, unsigned* count);
void freeBpfCode(BpfCode* code);
using BpfCodePtr = std::unique_ptr<BpfCode, FreeWith<freeBpfCode>>;
