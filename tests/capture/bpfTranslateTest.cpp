// The translated filters against the capture library's verdicts, in the user-space reference
// interpreter and, where the kernel allows it, in the kernel itself.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/src/bpfCompile.h"
#include "capture/src/bpfCounter.h"
#include "capture/src/bpfTranslate.h"
#include "tests/support/classicRef.h"
#include "tests/support/ebpfRef.h"
#include "tests/support/packets.h"

namespace {

// Checks that classic filters translated to eBPF count packets as the classic machine would.
// Filters are compiled from text or written by hand, and translateAll appends each one under its
// index, which is also its slot number. The finished program runs over the test packets in the
// reference interpreter and, through KernelProgram, in the kernel. The expected slots come from
// runClassicRef: the packet's length where the filter accepts it, 0 where it does not. A kernel
// run needs its map made before the translation, because the map's descriptor goes into the code.
// The last tests cover filters that are refused, by the translator or by the compiler.
const char* const adapterAddress = "10.1.1.2";

// The stock filters as the engine expands them for an adapter with two addresses, then
// hand-written expressions covering the rest of the filter language.
const char* const expressions[] = {
    "dst host 10.1.1.2 or 10.1.1.3",
    "src host 10.1.1.2 or 10.1.1.3",
    "dst host 10.1.1.2 or 10.1.1.3 and not (src net 10.0.0.0/8 or 172.16.0.0/12 or "
    "192.168.0.0/16 or fc00::/7 or fe80::/10 or 224.0.0.0/4 or 255.255.255.255/32 or ff00::/8)",
    "src host 10.1.1.2 or 10.1.1.3 and not (dst net 10.0.0.0/8 or 172.16.0.0/12 or "
    "192.168.0.0/16 or fc00::/7 or fe80::/10 or 224.0.0.0/4 or 255.255.255.255/32 or ff00::/8)",
    "",
    "host 93.184.216.34",
    "host 93.184.216.34 or host 10.1.1.2",  // under both the source and the destination
    "src host 10.1.1.2 and dst host 93.184.216.34",
    "ip host 10.1.1.2 and not udp",
    "udp or tcp",
    "ip proto 1 or ip6 proto 58",
    "net 192.168.0.0/16",
    "src net 172.16.0.0/12 and dst host 10.1.1.2",
    "port 53",
    "udp port 5353",          // source and destination alike
    "port 53 or port 40000",  // under both the source and the destination port
    "ip6 and udp port 53",
    "tcp port 80",
    "udp dst port 53",
    "tcp src port 22 or udp src port 53",
    "portrange 1-1024",
    "tcp and not port 22",
    "icmp",
    "ip proto 47",
    "ip6",
    "ip6 and udp",
    "ip6 host fd00::1",
    "ip6 net 2001:db8::/32",
    "icmp6",
    "ip6 and tcp dst port 80",
    "arp",
    "not ip and not ip6",
    "vlan",
    "vlan 10 and udp",
    "vlan and tcp",
    "ether src 02:00:00:00:00:01",
    "ether multicast",
    "tcp[tcpflags] & tcp-syn != 0",
    "tcp[13] = 0x10",
    "ip[8] < 2",
    "ip[6:2] & 0x1fff != 0",
    "ip[6] & 0x20 != 0",
    "len > 200",
    "less 60",
    "greater 1000",
    "ip[2:2] / 5 > 10",
    "ip[2:2] % 7 = 3",
    "ip[0] & 0xf << 2 = 28",
    "ip[2:2] >> 1 > 30",
    "ip[9] * 3 - 1 = 50",
    "ip[2:2] ^ 0xff = 0xf7",
    "ip[ip[0] & 0xf] = 1",
    "udp[8:4] = 0xabababab",
    "ip and ip[2:2] = len - 14",
    "ip[1] | 0x0f = 0x0f",
    "-ip[8] = -64",
    "ip[9] = 17 and not udp port 53",
    "ip6[6] = 44",
};

// The text serves as the label in failure messages; the code is the filter's own copy of the
// classic instructions.
struct Filter {
  std::string text;
  std::vector<sock_filter> code;
};

// The order of the expressions fixes the slot numbers later on. The checks are EXPECT because
// gtest's ASSERT macros return without a value and so cannot stand in a function that returns one.
std::vector<Filter> compileAll() {
  std::vector<Filter> filters;
  for (const char* text : expressions) {
    ClassicFilter c;
    char error[CLASSIC_ERRBUF_SIZE];
    EXPECT_EQ(1, compileClassicFilter(text, &c.prog, error)) << text << ": " << error;
    // Copied out, since c ends with each turn of the loop while the filters outlive it.
    filters.push_back({text, std::vector<sock_filter>(c.prog.filter, c.prog.filter + c.prog.len)});
  }
  return filters;
}

// Joins the filters into one program that adds to the map behind mapFd. The interpreter tests pass
// 3 without making a map, as runEbpfRef is handed its slots directly; a program meant for
// KernelProgram must be given that object's mapFd().
std::vector<bpf_insn> translateAll(const std::vector<Filter>& filters, int mapFd) {
  BpfCodePtr code(allocBpfCode(mapFd));
  for (size_t i = 0; i < filters.size(); i++) {
    // The last argument is the slot. It has to stay equal to the filter's index, because
    // expectedSlots and expectSlots pair filters and slots by position.
    EXPECT_EQ(
        1, appendBpfFilter(code.get(), filters[i].code.data(),
                           static_cast<unsigned>(filters[i].code.size()), static_cast<unsigned>(i)))
        << filters[i].text;
  }
  unsigned count = 0;
  const bpf_insn* insns = finishBpfCode(code.get(), &count);
  // Returned as a copy, since code goes out of scope here.
  return std::vector<bpf_insn>(insns, insns + count);
}

// What every slot must hold after one packet: its length where the library accepts it.
std::vector<uint64_t> expectedSlots(const std::vector<Filter>& filters, const TestPacket& p) {
  std::vector<uint64_t> slots;
  for (const Filter& f : filters) {
    unsigned verdict = runClassicRef(f.code.data(), static_cast<unsigned>(f.code.size()),
                                     p.bytes.data(), static_cast<unsigned>(p.bytes.size()));
    // A classic verdict is a number of bytes to keep, so any non-zero value means accepted, and
    // the whole packet length is expected whatever the verdict was. A filter that returns 7 for a
    // 98-byte packet still expects 98.
    slots.push_back(verdict ? p.bytes.size() : 0);
  }
  return slots;
}

// The translated program in the kernel, loaded as a classifier for test runs: a classifier's
// test run starts the packet at its Ethernet header, as a packet socket's filter sees it (a
// socket filter's test run would start at the network header). Loading it as a socket filter
// as well shows that the verifier takes it in the program type that counts for real.
class KernelProgram {
 public:
  // Makes a per-CPU array with 4-byte keys and 8-byte values, one entry for each slot. On failure
  // the descriptor stays negative and why() has the reason, so callers look at mapFd() before they
  // translate or load anything.
  explicit KernelProgram(unsigned slots) : slots_(slots) {
    // Possible CPUs, not just those online: the kernel copies one value for each possible CPU on a
    // per-CPU lookup or update, and a buffer sized by a smaller count would be overrun.
    cpus_ = libbpf_num_possible_cpus();
    map_ = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "kavrin_test", 4, 8, slots, nullptr);
    if (map_ < 0) why_ = std::string("bpf() refused the map: ") + strerror(errno);
  }
  ~KernelProgram() {
    if (prog_ >= 0) close(prog_);
    if (map_ >= 0) close(map_);
  }
  int mapFd() const { return map_; }
  const std::string& why() const { return why_; }

