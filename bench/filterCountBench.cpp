// Times the in-kernel counting program against the number of filters: the four standard filters
// of an adapter with an IPv4 and an IPv6 address, then per-host or per-port filters up to 256,
// run by the kernel's test runner over one 64-byte UDP datagram that none of the extra filters
// matches. Each program is timed as it was (every filter in turn, one program) and as the
// counter now loads it (the dispatch and a chain of programs), the two interleaved in every
// round; a program that returns at once gives the floor that the costs are above, and the last
// column says over how many programs the chain splits the filters. Needs root
// (or CAP_BPF).
// Usage: filterCountBench [ROUNDS]
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/src/bpfCompile.h"
#include "capture/src/bpfCounter.h"
#include "capture/src/bpfTranslate.h"

static const char* const lan =
    "10.0.0.0/8 or 172.16.0.0/12 or 192.168.0.0/16 or fc00::/7 or fe80::/10 or 224.0.0.0/4 or "
    "255.255.255.255/32 or ff00::/8";
static const unsigned repeat = 200000;

// A UDP download from 198.18.0.2:40000 to the adapter's 198.18.0.1:5000, 64 bytes of payload.
static std::vector<uint8_t> udpFrame() {
  const unsigned payload = 64, ipLength = 20 + 8 + payload;
  std::vector<uint8_t> f = {2,
                            0,
                            0,
                            0,
                            0,
                            0xa,
                            2,
                            0,
                            0,
                            0,
                            0,
                            0xb,
                            0x08,
                            0x00,
                            0x45,
                            0,
                            uint8_t(ipLength >> 8),
                            uint8_t(ipLength),
                            0,
                            0,
                            0x40,
                            0,
                            64,
                            17,
                            0,
                            0,
                            198,
                            18,
                            0,
                            2,
                            198,
                            18,
                            0,
                            1,
                            0x9c,
                            0x40,
                            0x13,
                            0x88,
                            uint8_t((8 + payload) >> 8),
                            uint8_t(8 + payload),
                            0,
                            0};
  f.insert(f.end(), payload, 'b');
  return f;
}

static std::vector<std::string> filterTexts(int count, bool hosts) {
  const std::string adapter = "198.18.0.1 or 2001:db8::1";
  std::vector<std::string> texts = {
      "dst host " + adapter,
      "src host " + adapter,
      "dst host " + adapter + " and not (src net " + lan + ")",
      "src host " + adapter + " and not (dst net " + lan + ")",
  };
  for (int i = 4; i < count; i++) {
    std::string n = std::to_string(i);
    if (hosts)
      texts.push_back("host 10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
    else
      texts.push_back((i % 2 ? "tcp port " : "udp port ") + std::to_string(6000 + i));
  }
  return texts;
}

struct Compiled {
  std::vector<sock_fprog> progs;
  ~Compiled() {
    for (sock_fprog& p : progs) freeClassicFilter(&p);
  }
};

// The filters as one program, every filter in turn; -1 when the kernel refuses it.
static int loadFlat(int map, const Compiled& c) {
  BpfCodePtr code(allocBpfCode(map));
  setBpfCodeDispatch(code.get(), 0);
  for (size_t i = 0; i < c.progs.size(); i++)
    appendBpfFilter(code.get(), c.progs[i].filter, c.progs[i].len, static_cast<unsigned>(i));
  unsigned count = 0;
  const bpf_insn* insns = finishBpfCode(code.get(), &count);
  if (!insns) return -1;
  return bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "kavrin_bench", "GPL", insns, count, nullptr);
}

static int loadFloor() {
  const bpf_insn insns[] = {{BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},
                            {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
  return bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "kavrin_floor", "GPL", insns, 2, nullptr);
}

static double runOnce(int prog, std::vector<uint8_t>& frame) {
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(),
              .data_size_in = static_cast<__u32>(frame.size()), .repeat = repeat);
  if (prog < 0) return -1;
  if (bpf_prog_test_run_opts(prog, &opts) != 0) {
    fprintf(stderr, "filterCountBench: test run failed: %s\n", strerror(errno));
    exit(1);
  }
  return opts.duration;
}

