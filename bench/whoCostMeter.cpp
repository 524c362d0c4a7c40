// The kernel side of the capture on one device, with or without who used the traffic, for
// measuring what the per-host and per-application programs add to each packet: the adapter
// counter with the four stock filters of the device's address, the host count in its program
// (hosts, both), the per-application programs on the cgroup root (apps, both), or the adapter
// counter alone (none). Every second it reads the counters as a pass does; on SIGINT or SIGTERM
// it prints what it counted, checks that the hosts and other hosts add up to the adapter's IP
// bytes, and states the maps' memory. Run by bench/who-bench.sh:
//   whoCostMeter none|hosts|apps|both NETNS DEVICE ADDRESS HOST_SLOTS
// With mode programs it times instead the programs themselves in the kernel's test runs (best of
// rounds of a million runs each, frames of 64 and 1400 bytes of UDP payload): the adapter
// counter's entry and chain alone, the same with the host count ahead of it, and the
// per-application program of received packets; a machine busy with other work hardly moves
// these figures, as it does the traffic's.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/src/appCounter.h"
#include "capture/src/bpfCompile.h"
#include "capture/src/bpfCounter.h"
#include "capture/src/hostCounter.h"
#include "shared/src/whoHistory.h"

namespace {

volatile sig_atomic_t stop = 0;

void onSignal(int) { stop = 1; }

bool enterNetns(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct Sums {
  uint64_t ip[2] = {0, 0};
  uint64_t hosts[2] = {0, 0};
  uint64_t apps[2] = {0, 0};
  uint64_t filters = 0;
};

void readPass(BpfCounter* adapter, HostCounter* hosts, AppCounter* apps, unsigned ifindex,
              Sums* sums) {
  uint64_t deltas[4];
  if (readBpfCounter(adapter, deltas))
    for (uint64_t d : deltas) sums->filters += d;
  WhoRow* rows = nullptr;
  uint64_t down = 0, up = 0, otherDown = 0, otherUp = 0;
  if (hosts && readHostCounter(hosts, &rows, &down, &up, &otherDown, &otherUp)) {
    sums->ip[0] += down;
    sums->ip[1] += up;
    sums->hosts[0] += otherDown;
    sums->hosts[1] += otherUp;
    for (const WhoRow* r = rows; r; r = r->next) {
      sums->hosts[0] += r->down;
      sums->hosts[1] += r->up;
    }
  }
  freeWhoRows(rows);
  rows = nullptr;
  if (apps && readAppCounter(apps, &ifindex, 1, &rows)) {
    for (const WhoRow* r = rows; r; r = r->next) {
      sums->apps[0] += r->down;
      sums->apps[1] += r->up;
    }
  }
  freeWhoRows(rows);
}

// Every map the process holds, from the kernel's own account of each descriptor: its type, its
// entries and the bytes it charges (memlock).
void printMaps() {
  for (int fd = 3; fd < 1024; fd++) {
    FILE* info = fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "r");
    if (!info) continue;
    char line[256];
    long type = -1, entries = 0;
    unsigned long long memlock = 0;
    while (fgets(line, sizeof line, info)) {
      sscanf(line, "map_type: %ld", &type);
      sscanf(line, "max_entries: %ld", &entries);
      sscanf(line, "memlock: %llu", &memlock);
    }
    fclose(info);
    if (type >= 0) printf("  map type %ld, %ld entries: %.2f MB\n", type, entries, memlock / 1e6);
  }
}

// The newest program this process loaded under name.
int newestProgram(const char* name) {
  uint32_t id = 0;
  int found = -1;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0 && strcmp(info.name, name) == 0) {
      if (found >= 0) close(found);
      found = fd;
    } else {
      close(fd);
    }
  }
  return found;
}

// An IPv4 UDP datagram from 198.18.0.2 to the address, in an Ethernet frame.
std::vector<uint8_t> udpFrame(const std::string& address, unsigned payload) {
  std::vector<uint8_t> frame(ETH_HLEN + 28 + payload, 0);
  frame[12] = 0x08;
  uint8_t* ip = frame.data() + ETH_HLEN;
  ip[0] = 0x45;
  const uint16_t length = htons(static_cast<uint16_t>(28 + payload));
  memcpy(ip + 2, &length, 2);
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  inet_pton(AF_INET, "198.18.0.2", ip + 12);
  inet_pton(AF_INET, address.c_str(), ip + 16);
  return frame;
}