  // Loads the same instructions under both program types and stops at the first refusal. The order
  // matters: the classifier comes last, so it is the one left in prog_ for run(), whose packets
  // have to start at the Ethernet header.
  bool load(const std::vector<bpf_insn>& insns) {
    // 4 MiB for the verifier's log, which grows with the number of instructions it walks through;
    // the text goes into why_ when a load fails.
    std::string log(1 << 22, '\0');
    LIBBPF_OPTS(bpf_prog_load_opts, opts, .log_level = 1,
                .log_size = static_cast<__u32>(log.size()), .log_buf = log.data());
    for (bpf_prog_type type : {BPF_PROG_TYPE_SOCKET_FILTER, BPF_PROG_TYPE_SCHED_CLS}) {
      // On the second turn this gives up the socket filter's descriptor before it is overwritten.
      // That program was loaded just to see the verifier accept it.
      if (prog_ >= 0) close(prog_);
      prog_ = bpf_prog_load(type, "kavrin_test", "GPL", insns.data(), insns.size(), &opts);
      if (prog_ < 0) {
        // errno is read before anything else can change it, and log.c_str() ends at the first zero
        // byte, so the unused rest of the buffer is not appended.
        why_ =
            std::string("the kernel refused the program: ") + strerror(errno) + "\n" + log.c_str();
        return false;
      }
    }
    return true;
  }

