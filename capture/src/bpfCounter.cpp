#include "capture/src/bpfCounter.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/src/bpfCompile.h"
#include "capture/src/bpfTranslate.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"

namespace {

using CompilerPtr = std::unique_ptr<pcap, FreeWith<closeDeviceCompiler>>;

}  // namespace

// The socket's own program only hands each packet to the chain in the root array's one slot:
// a reload puts a whole new chain there in one step, and the socket is never charged for more
// than that small program.
struct BpfCounter {
  FdOwner map;
  FdOwner root;
  FdOwner chain;    // the program array of the chain in the root
  FdOwner retired;  // the chain a reload replaced, kept until packets still in it are through
  FdOwner sock;
  int slots = 0;
  int cpus = 0;
  bool replacedEntry = false;
  std::vector<uint64_t> last;    // the sums over all CPUs at the previous read
  std::vector<uint64_t> perCpu;  // one lookup's values
};

namespace {

// Programs of one chain: the kernel follows at most 33 hand-overs per packet, one of them from
// the attached program to the chain.
#define CHAIN_MAX_PROGRAMS 32
// Instructions of one finished program: each filter's code stands once in every dispatch branch
// it may accept under, so a share takes several times its filters' own instructions.
#define CHAIN_PROGRAM_INSNS 131072

// The verifier's work grows faster than the program, and past some size it refuses (out of
// memory, too large): a share it refuses as too large is halved until it takes it.
bool isTooLarge(int err) { return err == E2BIG || err == ENOMEM || err == ENOSPC; }

// Logs the kernel's reason and, at level 1, the verifier's log.
void logRefusal(const bpf_insn* insns, unsigned count, const char* device, int err) {
  logMsg(LOG_INFO, "The kernel refused the counting program for device %s: %s", device,
         strerror(err));
  if (!isLogDebug() || !insns) return;
  std::string log(1 << 20, '\0');
  LIBBPF_OPTS(bpf_prog_load_opts, opts, .log_level = 1, .log_size = static_cast<__u32>(log.size()),
              .log_buf = log.data());
  int again =
      bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "kavrin_count", "GPL", insns, count, &opts);
  if (again >= 0) close(again);
  logMsg(LOG_DEBUG, "Verifier log for device %s: %s", device, log.c_str());
}

// One program of the chain: the filters of slots, then the hand-over to index next unless it is
// the last; its instructions in *count (0 when it is too long for one program's jumps).
BpfCodePtr buildShare(int map, int chain, const sock_fprog* classic, const int* slots, size_t size,
                      unsigned next, bool last, unsigned* count) {
  BpfCodePtr code(allocBpfCode(map));
  for (size_t i = 0; i < size; i++) {
    const sock_fprog& p = classic[slots[i]];
    appendBpfFilter(code.get(), p.filter, p.len, static_cast<unsigned>(slots[i]));
  }
  if (!last) chainBpfCode(code.get(), chain, next);
  if (!finishBpfCode(code.get(), count)) *count = 0;
  return code;
}

// The end of the longest share from at whose program has at most maxInsns instructions; at
// least one filter.
size_t longestShare(int map, int chain, const sock_fprog* classic, const std::vector<int>& order,
                    size_t at, unsigned next, unsigned maxInsns) {
  size_t fits = at + 1, over = order.size() + 1;
  while (over - fits > 1) {
    size_t mid = fits + (over - fits) / 2;
    unsigned count = 0;
    buildShare(map, chain, classic, order.data() + at, mid - at, next, mid == order.size(), &count);
    if (count > 0 && count <= maxInsns)
      fits = mid;
    else
      over = mid;
  }
  return fits;
}

// Compiles each text as the device's capture handles compile it; placed[i] says whether the
// translator takes texts[i].
std::vector<ClassicFilter> compileFilters(pcap* compiler, const char* const* texts, int count,
                                          int* placed) {
  std::vector<ClassicFilter> classic(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    placed[i] = BPF_NOT_COUNTED;
    if (!texts[i]) continue;
    char error[CLASSIC_ERRBUF_SIZE];
    sock_fprog& p = classic[static_cast<size_t>(i)].prog;
    if (!compileDeviceFilter(compiler, texts[i], &p, error)) {
      logMsg(LOG_ERR, "Unable to compile the packet filter '%s': %s", texts[i], error);
      continue;
    }
    BpfCodePtr trial(allocBpfCode(-1));
    placed[i] = appendBpfFilter(trial.get(), p.filter, p.len, static_cast<unsigned>(i))
                    ? BPF_IN_KERNEL
                    : BPF_REFUSED;
  }
  return classic;
}

int makeProgramArray(unsigned slots) {
  return bpf_map_create(BPF_MAP_TYPE_PROG_ARRAY, "kavrin_chain", sizeof(uint32_t), sizeof(uint32_t),
                        slots, nullptr);
}