double bestRun(int prog, std::vector<uint8_t>& frame, int rounds) {
  double best = 1e18;
  for (int r = 0; r < rounds; r++) {
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(),
                .data_size_in = static_cast<__u32>(frame.size()), .repeat = 1000000);
    if (bpf_prog_test_run_opts(prog, &opts) != 0) return -1;
    best = std::min(best, static_cast<double>(opts.duration));
  }
  return best;
}

int timePrograms(const std::string& address, const char* const* texts) {
  std::vector<ClassicFilter> classic(4);
  std::vector<sock_fprog> progs;
  for (int i = 0; i < 4; i++) {
    char error[CLASSIC_ERRBUF_SIZE];
    if (!compileClassicFilter(texts[i], &classic[i].prog, error)) return 1;
    progs.push_back(classic[i].prog);
  }
  int map = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "kavrin_bench", 4, 8, 4, nullptr);
  int root = -1, chain = -1;
  const int alone = loadBpfChain(map, BPF_PROG_TYPE_SOCKET_FILTER, progs.data(), 4, &root, &chain);
  const int withHosts = newestProgram("kavrin_hosts");
  const int app = newestProgram("kavrin_app_down");
  if (alone < 0 || withHosts < 0 || app < 0) {
    fprintf(stderr, "whoCostMeter: the programs to time are missing\n");
    return 1;
  }
  printf("%-8s %12s %12s %12s %12s\n", "payload", "chain ns", "+hosts ns", "hosts +ns", "app ns");
  for (unsigned payload : {64u, 1400u}) {
    std::vector<uint8_t> frame = udpFrame(address, payload);
    const double a = bestRun(alone, frame, 9), h = bestRun(withHosts, frame, 9);
    const double c = bestRun(app, frame, 9);
    printf("%-8u %12.1f %12.1f %+12.1f %12.1f\n", payload, a, h, h - a, c);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: whoCostMeter none|hosts|apps|both NETNS DEVICE ADDRESS HOST_SLOTS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool withHosts = mode == "hosts" || mode == "both" || mode == "programs";
  const bool withApps = mode == "apps" || mode == "both" || mode == "programs";
  const std::string address = argv[4];
  const int slots = atoi(argv[5]);
  if (!enterNetns(argv[2])) {
    fprintf(stderr, "whoCostMeter: cannot enter %s\n", argv[2]);
    return 1;
  }
  // On the cgroup root of this mount namespace, counting the sockets of the one just entered.
  char why[160] = "";
  AppCounter* apps = withApps ? openAppCounter(why, sizeof why) : nullptr;
  if (withApps && !apps) {
    fprintf(stderr, "whoCostMeter: %s\n", why);
    return 1;
  }
  const std::string lan = "net 10.0.0.0/8 or net 172.16.0.0/12 or net 192.168.0.0/16";
  const std::string texts[4] = {"dst host " + address, "src host " + address,
                                "dst host " + address + " and not (src " + lan + ")",
                                "src host " + address + " and not (dst " + lan + ")"};
  const char* textPtrs[4] = {texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                             texts[3].c_str()};
  int placed[4];
  BpfCounter* adapter = openBpfCounter(argv[3], textPtrs, 4, 0, placed);
  HostCounter* hosts = withHosts ? openHostCounter(slots) : nullptr;
  if (!adapter || (withHosts && (!hosts || !addHostDevice(hosts, argv[3], adapter)))) {
    fprintf(stderr, "whoCostMeter: the kernel refused the counters on %s\n", argv[3]);
    return 1;
  }
  if (mode == "programs") return timePrograms(address, textPtrs);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  printf("ready\n");
  fflush(stdout);
  const unsigned ifindex = if_nametoindex(argv[3]);
  Sums sums;
  while (!stop) {
    sleep(1);
    readPass(adapter, hosts, apps, ifindex, &sums);
  }
  readPass(adapter, hosts, apps, ifindex, &sums);
  printf(
      "%s: filters %llu B, ip %llu/%llu B, hosts+other %llu/%llu B (%s), apps %llu/%llu B,"
      " %d CPUs\n",
      mode.c_str(), static_cast<unsigned long long>(sums.filters),
      static_cast<unsigned long long>(sums.ip[0]), static_cast<unsigned long long>(sums.ip[1]),
      static_cast<unsigned long long>(sums.hosts[0]),
      static_cast<unsigned long long>(sums.hosts[1]),
      sums.ip[0] == sums.hosts[0] && sums.ip[1] == sums.hosts[1] ? "equal" : "DIFFER",
      static_cast<unsigned long long>(sums.apps[0]), static_cast<unsigned long long>(sums.apps[1]),
      libbpf_num_possible_cpus());
  printMaps();
  closeAppCounter(apps);
  closeHostCounter(hosts);
  closeBpfCounter(adapter);
  return 0;
}