  // Runs the program once over the packet and returns what it added to each slot.
  std::vector<uint64_t> run(const std::vector<uint8_t>& packet) {
    // Both buffers hold one 8-byte value per possible CPU, the layout in which the kernel reads
    // and writes a single key of this map.
    std::vector<uint64_t> zero(static_cast<size_t>(cpus_), 0), values(zero.size());
    // The map outlives a run and the program adds to it, so without clearing, a packet's slots
    // would also contain the lengths of the packets before it.
    for (uint32_t k = 0; k < slots_; k++) bpf_map_update_elem(map_, &k, zero.data(), BPF_ANY);
    // One repetition, because each further one would add the packet's length again.
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = packet.data(),
                .data_size_in = static_cast<__u32>(packet.size()), .repeat = 1);
    EXPECT_EQ(0, bpf_prog_test_run_opts(prog_, &opts)) << strerror(errno);
    // The counts travel through the map alone; the return value is 0 whether or not a filter
    // matched, as the interpreter tests expect too.
    EXPECT_EQ(0u, opts.retval);
    std::vector<uint64_t> slots;
    for (uint32_t k = 0; k < slots_; k++) {
      bpf_map_lookup_elem(map_, &k, values.data());
      uint64_t sum = 0;
      // The run adds on whichever CPU it happens to execute, so the slot's count is the sum over
      // all of them: values of 0, 0, 98 and 0 give 98.
      for (uint64_t v : values) sum += v;
      slots.push_back(sum);
    }
    return slots;
  }

 private:
  unsigned slots_;
  int cpus_ = 0;
  int map_ = -1;
  // Negative until a load succeeds and again after a failed one; after a full load it is the
  // classifier that run() uses.
  int prog_ = -1;
  // The reason for the latest failure, from making the map or from load(), for skip and failure
  // messages.
  std::string why_;
};

// A test run takes only whole Ethernet headers and, for IPv4 and IPv6, whole network headers;
// the reference interpreter covers the shorter packets.
bool kernelTestRunTakes(const TestPacket& p) {
  const std::vector<uint8_t>& b = p.bytes;
  if (b.size() < 14) return false;
  // The EtherType in network byte order: bytes 0x08 and 0x00 make 0x0800, IPv4.
  unsigned type = b[12] << 8 | b[13];
  // An IPv4 frame needs 14 + 20 = 34 bytes and an IPv6 one 14 + 40 = 54, so a 33-byte IPv4 frame
  // is left out and a 34-byte one runs. Other types, VLAN tags among them, need just the 14 bytes
  // of the Ethernet header.
  return !(type == 0x0800 && b.size() < 14 + 20) && !(type == 0x86dd && b.size() < 14 + 40);
}

// Both slot vectors must have an entry for each filter, in filter order. A mismatch does not stop
// the loop, so one packet can report several filters; where says which machine gave the counts.
void expectSlots(const std::vector<Filter>& filters, const std::vector<uint64_t>& expected,
                 const std::vector<uint64_t>& got, const TestPacket& p, const char* where) {
  for (size_t i = 0; i < filters.size(); i++)
    EXPECT_EQ(expected[i], got[i]) << where << ": '" << filters[i].text << "' on " << p.text;
}

// Needs no privileges, and takes the short packets that the kernel's test run would not.
TEST(BpfTranslateTest, TranslatedFiltersCountAsTheLibraryFilters) {
  std::vector<Filter> filters = compileAll();
  std::vector<bpf_insn> insns = translateAll(filters, 3);
  for (const TestPacket& p : makeTestPackets(adapterAddress)) {
    // Fresh slots for each packet, so the counts of one do not carry over into the next.
    std::vector<uint64_t> slots(filters.size(), 0);
    // Starts at 1 so that the check for 0 below passes only if the program's own result was
    // stored.
    uint64_t result = 1;
    std::string error;
    // A failed run leaves slots that mean nothing, so the test ends here instead of comparing
    // them.
    ASSERT_EQ(1, runEbpfRef(insns.data(), static_cast<unsigned>(insns.size()), p.bytes.data(),
                            static_cast<unsigned>(p.bytes.size()), slots.data(),
                            static_cast<unsigned>(slots.size()), &result, &error))
        << error << " on " << p.text;
    EXPECT_EQ(0u, result) << p.text;
    expectSlots(filters, expectedSlots(filters, p), slots, p, "reference");
  }
}

