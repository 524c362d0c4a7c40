// Fuzzes the filter translator: an expression built from the input's first bytes is compiled,
// translated and run by the reference interpreter over a packet made from the rest, and its
// count must match the capture library's own verdict. Without libFuzzer (KAVRIN_FUZZ_REPLAY),
// main replays the files named on the command line, so the corpus runs as a plain test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capture/src/bpfCompile.h"
#include "capture/src/bpfTranslate.h"
#include "tests/support/classicRef.h"
#include "tests/support/ebpfRef.h"
#include "tests/support/packets.h"

namespace {

// Hands out the fuzz input front to back. A read past the end gives 0 instead of failing, so input
// of any length, even none, drives a whole run.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  bool empty() const { return at_ >= size_; }
  // Shows what byte() has not yet taken, without taking it; at the end the size is 0.
  const uint8_t* rest(size_t* size) const {
    *size = at_ < size_ ? size_ - at_ : 0;
    return data_ + (at_ < size_ ? at_ : size_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One primitive of the filter language, with numbers taken from the input.
std::string atom(Input& in) {
  // Each modulus below equals the length of the table it indexes, so a new entry stays out of
  // reach until its modulus grows. Reordering entries or changing a modulus gives saved corpus
  // inputs another meaning.
  static const char* const hosts[] = {"10.1.1.2", "93.184.216.34", "192.168.7.9", "172.20.0.5"};
  static const char* const nets[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fd00::/8",
                                     "2001:db8::/32"};
  static const char* const words[] = {"ip",           "ip6",         "tcp",
                                      "udp",          "icmp",        "icmp6",
                                      "arp",          "vlan",        "ether multicast",
                                      "ip multicast", "ip broadcast"};
  static const char* const dirs[] = {"", "src ", "dst "};
  static const char* const ops[] = {"=", "!=", ">", "<", ">=", "<="};
  static const char* const protos[] = {"ip", "ip6", "tcp", "udp", "icmp", "ether"};
  // Drawn for every primitive, though only host, net and port use it, so the kind is always the
  // atom's second byte.
  std::string dir = dirs[in.byte() % 3];
  char buf[96];
  switch (in.byte() % 9) {
    case 0:
      return dir + "host " + hosts[in.byte() % 4];
    case 1:
      return dir + "net " + nets[in.byte() % 5];
    case 2:
      snprintf(buf, sizeof(buf), "%sport %u", dir.c_str(), in.word());
      return buf;
    case 3:
      return words[in.byte() % 11];
    case 4:
      snprintf(buf, sizeof(buf), "vlan %u", in.byte() % 32);
      return buf;
    case 5:
      // The shift gives 1, 2 or 4, the load widths the filter language accepts. Offsets up to 63
      // can lie beyond a shortened packet, where a classic filter's load rejects the packet.
      snprintf(buf, sizeof(buf), "%s[%u:%u] %s %u", protos[in.byte() % 6], in.byte() % 64,
               1u << (in.byte() % 3), ops[in.byte() % 6], in.word());
      return buf;
    case 6:
      snprintf(buf, sizeof(buf), "len %s %u", ops[in.byte() % 6], in.word() % 2000);
      return buf;
    case 7:
      snprintf(buf, sizeof(buf), "ip[%u] & 0x%x %s %u", in.byte() % 40, in.byte(),
               ops[in.byte() % 6], in.byte());
      return buf;
    default:
      snprintf(buf, sizeof(buf), "portrange %u-%u", in.byte(), in.word());
      return buf;
  }
}

std::string expression(Input& in, int depth) {
  uint8_t pick = in.byte();
  if (depth > 3 || pick % 4 == 0) return atom(in);
  if (pick % 4 == 1) return "not (" + expression(in, depth + 1) + ")";
  std::string joiner = pick % 4 == 2 ? " and " : " or ";
  // The parentheses keep the tree as built: the filter language gives "and" and "or" equal
  // precedence, read from left to right.
  return "(" + expression(in, depth + 1) + ")" + joiner + "(" + expression(in, depth + 1) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<TestPacket> templates = makeTestPackets("10.1.1.2");
  Input in(data, size);
  std::string text = expression(in, 0);
  std::vector<uint8_t> packet = templates[in.byte() % templates.size()].bytes;
  // The rest of the input overwrites the template from a chosen offset, or cuts it short.
  size_t restSize = 0;
  uint8_t at = in.byte(), cut = in.byte();
  const uint8_t* rest = in.rest(&restSize);
  // XOR keeps the template's byte wherever the input has 0 or has run out.
  for (size_t i = 0; i < restSize && at + i < packet.size(); i++) packet[at + i] ^= rest[i];
  // The low seven bits are the length kept: 0x8e leaves at most 14 bytes, 0x80 none. The minimum
  // keeps resize from lengthening the packet.
  if (cut & 0x80) packet.resize(std::min<size_t>(packet.size(), cut & 0x7f));

  sock_fprog prog{};
  char error[CLASSIC_ERRBUF_SIZE];
  // Text the library itself refuses has no verdict to compare with.
  if (!compileClassicFilter(text.c_str(), &prog, error)) return 0;
  BpfCodePtr code(allocBpfCode(3));
  if (!appendBpfFilter(code.get(), prog.filter, prog.len, 0)) {
    fprintf(stderr, "translation refused '%s'\n", text.c_str());
    abort();
  }
  unsigned count = 0;
  const bpf_insn* insns = finishBpfCode(code.get(), &count);
  // result starts at 1 so that a run which never sets it fails the check for 0 below.
  uint64_t slot = 0, result = 1;
  std::string why;
  if (!runEbpfRef(insns, count, packet.data(), static_cast<unsigned>(packet.size()), &slot, 1,
                  &result, &why)) {
    fprintf(stderr, "'%s': %s\n", text.c_str(), why.c_str());
    abort();
  }
  unsigned verdict =
      runClassicRef(prog.filter, prog.len, packet.data(), static_cast<unsigned>(packet.size()));
  freeClassicFilter(&prog);
  // Only whether the verdict is zero matters: for a 60-byte packet any other value demands a slot
  // of 60. An empty packet demands 0 either way.
  if (slot != (verdict ? packet.size() : 0) || result != 0) {
    fprintf(stderr, "'%s' counted %llu of a %zu-byte packet, the library says %u\n", text.c_str(),
            static_cast<unsigned long long>(slot), packet.size(), verdict);
    abort();
  }
  return 0;
}

#ifdef KAVRIN_FUZZ_REPLAY
int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    // A mismatch aborts inside this call, so the closing count is printed only when every file
    // passed.
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  printf("%d inputs replayed\n", argc - 1);
  return 0;
}
#endif
