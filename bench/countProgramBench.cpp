// Times the in-kernel counting program alone: the four standard filters as the capture expands
// them for an adapter with an IPv4 and an IPv6 address, translated by the capture's own code and
// run by the kernel's test runner over UDP frames of several sizes, the sizes interleaved and
// each round repeated, best round kept. What a frame costs beyond the smallest one is what the
// program spends on its size. Needs root (or CAP_BPF).
// Usage: countProgramBench [ROUNDS]
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/src/bpfCompile.h"
#include "capture/src/bpfTranslate.h"

static const char* const lan =
    "10.0.0.0/8 or 172.16.0.0/12 or 192.168.0.0/16 or fc00::/7 or fe80::/10 or 224.0.0.0/4 or "
    "255.255.255.255/32 or ff00::/8";

// A UDP download from 198.18.0.2 to the adapter's 198.18.0.1 with the given payload.
static std::vector<uint8_t> udpFrame(unsigned payload) {
  std::vector<uint8_t> f = {2, 0, 0, 0, 0, 0xa, 2, 0, 0, 0, 0, 0xb, 0x08, 0x00};
  unsigned ipLength = 20 + 8 + payload;
  const uint8_t ip[] = {0x45,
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
                        1};
  f.insert(f.end(), ip, ip + sizeof ip);
  const uint8_t udp[] = {0x9c, 0x40, 0x13, 0x88, uint8_t((8 + payload) >> 8), uint8_t(8 + payload),
                         0,    0};
  f.insert(f.end(), udp, udp + sizeof udp);
  f.insert(f.end(), payload, 'b');
  return f;
}

static int loadProgram(int map) {
  const std::string adapter = "198.18.0.1 or 2001:db8::1";
  const std::string texts[] = {
      "dst host " + adapter,
      "src host " + adapter,
      "dst host " + adapter + " and not (src net " + lan + ")",
      "src host " + adapter + " and not (dst net " + lan + ")",
  };
  BpfCode* code = allocBpfCode(map);
  unsigned slot = 0;
  for (const std::string& text : texts) {
    sock_fprog prog;
    char error[CLASSIC_ERRBUF_SIZE];
    if (!compileClassicFilter(text.c_str(), &prog, error)) {
      fprintf(stderr, "countProgramBench: %s: %s\n", text.c_str(), error);
      exit(1);
    }
    appendBpfFilter(code, prog.filter, prog.len, slot++);
    freeClassicFilter(&prog);
  }
  unsigned count = 0;
  const bpf_insn* insns = finishBpfCode(code, &count);
  // A classifier's test run starts at the Ethernet header, as the packet socket's filter does.
  int fd = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "kavrin_bench", "GPL", insns, count, nullptr);
  freeBpfCode(code);
  if (fd < 0) {
    fprintf(stderr, "countProgramBench: the kernel refused the program: %s\n", strerror(errno));
    exit(1);
  }
  return fd;
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 9;
  int map = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "kavrin_bench", 4, 8, 4, nullptr);
  if (map < 0) {
    fprintf(stderr, "countProgramBench: bpf() refused the map: %s (run as root)\n",
            strerror(errno));
    return 1;
  }
  int prog = loadProgram(map);
  const unsigned payloads[] = {64, 512, 1400};
  std::vector<std::vector<uint8_t>> frames;
  for (unsigned p : payloads) frames.push_back(udpFrame(p));
  std::vector<double> best(frames.size(), 1e18);
  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < frames.size(); i++) {
      LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frames[i].data(),
                  .data_size_in = static_cast<__u32>(frames[i].size()), .repeat = 1000000);
      if (bpf_prog_test_run_opts(prog, &opts) != 0) {
        fprintf(stderr, "countProgramBench: test run failed: %s\n", strerror(errno));
        return 1;
      }
      if (opts.duration < best[i]) best[i] = opts.duration;
    }
  }
  printf("%-14s %10s %12s\n", "udp payload", "ns/packet", "vs 64 bytes");
  for (size_t i = 0; i < frames.size(); i++)
    printf("%-14u %10.1f %+12.1f\n", payloads[i], best[i], best[i] - best[0]);
  printf("best of %d rounds of 1,000,000 runs each, sizes interleaved\n", rounds);
  close(prog);
  close(map);
  return 0;
}
