// Builds the small fixed eBPF programs of the per-application and per-host counters, which
// libbpf loads as raw instructions.
#pragma once
#include <linux/bpf.h>

#include <cstdint>
#include <vector>

class BpfEmit {
 public:
  void op(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    insns_.push_back(i);
  }
  void movReg(uint8_t dst, uint8_t src) { op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void movImm(uint8_t dst, int32_t imm) { op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
  void addImm(uint8_t dst, int32_t imm) { op(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
  // dst = a 64-bit constant, or with src BPF_PSEUDO_MAP_FD the map of that descriptor.
  void load64(uint8_t dst, uint64_t value, uint8_t src = 0) {
    op(BPF_LD | BPF_DW | BPF_IMM, dst, src, 0, static_cast<int32_t>(value));
    op(0, 0, 0, 0, static_cast<int32_t>(value >> 32));
  }
  void loadMap(uint8_t dst, int fd) { load64(dst, static_cast<uint32_t>(fd), BPF_PSEUDO_MAP_FD); }
  void loadField(uint8_t size, uint8_t dst, uint8_t base, int16_t off) {
    op(BPF_LDX | BPF_MEM | size, dst, base, off, 0);
  }
  void store(uint8_t size, uint8_t base, int16_t off, uint8_t src) {
    op(BPF_STX | BPF_MEM | size, base, src, off, 0);
  }
  void storeImm(uint8_t size, uint8_t base, int16_t off, int32_t imm) {
    op(BPF_ST | BPF_MEM | size, base, 0, off, imm);
  }
  // *(u64*)(base + off) += src as one atomic step: a packet counted in a nested context on the
  // same CPU cannot undo another's addition.
  void atomicAdd(uint8_t base, int16_t off, uint8_t src) {
    op(BPF_STX | BPF_ATOMIC | BPF_DW, base, src, off, BPF_ADD);
  }
  void call(int32_t helper) { op(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  // A forward jump whose offset fix() sets once its target is known; returns its place.
  size_t jump(uint8_t code, uint8_t dst, int32_t imm, uint8_t src = 0) {
    op(BPF_JMP | code, dst, src, 0, imm);
    return insns_.size() - 1;
  }
  void fix(size_t at) { insns_[at].off = static_cast<int16_t>(insns_.size() - at - 1); }
  // r2 = r10 + off, the usual key or value pointer of a helper call.
  void stackPtr(uint8_t dst, int16_t off) {
    movReg(dst, BPF_REG_10);
    addImm(dst, off);
  }
  const std::vector<bpf_insn>& insns() const { return insns_; }

 private:
  std::vector<bpf_insn> insns_;
};

// Adds r7 to the counter of the key at keyOff in the hash map, making the entry with the value
// at valueOff (already holding r7) when it is missing; with bornOff, the time a made entry was
// born goes to that place of the value first (only then: the clock is read once per entry, not
// once per packet). A packet on another CPU may make it between the two steps; the addition
// then goes to that entry. Leaves r0 clobbered.
inline void emitHashAdd(BpfEmit& e, int mapFd, int16_t keyOff, int16_t valueOff,
                        int16_t bornOff = 0) {
  e.loadMap(BPF_REG_1, mapFd);
  e.stackPtr(BPF_REG_2, keyOff);
  e.call(BPF_FUNC_map_lookup_elem);
  size_t missing = e.jump(BPF_JEQ | BPF_K, BPF_REG_0, 0);
  e.atomicAdd(BPF_REG_0, 0, BPF_REG_7);
  size_t done = e.jump(BPF_JA, 0, 0);
  e.fix(missing);
  if (bornOff) {
    e.call(BPF_FUNC_ktime_get_ns);
    e.store(BPF_DW, BPF_REG_10, bornOff, BPF_REG_0);
  }
  e.loadMap(BPF_REG_1, mapFd);
  e.stackPtr(BPF_REG_2, keyOff);
  e.stackPtr(BPF_REG_3, valueOff);
  e.movImm(BPF_REG_4, BPF_NOEXIST);
  e.call(BPF_FUNC_map_update_elem);
  size_t made = e.jump(BPF_JEQ | BPF_K, BPF_REG_0, 0);
  e.loadMap(BPF_REG_1, mapFd);
  e.stackPtr(BPF_REG_2, keyOff);
  e.call(BPF_FUNC_map_lookup_elem);
  size_t full = e.jump(BPF_JEQ | BPF_K, BPF_REG_0, 0);
  e.atomicAdd(BPF_REG_0, 0, BPF_REG_7);
  e.fix(done);
  e.fix(made);
  e.fix(full);
}