TEST(BpfTranslateTest, KernelRunsTranslatedFiltersAsTheLibraryFilters) {
  std::vector<Filter> filters = compileAll();
  // Made before the translation, which needs the map's descriptor. A map that cannot be made skips
  // the test as a matter of privileges, while a program refused after that is a failure of the
  // translation.
  KernelProgram kernel(static_cast<unsigned>(filters.size()));
  if (kernel.mapFd() < 0) GTEST_SKIP() << kernel.why() << " (needs root or CAP_BPF)";
  ASSERT_TRUE(kernel.load(translateAll(filters, kernel.mapFd()))) << kernel.why();
  for (const TestPacket& p : makeTestPackets(adapterAddress)) {
    if (!kernelTestRunTakes(p)) continue;
    expectSlots(filters, expectedSlots(filters, p), kernel.run(p.bytes), p, "kernel");
  }
}

// Compiled for a device, VLAN filters look for the tag in the packet's metadata, then in the
// frame; with the tag in the frame (as a test run leaves it) they must agree with the filters
// compiled without a device, in the reference interpreter and in the kernel.
TEST(BpfTranslateTest, DeviceFiltersFindTagsInTheFrameAsFiltersWithoutADevice) {
  char error[CLASSIC_ERRBUF_SIZE] = "";
  // One handle serves all the texts. Opening it depends on privileges, so a failure skips the
  // test, while a text that does not compile fails it.
  pcap* compiler = openDeviceCompiler("lo", error);
  if (!compiler) GTEST_SKIP() << error << " (a device handle needs CAP_NET_RAW)";
  const char* const texts[] = {"vlan",    "vlan 10 and udp",  "vlan and tcp port 80", "not vlan",
                               "vlan 20", "vlan and vlan 30", "vlan and ip6 and udp"};
  std::vector<Filter> device, plain;
  for (const char* text : texts) {
    ClassicFilter d, p;
    // The same text is compiled twice, and the two programs are kept at the same index so that
    // their verdicts can be compared slot by slot.
    ASSERT_EQ(1, compileDeviceFilter(compiler, text, &d.prog, error)) << text << ": " << error;
    ASSERT_EQ(1, compileClassicFilter(text, &p.prog, error)) << text << ": " << error;
    device.push_back({text, std::vector<sock_filter>(d.prog.filter, d.prog.filter + d.prog.len)});
    plain.push_back({text, std::vector<sock_filter>(p.prog.filter, p.prog.filter + p.prog.len)});
  }
  // The instructions were copied into the vectors, so the handle is not needed past this point.
  closeDeviceCompiler(compiler);
  std::vector<TestPacket> packets = makeTestPackets(adapterAddress);
  std::vector<bpf_insn> insns = translateAll(device, 3);
  for (const TestPacket& p : packets) {
    std::vector<uint64_t> slots(device.size(), 0);
    uint64_t result = 1;
    std::string why;
    ASSERT_EQ(1, runEbpfRef(insns.data(), static_cast<unsigned>(insns.size()), p.bytes.data(),
                            static_cast<unsigned>(p.bytes.size()), slots.data(),
                            static_cast<unsigned>(slots.size()), &result, &why))
        << why << " on " << p.text;
    // The expected counts come from the plain filters, not from the classic form of the device
    // filters, because agreement between the two kinds is what is being tested.
    expectSlots(device, expectedSlots(plain, p), slots, p, "reference");
  }
  KernelProgram kernel(static_cast<unsigned>(device.size()));
  if (kernel.mapFd() < 0) GTEST_SKIP() << kernel.why() << " (needs root or CAP_BPF)";
  // Translated again, because the code made for the interpreter does not carry this map's
  // descriptor.
  ASSERT_TRUE(kernel.load(translateAll(device, kernel.mapFd()))) << kernel.why();
  for (const TestPacket& p : packets) {
    if (kernelTestRunTakes(p))
      expectSlots(device, expectedSlots(plain, p), kernel.run(p.bytes), p, "kernel");
  }
}

