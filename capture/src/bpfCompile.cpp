#include "capture/src/bpfCompile.h"

#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapPtr = std::unique_ptr<pcap_t, PcapCloser>;

// The library's instruction record and the kernel's socket-filter record are the same four fields.
static_assert(sizeof(struct bpf_insn) == sizeof(struct sock_filter));

}  // namespace

int compileClassicFilter(const char* text, struct sock_fprog* prog, char* error) {
  prog->len = 0;
  prog->filter = nullptr;
  PcapPtr dead(pcap_open_dead(DLT_EN10MB, 65535));
  if (!dead) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", "cannot make a handle for compiling");
    return 0;
  }
  struct bpf_program code;
  if (pcap_compile(dead.get(), &code, text, 1, 0) < 0) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", pcap_geterr(dead.get()));
    return 0;
  }
  if (code.bf_len > BPF_MAXINSNS) {
    pcap_freecode(&code);
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", "the compiled filter is too long");
    return 0;
  }
  size_t bytes = code.bf_len * sizeof(struct sock_filter);
  prog->filter = static_cast<struct sock_filter*>(malloc(bytes ? bytes : 1));
  if (prog->filter) {
    for (unsigned i = 0; i < code.bf_len; i++) {
      prog->filter[i].code = code.bf_insns[i].code;
      prog->filter[i].jt = code.bf_insns[i].jt;
      prog->filter[i].jf = code.bf_insns[i].jf;
      prog->filter[i].k = code.bf_insns[i].k;
    }
    prog->len = static_cast<unsigned short>(code.bf_len);
  }
  pcap_freecode(&code);
  if (!prog->filter) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", "out of memory");
    return 0;
  }
  return 1;
}

void freeClassicFilter(struct sock_fprog* prog) {
  free(prog->filter);
  prog->filter = nullptr;
  prog->len = 0;
}