struct Row {
  int filters = 0;
  bool hosts = false;
  int flat = -1, chained = -1, root = -1, chain = -1;
  std::vector<double> before, after;
};

// The programs of the chain: the first and those the program array holds.
static int chainLength(int chain) {
  int programs = 1;
  for (uint32_t i = 1;; i++, programs++) {
    uint32_t id = 0;
    if (bpf_map_lookup_elem(chain, &i, &id) != 0) return programs;
  }
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  int map = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "kavrin_bench", 4, 8, 256, nullptr);
  if (map < 0) {
    fprintf(stderr, "filterCountBench: bpf() refused the map: %s (run as root)\n", strerror(errno));
    return 1;
  }
  std::vector<Row> rows;
  for (bool hosts : {true, false}) {
    for (int n : {4, 64, 128, 256}) {
      if (n == 4 && !hosts) continue;
      Row row;
      row.filters = n;
      row.hosts = hosts;
      Compiled c;
      for (const std::string& text : filterTexts(n, hosts)) {
        sock_fprog prog{};
        char error[CLASSIC_ERRBUF_SIZE];
        if (!compileClassicFilter(text.c_str(), &prog, error)) {
          fprintf(stderr, "filterCountBench: %s: %s\n", text.c_str(), error);
          return 1;
        }
        c.progs.push_back(prog);
      }
      row.flat = loadFlat(map, c);
      row.chained = loadBpfChain(map, BPF_PROG_TYPE_SCHED_CLS, c.progs.data(),
                                 static_cast<int>(c.progs.size()), &row.root, &row.chain);
      if (row.chained < 0) {
        fprintf(stderr, "filterCountBench: the kernel refused the chain at %d filters\n", n);
        return 1;
      }
      rows.push_back(row);
    }
  }
  int floorProg = loadFloor();
  std::vector<uint8_t> frame = udpFrame();
  std::vector<double> floors;
  for (int r = 0; r < rounds; r++) {
    for (Row& row : rows) {
      floors.push_back(runOnce(floorProg, frame));
      if (row.flat >= 0) row.before.push_back(runOnce(row.flat, frame));
      row.after.push_back(runOnce(row.chained, frame));
    }
  }
  double floorNs = *std::min_element(floors.begin(), floors.end());
  double loadavg[3] = {};
  getloadavg(loadavg, 3);
  printf("floor %.1f ns per packet; load average %.2f %.2f %.2f\n", floorNs, loadavg[0], loadavg[1],
         loadavg[2]);
  printf("%-6s %7s  %-21s  %-21s  %8s  %9s  %8s\n", "extra", "filters", "before +ns min/median",
         "after +ns min/median", "after/before", "after/4", "programs");
  double four = -1;
  for (const Row& row : rows) {
    double bMin = row.before.empty() ? -1 : *std::min_element(row.before.begin(), row.before.end());
    double aMin = *std::min_element(row.after.begin(), row.after.end());
    double aMed = median(row.after);
    if (row.filters == 4) four = aMin - floorNs;
    char before[32] = "refused by the kernel";
    char ratio[16] = "-";
    if (bMin >= 0) {
      snprintf(before, sizeof before, "%7.1f / %7.1f", bMin - floorNs,
               median(row.before) - floorNs);
      snprintf(ratio, sizeof ratio, "%.2f", (aMin - floorNs) / (bMin - floorNs));
    }
    printf("%-6s %7d  %-21s  %7.1f / %7.1f      %8s  %9.2f  %8d\n", row.hosts ? "hosts" : "ports",
           row.filters, before, aMin - floorNs, aMed - floorNs, ratio, (aMin - floorNs) / four,
           chainLength(row.chain));
  }
  printf("%d rounds of %u runs each, programs interleaved in every round\n", rounds, repeat);
  return 0;
}