// Programs the library's compiler rarely or never emits, written by hand: each must behave as
// the classic machine does, in the reference interpreter and in the kernel.
struct HandProgram {
  const char* text;
  std::vector<sock_filter> code;
};

// Most programs end either by returning A, where any non-zero value accepts, or by a comparison
// followed by return 1 and return 0. Jump offsets count from the next instruction: a JEQ with
// offsets 0 and 1 goes on to the accepting return when equal and steps over it to the rejecting
// one when not.
std::vector<HandProgram> handPrograms() {
  // Added to 0x20 this passes 2^32, and 32 bits keep 0x10, which is byte 16 of the packet. It is
  // tried once in X and once as the instruction's constant; whether the load succeeds is taken
  // from runClassicRef, not written down here.
  const uint32_t big = 0xfffffff0;
  // The values are picked so that wrong arithmetic changes the verdict. 0xfffffffe / 0x7fffffff is
  // 2 unsigned but 0 if read as signed, 0xffffffff + 2 must wrap to 1, and 0x90000000 exceeds
  // 0x80000000 only as unsigned. Counts of 32 and 40 matter because eBPF's 32-bit shifts use just
  // the low five bits. In a 60-byte packet, the word load at length - 4 reads bytes 56 to 59, and
  // the one at length - 3 would need byte 60, beyond the end.
  return {
      {"ret a after a load",
       {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 14), BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"tax then txa",
       {BPF_STMT(BPF_LD | BPF_IMM, 7), BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_IMM, 0), BPF_STMT(BPF_MISC | BPF_TXA, 0),
        BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"txa clears a",
       {BPF_STMT(BPF_LD | BPF_IMM, 7), BPF_STMT(BPF_MISC | BPF_TXA, 0),
        BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"divide by zero x rejects",
       {BPF_STMT(BPF_LD | BPF_IMM, 9), BPF_STMT(BPF_LDX | BPF_IMM, 0),
        BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_K, 1)}},
      {"modulo by zero x rejects",
       {BPF_STMT(BPF_LD | BPF_IMM, 9), BPF_STMT(BPF_LDX | BPF_IMM, 0),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_X, 0), BPF_STMT(BPF_RET | BPF_K, 1)}},
      {"divide by x",
       {BPF_STMT(BPF_LD | BPF_IMM, 9), BPF_STMT(BPF_LDX | BPF_IMM, 4),
        BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"unsigned division",
       {BPF_STMT(BPF_LD | BPF_IMM, 0xfffffffe), BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0x7fffffff),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 1), BPF_STMT(BPF_RET | BPF_K, 1),
        BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"shift left by x of 32",
       {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_LDX | BPF_IMM, 32),
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"shift right by x of 40",
       {BPF_STMT(BPF_LD | BPF_IMM, 0x80000000), BPF_STMT(BPF_LDX | BPF_IMM, 40),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"shift by x of 31",
       {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_LDX | BPF_IMM, 31),
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_X, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"32-bit wrap of add",
       {BPF_STMT(BPF_LD | BPF_IMM, 0xffffffff), BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), BPF_STMT(BPF_RET | BPF_K, 1),
        BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"negate",
       {BPF_STMT(BPF_LD | BPF_IMM, 1), BPF_STMT(BPF_ALU | BPF_NEG, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffff, 0, 1), BPF_STMT(BPF_RET | BPF_K, 1),
        BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"compare above 2^31",
       {BPF_STMT(BPF_LD | BPF_IMM, 0x90000000),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0x80000000, 0, 1), BPF_STMT(BPF_RET | BPF_K, 1),
        BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"jge and jset with x",
       {BPF_STMT(BPF_LD | BPF_IMM, 6), BPF_STMT(BPF_LDX | BPF_IMM, 6),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_X, 0, 0, 2), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_X, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 1), BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"scratch memory",
       {BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12), BPF_STMT(BPF_ST, 15),
        BPF_STMT(BPF_LDX | BPF_IMM, 3), BPF_STMT(BPF_STX, 0), BPF_STMT(BPF_LD | BPF_MEM, 0),
        BPF_STMT(BPF_LDX | BPF_MEM, 15), BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
        BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"lengths",
       {BPF_STMT(BPF_LDX | BPF_W | BPF_LEN, 0), BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_STMT(BPF_ALU | BPF_SUB | BPF_X, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0), BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"word load at the last four bytes",
       {BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0), BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 4),
        BPF_STMT(BPF_MISC | BPF_TAX, 0), BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0),
        BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"word load one past the end",
       {BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0), BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 3),
        BPF_STMT(BPF_MISC | BPF_TAX, 0), BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0),
        BPF_STMT(BPF_RET | BPF_K, 1)}},
      {"indirect offset that wraps",
       {BPF_STMT(BPF_LDX | BPF_IMM, big), BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0x20),
        BPF_STMT(BPF_RET | BPF_K, 1)}},
      {"huge indirect constant",
       {BPF_STMT(BPF_LDX | BPF_IMM, 0x20), BPF_STMT(BPF_LD | BPF_H | BPF_IND, big),
        BPF_STMT(BPF_RET | BPF_K, 1)}},
      {"huge absolute offset",
       {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0x80000000), BPF_STMT(BPF_RET | BPF_K, 1)}},
      {"header length from msh",
       {BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14), BPF_STMT(BPF_MISC | BPF_TXA, 0),
        BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"msh beyond the packet",
       {BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 5000), BPF_STMT(BPF_RET | BPF_K, 1)}},
      {"jump always",
       {BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 1)}},
  };
}