// The program that hands every packet to the chain in the root array.
int loadEntry(int map, int root, bpf_prog_type type) {
  BpfCodePtr code(allocBpfCode(map));
  chainBpfCode(code.get(), root, 0);
  unsigned count = 0;
  const bpf_insn* insns = finishBpfCode(code.get(), &count);
  return bpf_prog_load(type, "kavrin_entry", "GPL", insns, count, nullptr);
}

// Puts the chain whose first program is first in the root; every packet from then on meets it.
int setRoot(int root, int first) {
  uint32_t key = 0;
  return bpf_map_update_elem(root, &key, &first, BPF_ANY) == 0;
}

// The filters the kernel takes, split over a chain of programs in one program array: each
// program counts its share and hands the packet to the next. Returns the first program, to be
// attached, or -1 when the kernel refuses; *chain holds the array, which must stay open while
// the chain counts (closing its last descriptor empties it).
int loadChain(int map, bpf_prog_type type, const char* device, const sock_fprog* classic, int slots,
              int* placed, FdOwner* chain) {
  chain->reset(makeProgramArray(CHAIN_MAX_PROGRAMS));
  if (chain->get() < 0) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(errno));
    return -1;
  }
  std::vector<int> order;
  for (int i = 0; i < slots; i++) {
    if (placed[i] == BPF_IN_KERNEL) order.push_back(i);
  }
  FdOwner first;
  size_t at = 0;
  for (unsigned index = 0; index == 0 || at < order.size(); index++) {
    if (index == CHAIN_MAX_PROGRAMS) {
      logMsg(LOG_ERR, "The kernel programs of device %s are full; %d filters are not counted",
             device, static_cast<int>(order.size() - at));
      for (; at < order.size(); at++) placed[order[at]] = BPF_NOT_COUNTED;
      break;
    }
    const unsigned maxInsns = CHAIN_PROGRAM_INSNS;
    size_t end = longestShare(map, chain->get(), classic, order, at, index + 1, maxInsns);
    int fd = -1;
    for (;;) {
      unsigned count = 0;
      BpfCodePtr code = buildShare(map, chain->get(), classic, order.data() + at, end - at,
                                   index + 1, end == order.size(), &count);
      const bpf_insn* insns = finishBpfCode(code.get(), &count);
      int err = E2BIG;
      if (insns && count <= maxInsns) {
        fd = bpf_prog_load(type, "kavrin_count", "GPL", insns, count, nullptr);
        err = errno;
      }
      if (fd >= 0) break;
      if (!isTooLarge(err) || end - at == 1) {
        logRefusal(insns, count, device, err);
        if (!isTooLarge(err)) return -1;
        // One filter too large for a program of its own: left to the caller.
        placed[order[at]] = BPF_REFUSED;
        break;
      }
      end = at + (end - at) / 2;
    }
    at = end;
    if (fd < 0) {
      index--;
      continue;
    }
    FdOwner prog(fd);
    if (index == 0) {
      first = std::move(prog);
    } else if (bpf_map_update_elem(chain->get(), &index, &fd, BPF_ANY) != 0) {
      logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(errno));
      return -1;
    }
  }
  return first.release();
}

}  // namespace

void placeBpfFilters(BpfCode* code, pcap* compiler, const char* const* texts, int count,
                     int* placed) {
  std::vector<ClassicFilter> classic = compileFilters(compiler, texts, count, placed);
  for (int i = 0; i < count; i++) {
    const sock_fprog& p = classic[static_cast<size_t>(i)].prog;
    if (placed[i] == BPF_IN_KERNEL)
      appendBpfFilter(code, p.filter, p.len, static_cast<unsigned>(i));
  }
}

namespace {

// The chain of the texts, compiled as the device's capture handles compile them and counting
// into the counter's map; -1 when the device or the kernel refuses.
int loadFilters(BpfCounter* counter, const char* device, const char* const* texts, int* placed,
                FdOwner* chain) {
  char error[CLASSIC_ERRBUF_SIZE] = "";
  CompilerPtr compiler(openDeviceCompiler(device, error));
  if (!compiler) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, error);
    return -1;
  }
  std::vector<ClassicFilter> owned = compileFilters(compiler.get(), texts, counter->slots, placed);
  std::vector<sock_fprog> classic;
  for (const ClassicFilter& c : owned) classic.push_back(c.prog);
  return loadChain(counter->map.get(), BPF_PROG_TYPE_SOCKET_FILTER, device, classic.data(),
                   counter->slots, placed, chain);
}

}  // namespace

