/*
 * Turns filter text into socket-filter instructions that outlive the libpcap handle they were
 * compiled on. A device compiler is opened once, passed to any number of compiles and then closed
 * by its owner; a compile without one makes a temporary handle. Each result is copied to the heap,
 * so it stays valid after the compiler is closed.
 */
#include "capture/src/bpfCompile.h"

#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/src/clientFilter.h"

namespace {

// The library's instruction record and the kernel's socket-filter record are the same four fields.
static_assert(sizeof(struct bpf_insn) == sizeof(struct sock_filter));

}  // namespace

// Small: the handle takes copies of the device's packets until it is closed, right after the
// compiling.
#define COMPILER_BUFFER_BYTES (64 * 1024)
#define COMPILER_SNAPLEN 96

pcap_t* openDeviceCompiler(const char* device, char* error) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  PcapPtr handle(pcap_create(device, errbuf));
  if (!handle) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", errbuf);
    return nullptr;
  }
  pcap_set_snaplen(handle.get(), COMPILER_SNAPLEN);
  pcap_set_buffer_size(handle.get(), COMPILER_BUFFER_BYTES);
  // Only negative results are errors; positive ones are warnings, and the handle is active all the
  // same.
  if (pcap_activate(handle.get()) < 0) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", pcap_geterr(handle.get()));
    return nullptr;
  }
  // The counting socket sees the frame from its link-layer header, which the translated
  // programs take for Ethernet.
  if (pcap_datalink(handle.get()) != DLT_EN10MB) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", "not an Ethernet device");
    return nullptr;
  }
  return handle.release();
}

void closeDeviceCompiler(pcap_t* compiler) { pcap_close(compiler); }

int compileDeviceFilter(pcap_t* compiler, const char* text, struct sock_fprog* prog, char* error) {
  // Emptied first, so that freeing prog after a failure is harmless; instructions it still held
  // would leak.
  prog->len = 0;
  prog->filter = nullptr;
  PcapPtr dead(compiler ? nullptr : pcap_open_dead(DLT_EN10MB, 65535));
  pcap_t* handle = compiler ? compiler : dead.get();
  if (!handle) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", "cannot make a handle for compiling");
    return 0;
  }
  struct bpf_program code;
  // The library makes an accepting program return the handle's snapshot length: 96 from a device
  // compiler, 65535 from the dead handle.
  if (pcap_compile(handle, &code, text, 1, 0) < 0) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", pcap_geterr(handle));
    return 0;
  }
  // Keeps the length within the unsigned short of prog->len: 4096 instructions pass, 4097 are
  // refused.
  if (code.bf_len > BPF_MAXINSNS) {
    pcap_freecode(&code);
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", "the compiled filter is too long");
    return 0;
  }
  size_t bytes = code.bf_len * sizeof(struct sock_filter);
  // malloc(0) may return null, which would pass for a lack of memory below.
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
  // Released before the null check, so both outcomes free the library's copy.
  pcap_freecode(&code);
  if (!prog->filter) {
    snprintf(error, CLASSIC_ERRBUF_SIZE, "%s", "out of memory");
    return 0;
  }
  return 1;
}

int compileClassicFilter(const char* text, struct sock_fprog* prog, char* error) {
  return compileDeviceFilter(nullptr, text, prog, error);
}

void freeClassicFilter(struct sock_fprog* prog) {
  free(prog->filter);
  // Cleared so that a second call frees nothing.
  prog->filter = nullptr;
  prog->len = 0;
}