// No verdicts are listed for these programs: expectedSlots runs each on the classic reference, and
// both eBPF runs are held against that.
TEST(BpfTranslateTest, HandWrittenProgramsBehaveAsTheClassicMachine) {
  std::vector<Filter> filters;
  // The program's description takes the place of the filter text, so failures name the case.
  for (const HandProgram& h : handPrograms()) filters.push_back({h.text, h.code});
  std::vector<TestPacket> packets = makeTestPackets(adapterAddress);
  std::vector<bpf_insn> insns = translateAll(filters, 3);
  for (const TestPacket& p : packets) {
    std::vector<uint64_t> slots(filters.size(), 0);
    uint64_t result = 1;
    std::string error;
    ASSERT_EQ(1, runEbpfRef(insns.data(), static_cast<unsigned>(insns.size()), p.bytes.data(),
                            static_cast<unsigned>(p.bytes.size()), slots.data(),
                            static_cast<unsigned>(slots.size()), &result, &error))
        << error << " on " << p.text;
    expectSlots(filters, expectedSlots(filters, p), slots, p, "reference");
  }
  KernelProgram kernel(static_cast<unsigned>(filters.size()));
  if (kernel.mapFd() < 0) GTEST_SKIP() << kernel.why() << " (needs root or CAP_BPF)";
  ASSERT_TRUE(kernel.load(translateAll(filters, kernel.mapFd()))) << kernel.why();
  for (const TestPacket& p : packets) {
    if (!kernelTestRunTakes(p)) continue;
    expectSlots(filters, expectedSlots(filters, p), kernel.run(p.bytes), p, "kernel");
  }
}

