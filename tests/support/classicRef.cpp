/*
 * Runs a classic filter over one packet with libpcap's offline interpreter and returns its
 * verdict.
 */
#include "tests/support/classicRef.h"

#include <pcap/pcap.h>

unsigned runClassicRef(const struct sock_filter* code, unsigned length, const uint8_t* packet,
                       unsigned packetLength) {
  // The instruction array is reinterpreted, not converted, so both types must match in size.
  static_assert(sizeof(struct bpf_insn) == sizeof(struct sock_filter));
  struct bpf_program prog;
  prog.bf_len = length;
  prog.bf_insns = reinterpret_cast<struct bpf_insn*>(const_cast<struct sock_filter*>(code));
  struct pcap_pkthdr header {};
  header.caplen = packetLength;
  header.len = packetLength;
  return static_cast<unsigned>(pcap_offline_filter(&prog, &header, packet));
}