int loadBpfChain(int map, int type, const struct sock_fprog* classic, int count, int* root,
                 int* chain) {
  std::vector<int> placed(static_cast<size_t>(count), BPF_IN_KERNEL);
  const bpf_prog_type progType = static_cast<bpf_prog_type>(type);
  FdOwner rootArray(makeProgramArray(1)), programs;
  FdOwner first(loadChain(map, progType, "(none)", classic, count, placed.data(), &programs));
  if (rootArray.get() < 0 || first.get() < 0 || !setRoot(rootArray.get(), first.get())) return -1;
  int entry = loadEntry(map, rootArray.get(), progType);
  *root = rootArray.release();
  *chain = programs.release();
  return entry;
}

namespace {

// The socket starts with no protocol, so it sees nothing until it is bound to the device with
// the filter already attached.
int attachSocket(int sock, int prog, unsigned ifindex, int promiscuous) {
  if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_BPF, &prog, sizeof(prog)) < 0) return 0;
  if (promiscuous == 1) {
    packet_mreq mreq{};
    mreq.mr_ifindex = static_cast<int>(ifindex);
    mreq.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) return 0;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(ifindex);
  return bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

BpfCounter* openBpfCounter(const char* device, const char* const* texts, int count, int promiscuous,
                           int* placed) {
  unsigned ifindex = if_nametoindex(device);
  if (ifindex == 0) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(errno));
    return nullptr;
  }
  int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(-cpus));
    return nullptr;
  }
  auto counter = std::make_unique<BpfCounter>();
  counter->slots = count;
  counter->cpus = cpus;
  counter->last.assign(static_cast<size_t>(count), 0);
  counter->perCpu.assign(static_cast<size_t>(cpus), 0);
  counter->map.reset(bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "kavrin_counts", sizeof(uint32_t),
                                    sizeof(uint64_t), static_cast<uint32_t>(count > 0 ? count : 1),
                                    nullptr));
  if (counter->map.get() < 0) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(errno));
    return nullptr;
  }
  counter->root.reset(makeProgramArray(1));
  if (counter->root.get() < 0) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(errno));
    return nullptr;
  }
  FdOwner first(loadFilters(counter.get(), device, texts, placed, &counter->chain));
  if (first.get() < 0) return nullptr;
  FdOwner entry(loadEntry(counter->map.get(), counter->root.get(), BPF_PROG_TYPE_SOCKET_FILTER));
  counter->sock.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (entry.get() < 0 || !setRoot(counter->root.get(), first.get()) || counter->sock.get() < 0 ||
      !attachSocket(counter->sock.get(), entry.get(), ifindex, promiscuous)) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(errno));
    return nullptr;
  }
  return counter.release();
}

// The socket keeps its program, its map and its place on the device; the new chain takes the
// root's slot in one step, so each packet meets either the old filters or the new ones, never
// both or neither.
int reloadBpfCounter(BpfCounter* counter, const char* device, const char* const* texts,
                     int* placed) {
  std::vector<int> trial(static_cast<size_t>(counter->slots));
  FdOwner chain;
  FdOwner first(loadFilters(counter, device, texts, trial.data(), &chain));
  if (first.get() < 0) return 0;
  if (!setRoot(counter->root.get(), first.get())) {
    logMsg(LOG_ERR, "Unable to change the kernel's filters on device %s: %s", device,
           strerror(errno));
    return 0;
  }
  counter->retired = std::move(counter->chain);
  counter->chain = std::move(chain);
  std::copy(trial.begin(), trial.end(), placed);
  return 1;
}

int bpfCounterRoot(const BpfCounter* counter) { return counter->root.get(); }

// The socket swaps its program in one step: each packet meets the old one or the new.
int setBpfCounterEntry(BpfCounter* counter, int prog) {
  if (setsockopt(counter->sock.get(), SOL_SOCKET, SO_ATTACH_BPF, &prog, sizeof prog) < 0) return 0;
  counter->replacedEntry = true;
  return 1;
}

int hasBpfCounterEntry(const BpfCounter* counter) { return counter->replacedEntry; }

int readBpfCounter(BpfCounter* counter, uint64_t* deltas) {
  counter->retired.reset(-1);
  for (int i = 0; i < counter->slots; i++) {
    uint32_t key = static_cast<uint32_t>(i);
    if (bpf_map_lookup_elem(counter->map.get(), &key, counter->perCpu.data()) < 0) {
      logMsg(LOG_ERR, "Unable to read the kernel's counts: %s", strerror(errno));
      return 0;
    }
    uint64_t sum = 0;
    for (uint64_t v : counter->perCpu) sum += v;
    deltas[i] = sum - counter->last[static_cast<size_t>(i)];
    counter->last[static_cast<size_t>(i)] = sum;
  }
  return 1;
}

void closeBpfCounter(BpfCounter* counter) { delete counter; }