// An accepting filter goes in first, then each bad one is offered for slot 1 and must return 0.
// Running the result shows that the refusals left nothing behind.
TEST(BpfTranslateTest, MalformedProgramsAreRefusedAndLeaveTheProgramAsItWas) {
  // A jump lands at its own index + 1 + its offset: from instruction 0 with offset 1 that is 2,
  // one past the end of a two-instruction program. The last two cases use the kernel's special
  // negative offsets, which the cast turns into very large unsigned ones; the translator has to
  // turn them down instead of reading them as packet positions.
  static const struct {
    const char* text;
    std::vector<sock_filter> code;
  } cases[] = {
      {"empty", {}},
      {"no return at the end", {BPF_STMT(BPF_LD | BPF_IMM, 1)}},
      {"jump past the end",
       {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"jump always past the end",
       {BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"scratch slot 16", {BPF_STMT(BPF_ST, 16), BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"divide by constant zero",
       {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"shift by constant 32",
       {BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 32), BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"return of x", {BPF_STMT(BPF_RET | BPF_X, 0)}},
      {"unknown opcode", {{0xc4, 0, 0, 0}, BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"half-word immediate", {{BPF_LD | BPF_H | BPF_IMM, 0, 0, 0}, BPF_STMT(BPF_RET | BPF_K, 0)}},
      {"ancillary protocol load",
       {BPF_STMT(BPF_LD | BPF_H | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_STMT(BPF_RET | BPF_A, 0)}},
      {"network-header load",
       {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, uint32_t(SKF_NET_OFF)), BPF_STMT(BPF_RET | BPF_A, 0)}},
  };
  BpfCodePtr code(allocBpfCode(3));
  sock_filter accept[] = {BPF_STMT(BPF_RET | BPF_K, 1)};
  ASSERT_EQ(1, appendBpfFilter(code.get(), accept, 1, 0));
  for (const auto& c : cases)
    EXPECT_EQ(0,
              appendBpfFilter(code.get(), c.code.data(), static_cast<unsigned>(c.code.size()), 1))
        << c.text;
  // Only the accepting filter is there: a packet counts in slot 0 and nothing else runs.
  unsigned count = 0;
  // Finished after the refusals, so instructions left over from a refused filter would be part of
  // what runs below.
  const bpf_insn* insns = finishBpfCode(code.get(), &count);
  std::vector<uint8_t> packet = buildPacket({});
  uint64_t slots[2] = {0, 0}, result = 1;
  std::string error;
  ASSERT_EQ(1, runEbpfRef(insns, count, packet.data(), static_cast<unsigned>(packet.size()), slots,
                          2, &result, &error))
      << error;
  // Exactly one packet length: the filter added before the refusals still runs, and it counts
  // once.
  EXPECT_EQ(packet.size(), slots[0]);
  EXPECT_EQ(0u, slots[1]);
}

// The counter's split: which filters the kernel program takes and which it leaves to the caller
// to count another way; those it takes count into their own slots whatever was left out between
// them.
TEST(BpfTranslateTest, CounterLeavesFiltersTheKernelProgramCannotRunToTheCaller) {
  // A case's index is its slot. Filters that are taken stand before, between and after those left
  // out, so the empty filter must count in slot 6 although the five slots before it have no code.
  static const struct {
    const char* text;
    // BPF_REFUSED marks a filter that compiles but cannot go into the kernel program;
    // BPF_NOT_COUNTED marks one that does not compile or has no text.
    int placed;
    bool countsUdp4;  // whether the kernel program counts an IPv4 UDP datagram in its slot
  } cases[] = {
      {"ip and udp", BPF_IN_KERNEL, true},
      {"ip protochain 17", BPF_REFUSED, false},  // compiles to a loop
      {"ip6 protochain 6", BPF_REFUSED, false},
      {"inbound", BPF_REFUSED, false},  // reads the packet type from the socket's metadata
      {"udp and port (", BPF_NOT_COUNTED, false},
      {nullptr, BPF_NOT_COUNTED, false},
      {"", BPF_IN_KERNEL, true},
      {"ip6 and udp", BPF_IN_KERNEL, false},
      {"udp dst port 53", BPF_IN_KERNEL, true},
  };
  const int n = sizeof cases / sizeof cases[0];
  const char* texts[n];
  for (int i = 0; i < n; i++) texts[i] = cases[i].text;
  int placed[n];
  BpfCodePtr code(allocBpfCode(3));
  placeBpfFilters(code.get(), nullptr, texts, n, placed);
  unsigned count = 0;
  const bpf_insn* insns = finishBpfCode(code.get(), &count);
  std::vector<uint8_t> packet = buildPacket({});
  uint64_t slots[n] = {}, result = 1;
  std::string error;
  ASSERT_EQ(1, runEbpfRef(insns, count, packet.data(), static_cast<unsigned>(packet.size()), slots,
                          n, &result, &error))
      << error;
  for (int i = 0; i < n; i++) {
    const char* text = cases[i].text ? cases[i].text : "(none)";
    EXPECT_EQ(cases[i].placed, placed[i]) << text;
    // A 0 can mean two things: a filter left out, or one that ran and did not match, as "ip6 and
    // udp" on this IPv4 datagram. The check of placed above tells them apart.
    EXPECT_EQ(cases[i].countsUdp4 ? packet.size() : 0u, slots[i]) << text;
  }
}

// "dst host" without an address is a syntax error. The call must return 0, put a reason into the
// buffer and leave no instructions behind.
TEST(BpfTranslateTest, CompilerReportsTheLibrarysReason) {
  sock_fprog prog{};
  char error[CLASSIC_ERRBUF_SIZE] = "";
  EXPECT_EQ(0, compileClassicFilter("dst host", &prog, error));
  EXPECT_NE(std::string(), error);
  // Null means a failed compile hands the caller no instruction array to use or release.
  EXPECT_EQ(nullptr, prog.filter);
}

}  // namespace
