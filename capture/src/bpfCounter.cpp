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

struct BpfCounter {
  FdOwner map;
  FdOwner sock;
  int slots = 0;
  int cpus = 0;
  std::vector<uint64_t> last;    // the sums over all CPUs at the previous read
  std::vector<uint64_t> perCpu;  // one lookup's values
};

void placeBpfFilters(BpfCode* code, pcap* compiler, const char* const* texts, int count,
                     int* placed) {
  for (int i = 0; i < count; i++) {
    placed[i] = BPF_NOT_COUNTED;
    if (!texts[i]) continue;
    ClassicFilter classic;
    char error[CLASSIC_ERRBUF_SIZE];
    if (!compileDeviceFilter(compiler, texts[i], &classic.prog, error)) {
      logMsg(LOG_ERR, "Unable to compile the packet filter '%s': %s", texts[i], error);
      continue;
    }
    placed[i] =
        appendBpfFilter(code, classic.prog.filter, classic.prog.len, static_cast<unsigned>(i))
            ? BPF_IN_KERNEL
            : BPF_REFUSED;
  }
}

namespace {

// Loads the program; on refusal logs the kernel's reason and, at level 1, the verifier's log.
int loadProgram(BpfCode* code, const char* device) {
  unsigned count = 0;
  const bpf_insn* insns = finishBpfCode(code, &count);
  int fd = bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "kavrin_count", "GPL", insns, count, nullptr);
  if (fd >= 0) return fd;
  int err = errno;
  logMsg(LOG_INFO, "The kernel refused the counting program for device %s: %s", device,
         strerror(err));
  if (isLogDebug()) {
    std::string log(1 << 20, '\0');
    LIBBPF_OPTS(bpf_prog_load_opts, opts, .log_level = 1,
                .log_size = static_cast<__u32>(log.size()), .log_buf = log.data());
    int again =
        bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "kavrin_count", "GPL", insns, count, &opts);
    if (again >= 0) close(again);
    logMsg(LOG_DEBUG, "Verifier log for device %s: %s", device, log.c_str());
  }
  return -1;
}

// The program of the texts, compiled as the device's capture handles compile them and counting
// into the counter's map; -1 when the device or the kernel refuses.
int loadFilters(BpfCounter* counter, const char* device, const char* const* texts, int* placed) {
  char error[CLASSIC_ERRBUF_SIZE] = "";
  CompilerPtr compiler(openDeviceCompiler(device, error));
  if (!compiler) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, error);
    return -1;
  }
  BpfCodePtr code(allocBpfCode(counter->map.get()));
  placeBpfFilters(code.get(), compiler.get(), texts, counter->slots, placed);
  return loadProgram(code.get(), device);
}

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
  FdOwner prog(loadFilters(counter.get(), device, texts, placed));
  if (prog.get() < 0) return nullptr;
  counter->sock.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (counter->sock.get() < 0 ||
      !attachSocket(counter->sock.get(), prog.get(), ifindex, promiscuous)) {
    logMsg(LOG_INFO, "Unable to count in the kernel on device %s: %s", device, strerror(errno));
    return nullptr;
  }
  return counter.release();
}

// The socket keeps its map and its place on the device; attaching swaps the program in one
// step, so each packet meets either the old filters or the new ones, never both or neither.
int reloadBpfCounter(BpfCounter* counter, const char* device, const char* const* texts,
                     int* placed) {
  std::vector<int> trial(static_cast<size_t>(counter->slots));
  FdOwner prog(loadFilters(counter, device, texts, trial.data()));
  if (prog.get() < 0) return 0;
  int fd = prog.get();
  if (setsockopt(counter->sock.get(), SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof(fd)) < 0) {
    logMsg(LOG_ERR, "Unable to change the kernel's filters on device %s: %s", device,
           strerror(errno));
    return 0;
  }
  std::copy(trial.begin(), trial.end(), placed);
  return 1;
}

int readBpfCounter(BpfCounter* counter, uint64_t* deltas) {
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
