#include "capture/src/bpfTranslate.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

// Register use of the generated program. Helper calls clobber R0-R5, so the classic machine's
// accumulator and index live in callee-saved registers.
enum : uint8_t {
  regRet = BPF_REG_0,
  regArg1 = BPF_REG_1,
  regArg2 = BPF_REG_2,
  regArg3 = BPF_REG_3,
  regArg4 = BPF_REG_4,
  regCtx = BPF_REG_6,
  regA = BPF_REG_7,
  regX = BPF_REG_8,
  regHead = BPF_REG_9,
  regFp = BPF_REG_10,
};

// Stack layout below the frame pointer: the packet-load buffer, the map key, the length to
// count, the classic scratch memory, then a copy of the packet's head.
static const short loadBufOff = -8;
static const short keyOff = -16;
static const short countLenOff = -24;
static short memOff(unsigned k) {
  return static_cast<short>(countLenOff - 4 * BPF_MEMWORDS + 4 * k);
}
// Every filter's loads within the head read the copy; one helper call per packet fills it with
// as much as the loads reach, at most headBytes. Copying more would cost large packets more
// than small ones for nothing. regHead holds how many bytes the copy has: that size, or a
// smaller step for a shorter packet.
static const int headBytes = 128;
static const int smallerHeadSteps[] = {64, 32};
// The stack takes only aligned loads: starting the copy 2 bytes past a word boundary aligns the
// fields that follow a 14-byte Ethernet header, IPv4 and IPv6 addresses among them.
static const short headOff = static_cast<short>(countLenOff - 4 * BPF_MEMWORDS - headBytes - 2);
static bool isHeadAligned(uint32_t k, int bytes) {
  return (headOff + static_cast<int>(k)) % bytes == 0;
}

namespace {

// The header fields the program dispatches on, read once per packet: the Ethernet type, the
// IPv4 protocol, the IPv6 next header, the IPv4 source and destination, the ports after an
// IPv4 header (past its length, as the classic programs find them) and after an IPv6 header.
enum Key {
  keyType,
  keyProto4,
  keyProto6,
  keySrc4,
  keyDst4,
  keySport4,
  keyDport4,
  keySport6,
  keyDport6,
  keyCount
};
struct KeyField {
  uint8_t size;
  uint32_t offset;
  bool pastIpv4Header;  // offset counts from the end of the IPv4 header, less 14
};
const KeyField keyFields[keyCount] = {
    {BPF_H, 12, false}, {BPF_B, 23, false}, {BPF_B, 20, false},
    {BPF_W, 26, false}, {BPF_W, 30, false}, {BPF_H, 14, true},
    {BPF_H, 16, true},  {BPF_H, 54, false}, {BPF_H, 56, false},
};
// Where the classic programs read the IPv4 header's length from into X (ldxb 4*([14]&0xf)).
const uint32_t ipv4HeaderByte = 14;
const int32_t plainIpv4Header = 20;
const int64_t anyValue = -1;
// What one way through a filter to its acceptance requires of the key fields; anyValue where
// it requires nothing the dispatch can use.
using Needs = std::array<int64_t, keyCount>;

// One translated filter: its code, which ends where the next filter's begins, and every set of
// needs under which it may accept a packet.
struct Segment {
  std::vector<bpf_insn> insns;
  std::vector<Needs> accepts;
};

}  // namespace

struct BpfCode {
  int mapFd = -1;
  bool usesMem = false;
  int headEnd = 0;  // where the filters' and the dispatch's loads from the copied head end
  bool dispatch = true;
  int chainFd = -1;  // the program array the program hands the packet on through
  unsigned chainNext = 0;
  bool finished = false;
  std::vector<Segment> filters;
  std::vector<bpf_insn> insns;
};

namespace {

bpf_insn makeInsn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}

// Where a jump of the translated filter goes: a classic instruction, the counting step, or past
// the filter (rejected).
enum class Target { classic, count, next };

struct Fixup {
  size_t at;
  Target target;
  unsigned pc;
};

class FilterEmitter {
 public:
  FilterEmitter(const sock_filter* classic, unsigned length) : classic_(classic), length_(length) {}

  bool emit(int mapFd, unsigned slot);
  bool usesMem() const { return usesMem_; }
  int headEnd() const { return headEnd_; }
  const std::vector<bpf_insn>& insns() const { return out_; }

 private:
  void add(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    out_.push_back(makeInsn(code, dst, src, off, imm));
  }
  void jumpTo(uint8_t code, uint8_t dst, uint8_t src, int32_t imm, Target target, unsigned pc) {
    fixups_.push_back({out_.size(), target, pc});
    add(code, dst, src, 0, imm);
  }
  void ja(Target target, unsigned pc = 0) { jumpTo(BPF_JMP | BPF_JA, 0, 0, 0, target, pc); }
  bool classicTarget(unsigned pc, uint32_t skip, unsigned* target) const;
  bool emitInsn(unsigned pc);
  void emitPacketLoad(uint8_t size, bool indirect, uint32_t k, uint8_t dst);
  bool emitAlu(const sock_filter& f);
  bool emitJump(unsigned pc, const sock_filter& f);
  void emitRet(const sock_filter& f);
  bool memSlot(uint32_t k) {
    usesMem_ = true;
    return k < BPF_MEMWORDS;
  }
  void emitCount(int mapFd, unsigned slot);
  bool resolve(size_t countAt, size_t nextAt, const std::vector<size_t>& starts);
  void dropUnreachable();

  const sock_filter* classic_;
  unsigned length_;
  bool usesMem_ = false;
  int headEnd_ = 0;
  std::vector<bpf_insn> out_;
  std::vector<Fixup> fixups_;
};

// The kernel reads offsets from SKF_LL_OFF up as link-layer, network-header or ancillary data,
// which a plain packet load cannot give.
bool isAncillary(uint32_t k) { return k >= static_cast<uint32_t>(SKF_LL_OFF); }

// A VLAN tag that the kernel took out of the frame lives in the packet's metadata, where the
// programs compiled for a device look for it; the context holds the same fields.
bool emitVlanLoad(std::vector<bpf_insn>& out, uint32_t k) {
  int16_t field;
  switch (k - static_cast<uint32_t>(SKF_AD_OFF)) {
    case SKF_AD_VLAN_TAG:
      field = offsetof(struct __sk_buff, vlan_tci);
      break;
    case SKF_AD_VLAN_TAG_PRESENT:
      field = offsetof(struct __sk_buff, vlan_present);
      break;
    case SKF_AD_VLAN_TPID:
      field = offsetof(struct __sk_buff, vlan_proto);
      break;
    default:
      return false;
  }
  out.push_back(makeInsn(BPF_LDX | BPF_MEM | BPF_W, regA, regCtx, field, 0));
  // The context gives the tag protocol as it stands in the frame; the classic load, in host order.
  if (field == offsetof(struct __sk_buff, vlan_proto))
    out.push_back(makeInsn(BPF_ALU | BPF_END | BPF_TO_BE, regA, 0, 0, 16));
  return true;
}

// Classic jumps are relative to the next instruction and only go forward.
bool FilterEmitter::classicTarget(unsigned pc, uint32_t skip, unsigned* target) const {
  if (skip >= length_ - pc - 1) return false;
  *target = pc + 1 + skip;
  return true;
}

// A classic load beyond the packet rejects it. The load helper fails cleanly where the packet
// ends, so the other filters of the program still run; its result is in network byte order.
// A load at a fixed offset inside the copied head reads the copy instead.
void FilterEmitter::emitPacketLoad(uint8_t size, bool indirect, uint32_t k, uint8_t dst) {
  int32_t bytes = size == BPF_W ? 4 : size == BPF_H ? 2 : 1;
  size_t fastJump = 0, doneJump = 0;
  bool fast = !indirect && k <= static_cast<uint32_t>(headBytes - bytes) && isHeadAligned(k, bytes);
  if (fast) {
    headEnd_ = std::max(headEnd_, static_cast<int>(k) + bytes);
    fastJump = out_.size();
    add(BPF_JMP | BPF_JLT | BPF_K, regHead, 0, 0, static_cast<int32_t>(k + bytes));
    add(BPF_LDX | BPF_MEM | size, dst, regFp, static_cast<int16_t>(headOff + k), 0);
    if (bytes > 1) add(BPF_ALU | BPF_END | BPF_TO_BE, dst, 0, 0, bytes * 8);
    doneJump = out_.size();
    add(BPF_JMP | BPF_JA, 0, 0, 0, 0);
    out_[fastJump].off = static_cast<int16_t>(out_.size() - fastJump - 1);
  }
  if (indirect) {
    // X + k in 64 bits; anything past INT_MAX lies beyond every packet.
    if (k <= INT_MAX) {
      add(BPF_ALU64 | BPF_MOV | BPF_X, regArg2, regX, 0, 0);
      if (k) add(BPF_ALU64 | BPF_ADD | BPF_K, regArg2, 0, 0, static_cast<int32_t>(k));
    } else {
      add(BPF_ALU | BPF_MOV | BPF_K, regArg2, 0, 0, static_cast<int32_t>(k));
      add(BPF_ALU64 | BPF_ADD | BPF_X, regArg2, regX, 0, 0);
    }
    jumpTo(BPF_JMP | BPF_JGT | BPF_K, regArg2, 0, INT_MAX, Target::next, 0);
  } else {
    if (k > INT_MAX) {
      ja(Target::next);
      return;
    }
    add(BPF_ALU64 | BPF_MOV | BPF_K, regArg2, 0, 0, static_cast<int32_t>(k));
  }
  add(BPF_ALU64 | BPF_MOV | BPF_X, regArg1, regCtx, 0, 0);
  add(BPF_ALU64 | BPF_MOV | BPF_X, regArg3, regFp, 0, 0);
  add(BPF_ALU64 | BPF_ADD | BPF_K, regArg3, 0, 0, loadBufOff);
  add(BPF_ALU64 | BPF_MOV | BPF_K, regArg4, 0, 0, bytes);
  add(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_load_bytes);
  jumpTo(BPF_JMP | BPF_JNE | BPF_K, regRet, 0, 0, Target::next, 0);
  add(BPF_LDX | BPF_MEM | size, dst, regFp, loadBufOff, 0);
  if (bytes > 1) add(BPF_ALU | BPF_END | BPF_TO_BE, dst, 0, 0, bytes * 8);
  if (fast) out_[doneJump].off = static_cast<int16_t>(out_.size() - doneJump - 1);
}

bool FilterEmitter::emitAlu(const sock_filter& f) {
  uint8_t op = BPF_OP(f.code);
  bool fromX = BPF_SRC(f.code) == BPF_X;
  int32_t imm = static_cast<int32_t>(f.k);
  switch (op) {
    case BPF_NEG:
      if (fromX) return false;
      add(BPF_ALU | BPF_NEG, regA, 0, 0, 0);
      return true;
    case BPF_ADD:
    case BPF_SUB:
    case BPF_MUL:
    case BPF_OR:
    case BPF_AND:
    case BPF_XOR:
      break;
    case BPF_DIV:
    case BPF_MOD:
      // Dividing by a zero constant is a malformed program; by a zero X it rejects the packet.
      if (!fromX && f.k == 0) return false;
      if (fromX) jumpTo(BPF_JMP32 | BPF_JEQ | BPF_K, regX, 0, 0, Target::next, 0);
      break;
    case BPF_LSH:
    case BPF_RSH:
      if (!fromX) {
        if (f.k >= 32) return false;
        break;
      }
      // Shifting by X of 32 or more clears A.
      add(BPF_JMP32 | BPF_JGE | BPF_K, regX, 0, 2, 32);
      add(BPF_ALU | op | BPF_X, regA, regX, 0, 0);
      add(BPF_JMP | BPF_JA, 0, 0, 1, 0);
      add(BPF_ALU | BPF_MOV | BPF_K, regA, 0, 0, 0);
      return true;
    default:
      return false;
  }
  if (fromX)
    add(BPF_ALU | op | BPF_X, regA, regX, 0, 0);
  else
    add(BPF_ALU | op | BPF_K, regA, 0, 0, imm);
  return true;
}

// Compares the low 32 bits, as the classic machine's registers are 32 bits wide.
bool FilterEmitter::emitJump(unsigned pc, const sock_filter& f) {
  uint8_t op = BPF_OP(f.code);
  unsigned onTrue, onFalse;
  if (op == BPF_JA) {
    if (BPF_SRC(f.code) != BPF_K || !classicTarget(pc, f.k, &onTrue)) return false;
    ja(Target::classic, onTrue);
    return true;
  }
  if (op != BPF_JEQ && op != BPF_JGT && op != BPF_JGE && op != BPF_JSET) return false;
  if (!classicTarget(pc, f.jt, &onTrue) || !classicTarget(pc, f.jf, &onFalse)) return false;
  if (BPF_SRC(f.code) == BPF_X)
    jumpTo(BPF_JMP32 | op | BPF_X, regA, regX, 0, Target::classic, onTrue);
  else
    jumpTo(BPF_JMP32 | op | BPF_K, regA, 0, static_cast<int32_t>(f.k), Target::classic, onTrue);
  if (f.jf) ja(Target::classic, onFalse);
  return true;
}

// Any non-zero return value accepts the packet; how much of it a capture would keep is of no
// concern to a counter.
void FilterEmitter::emitRet(const sock_filter& f) {
  if (BPF_RVAL(f.code) == BPF_K) {
    ja(f.k ? Target::count : Target::next);
    return;
  }
  jumpTo(BPF_JMP32 | BPF_JNE | BPF_K, regA, 0, 0, Target::count, 0);
  ja(Target::next);
}

bool FilterEmitter::emitInsn(unsigned pc) {
  const sock_filter& f = classic_[pc];
  uint8_t size = BPF_SIZE(f.code);
  switch (f.code) {
    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS:
      if (isAncillary(f.k)) return emitVlanLoad(out_, f.k);
      emitPacketLoad(size, false, f.k, regA);
      return true;
    case BPF_LD | BPF_W | BPF_IND:
    case BPF_LD | BPF_H | BPF_IND:
    case BPF_LD | BPF_B | BPF_IND:
      emitPacketLoad(size, true, f.k, regA);
      return true;
    case BPF_LDX | BPF_B | BPF_MSH:
      if (isAncillary(f.k)) return false;
      emitPacketLoad(BPF_B, false, f.k, regX);
      add(BPF_ALU | BPF_AND | BPF_K, regX, 0, 0, 0xf);
      add(BPF_ALU | BPF_LSH | BPF_K, regX, 0, 0, 2);
      return true;
    case BPF_LD | BPF_IMM:
    case BPF_LDX | BPF_IMM:
      add(BPF_ALU | BPF_MOV | BPF_K, BPF_CLASS(f.code) == BPF_LD ? regA : regX, 0, 0,
          static_cast<int32_t>(f.k));
      return true;
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
      if (!memSlot(f.k)) return false;
      add(BPF_LDX | BPF_MEM | BPF_W, BPF_CLASS(f.code) == BPF_LD ? regA : regX, regFp, memOff(f.k),
          0);
      return true;
    case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_W | BPF_LEN:
      add(BPF_LDX | BPF_MEM | BPF_W, BPF_CLASS(f.code) == BPF_LD ? regA : regX, regCtx,
          offsetof(struct __sk_buff, len), 0);
      return true;
    case BPF_ST:
    case BPF_STX:
      if (!memSlot(f.k)) return false;
      add(BPF_STX | BPF_MEM | BPF_W, regFp, f.code == BPF_ST ? regA : regX, memOff(f.k), 0);
      return true;
    case BPF_RET | BPF_K:
    case BPF_RET | BPF_A:
      emitRet(f);
      return true;
    case BPF_MISC | BPF_TAX:
      add(BPF_ALU | BPF_MOV | BPF_X, regX, regA, 0, 0);
      return true;
    case BPF_MISC | BPF_TXA:
      add(BPF_ALU | BPF_MOV | BPF_X, regA, regX, 0, 0);
      return true;
    default:
      break;
  }
  if (BPF_CLASS(f.code) == BPF_ALU) return emitAlu(f);
  if (BPF_CLASS(f.code) == BPF_JMP) return emitJump(pc, f);
  return false;
}

void FilterEmitter::emitCount(int mapFd, unsigned slot) {
  add(BPF_ST | BPF_MEM | BPF_W, regFp, 0, keyOff, static_cast<int32_t>(slot));
  add(BPF_LD | BPF_DW | BPF_IMM, regArg1, BPF_PSEUDO_MAP_FD, 0, mapFd);
  add(0, 0, 0, 0, 0);
  add(BPF_ALU64 | BPF_MOV | BPF_X, regArg2, regFp, 0, 0);
  add(BPF_ALU64 | BPF_ADD | BPF_K, regArg2, 0, 0, keyOff);
  add(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem);
  add(BPF_JMP | BPF_JEQ | BPF_K, regRet, 0, 2, 0);
  add(BPF_LDX | BPF_MEM | BPF_W, regArg1, regFp, countLenOff, 0);
  add(BPF_STX | BPF_ATOMIC | BPF_DW, regRet, regArg1, 0, BPF_ADD);
}

bool FilterEmitter::resolve(size_t countAt, size_t nextAt, const std::vector<size_t>& starts) {
  for (const Fixup& f : fixups_) {
    size_t to = f.target == Target::count  ? countAt
                : f.target == Target::next ? nextAt
                                           : starts[f.pc];
    long off = static_cast<long>(to) - static_cast<long>(f.at) - 1;
    if (off < 0 || off > SHRT_MAX) return false;
    out_[f.at].off = static_cast<int16_t>(off);
  }
  return true;
}

bool isJump(const bpf_insn& i) {
  uint8_t cls = BPF_CLASS(i.code), op = BPF_OP(i.code);
  return (cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT;
}

// The verifier refuses instructions that no path reaches: the rest of a filter after a load that
// can never succeed, a counting step that no return reaches, dead classic code. All jumps go
// forward, so one sweep finds every reachable instruction.
void FilterEmitter::dropUnreachable() {
  size_t n = out_.size();
  std::vector<char> live(n + 1, 0);
  live[0] = 1;
  for (size_t i = 0; i < n; i++) {
    if (!live[i]) continue;
    const bpf_insn& in = out_[i];
    if (in.code == (BPF_LD | BPF_DW | BPF_IMM)) {
      live[i + 1] = live[i + 2] = 1;
      i++;
      continue;
    }
    if (isJump(in)) live[i + 1 + static_cast<size_t>(in.off)] = 1;
    if (!(BPF_CLASS(in.code) == BPF_JMP && BPF_OP(in.code) == BPF_JA)) live[i + 1] = 1;
  }
  std::vector<size_t> newIndex(n + 1);
  size_t kept = 0;
  for (size_t i = 0; i <= n; i++) {
    newIndex[i] = kept;
    if (i < n && live[i]) kept++;
  }
  std::vector<bpf_insn> compact;
  for (size_t i = 0; i < n; i++) {
    if (!live[i]) continue;
    bpf_insn in = out_[i];
    if (isJump(in)) {
      size_t to = i + 1 + static_cast<size_t>(in.off);
      in.off = static_cast<int16_t>(newIndex[to] - newIndex[i] - 1);
    }
    compact.push_back(in);
  }
  out_.swap(compact);
}

bool FilterEmitter::emit(int mapFd, unsigned slot) {
  if (length_ == 0 || length_ > BPF_MAXINSNS || slot > INT_MAX) return false;
  if (BPF_CLASS(classic_[length_ - 1].code) != BPF_RET) return false;
  // Every classic program starts with A and X cleared.
  add(BPF_ALU | BPF_MOV | BPF_K, regA, 0, 0, 0);
  add(BPF_ALU | BPF_MOV | BPF_K, regX, 0, 0, 0);
  std::vector<size_t> starts(length_);
  for (unsigned pc = 0; pc < length_; pc++) {
    starts[pc] = out_.size();
    if (!emitInsn(pc)) return false;
  }
  size_t countAt = out_.size();
  emitCount(mapFd, slot);
  if (!resolve(countAt, out_.size(), starts)) return false;
  dropUnreachable();
  return true;
}

// The needs of every way through a classic program to acceptance. An equality test of the
// accumulator while it holds a key field adds a need on its true side and rules out that value
// on its false side; every other test lets both sides go on with the needs they had, so the
// needs are what an accepted packet surely carries, never more. Ways that meet with the same
// needs are one; past maxWays at one instruction the filter is taken to need nothing.
const size_t maxWays = 32;

struct Way {
  Needs needs;
  int inA;             // the key field the accumulator holds, -1 for none
  bool xIsIpv4Header;  // X holds the IPv4 header's length
  bool operator<(const Way& o) const {
    if (needs != o.needs) return needs < o.needs;
    return inA != o.inA ? inA < o.inA : xIsIpv4Header < o.xIsIpv4Header;
  }
};

int keyOfLoad(const sock_filter& f, bool xIsIpv4Header) {
  const uint8_t mode = BPF_MODE(f.code);
  if (BPF_CLASS(f.code) != BPF_LD || (mode != BPF_ABS && mode != BPF_IND)) return -1;
  if (mode == BPF_IND && !xIsIpv4Header) return -1;
  for (int k = 0; k < keyCount; k++) {
    const KeyField& key = keyFields[k];
    if (key.offset == f.k && key.size == BPF_SIZE(f.code) &&
        key.pastIpv4Header == (mode == BPF_IND))
      return k;
  }
  return -1;
}

// Only for a program the emitter took: every jump stays inside and the last instruction returns.
std::vector<Needs> acceptingNeeds(const sock_filter* classic, unsigned length) {
  Needs none;
  none.fill(anyValue);
  std::vector<std::set<Way>> at(length);
  at[0].insert({none, -1, false});
  std::set<Needs> accepts;
  for (unsigned pc = 0; pc < length; pc++) {
    if (at[pc].size() > maxWays) return {none};
    const sock_filter& f = classic[pc];
    const uint8_t cls = BPF_CLASS(f.code), op = BPF_OP(f.code);
    for (Way w : at[pc]) {
      if (cls == BPF_RET) {
        if (BPF_RVAL(f.code) != BPF_K || f.k) accepts.insert(w.needs);
      } else if (cls == BPF_JMP && op == BPF_JA) {
        at[pc + 1 + f.k].insert(w);
      } else if (cls == BPF_JMP) {
        Way onTrue = w;
        bool trueWay = true, falseWay = true;
        if (op == BPF_JEQ && BPF_SRC(f.code) == BPF_K && w.inA >= 0) {
          int64_t& need = onTrue.needs[static_cast<size_t>(w.inA)];
          trueWay = need == anyValue || need == f.k;
          falseWay = need != f.k;
          need = f.k;
        }
        if (trueWay) at[pc + 1 + f.jt].insert(onTrue);
        if (falseWay) at[pc + 1 + f.jf].insert(w);
      } else {
        if (cls == BPF_LD) w.inA = keyOfLoad(f, w.xIsIpv4Header);
        if (cls == BPF_ALU || f.code == (BPF_MISC | BPF_TXA)) w.inA = -1;
        if (cls == BPF_LDX || f.code == (BPF_MISC | BPF_TAX))
          w.xIsIpv4Header = f.code == (BPF_LDX | BPF_B | BPF_MSH) && f.k == ipv4HeaderByte;
        at[pc + 1].insert(w);
      }
    }
    at[pc].clear();
  }
  return {accepts.begin(), accepts.end()};
}

// Forward jumps to places bound later; the offsets are set once the whole body is laid out.
class Layout {
 public:
  explicit Layout(std::vector<bpf_insn>& out) : out_(out) {}
  int label() {
    at_.push_back(0);
    return static_cast<int>(at_.size() - 1);
  }
  void bind(int label) { at_[static_cast<size_t>(label)] = out_.size(); }
  void add(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    out_.push_back(makeInsn(code, dst, src, off, imm));
  }
  void jump(uint8_t code, uint8_t dst, int32_t imm, int label) {
    jumps_.push_back({out_.size(), label});
    add(code, dst, 0, 0, imm);
  }
  // A conditional jump that may go further than off reaches: it takes an unconditional one.
  void farJump(uint8_t code, uint8_t dst, int32_t imm, int label) {
    add(code, dst, 0, 1, imm);
    add(BPF_JMP | BPF_JA, 0, 0, 1, 0);
    jump(BPF_JMP | BPF_JA, 0, 0, label);
  }
  void append(const std::vector<bpf_insn>& code) {
    out_.insert(out_.end(), code.begin(), code.end());
  }
  // An unconditional jump past off's reach takes its distance in imm instead.
  bool resolve() {
    for (const auto& [from, label] : jumps_) {
      long off = static_cast<long>(at_[static_cast<size_t>(label)]) - static_cast<long>(from) - 1;
      bpf_insn& insn = out_[from];
      if (off <= SHRT_MAX) {
        insn.off = static_cast<int16_t>(off);
      } else if (insn.code == (BPF_JMP | BPF_JA) && off <= INT_MAX) {
        insn.code = BPF_JMP32 | BPF_JA;
        insn.imm = static_cast<int32_t>(off);
      } else {
        return false;
      }
    }
    return true;
  }
  int headEnd = 0;  // where the dispatch's loads from the copied head end

 private:
  std::vector<bpf_insn>& out_;
  std::vector<size_t> at_;
  std::vector<std::pair<size_t, int>> jumps_;
};

void emitHeadLoad(Layout& l, uint8_t size, uint32_t offset, int missing);

// Puts the key field in the accumulator, from the copied head when it reaches that far; a
// packet too short for the field goes to missing, which may be far. A port past the IPv4 header
// is read where the header's length puts it, as the classic programs read it.
void emitKeyLoad(Layout& l, Key key, int missing) {
  const KeyField& f = keyFields[key];
  if (!f.pastIpv4Header) {
    emitHeadLoad(l, f.size, f.offset, missing);
    return;
  }
  emitHeadLoad(l, BPF_B, ipv4HeaderByte, missing);
  l.add(BPF_ALU | BPF_AND | BPF_K, regA, 0, 0, 0xf);
  l.add(BPF_ALU | BPF_LSH | BPF_K, regA, 0, 0, 2);
  // A header without options puts the port at a fixed place, which the copied head holds.
  int options = l.label(), done = l.label();
  l.jump(BPF_JMP32 | BPF_JNE | BPF_K, regA, plainIpv4Header, options);
  emitHeadLoad(l, BPF_H, plainIpv4Header + f.offset, missing);
  l.jump(BPF_JMP | BPF_JA, 0, 0, done);
  l.bind(options);
  l.add(BPF_ALU64 | BPF_MOV | BPF_X, regArg2, regA, 0, 0);
  l.add(BPF_ALU64 | BPF_ADD | BPF_K, regArg2, 0, 0, static_cast<int32_t>(f.offset));
  l.add(BPF_ALU64 | BPF_MOV | BPF_X, regArg1, regCtx, 0, 0);
  l.add(BPF_ALU64 | BPF_MOV | BPF_X, regArg3, regFp, 0, 0);
  l.add(BPF_ALU64 | BPF_ADD | BPF_K, regArg3, 0, 0, loadBufOff);
  l.add(BPF_ALU64 | BPF_MOV | BPF_K, regArg4, 0, 0, 2);
  l.add(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_load_bytes);
  l.farJump(BPF_JMP | BPF_JNE | BPF_K, regRet, 0, missing);
  l.add(BPF_LDX | BPF_MEM | BPF_H, regA, regFp, loadBufOff, 0);
  l.add(BPF_ALU | BPF_END | BPF_TO_BE, regA, 0, 0, 16);
  l.bind(done);
}

void emitHeadLoad(Layout& l, uint8_t size, uint32_t offset, int missing) {
  const KeyField f = {size, offset, false};
  const int bytes = f.size == BPF_W ? 4 : f.size == BPF_H ? 2 : 1;
  assert(isHeadAligned(f.offset, bytes));
  l.headEnd = std::max(l.headEnd, static_cast<int>(f.offset) + bytes);
  int slow = l.label(), done = l.label();
  l.jump(BPF_JMP | BPF_JLT | BPF_K, regHead, static_cast<int32_t>(f.offset) + bytes, slow);
  l.add(BPF_LDX | BPF_MEM | f.size, regA, regFp, static_cast<int16_t>(headOff + f.offset), 0);
  if (bytes > 1) l.add(BPF_ALU | BPF_END | BPF_TO_BE, regA, 0, 0, bytes * 8);
  l.jump(BPF_JMP | BPF_JA, 0, 0, done);
  l.bind(slow);
  l.add(BPF_ALU64 | BPF_MOV | BPF_K, regArg2, 0, 0, static_cast<int32_t>(f.offset));
  l.add(BPF_ALU64 | BPF_MOV | BPF_X, regArg1, regCtx, 0, 0);
  l.add(BPF_ALU64 | BPF_MOV | BPF_X, regArg3, regFp, 0, 0);
  l.add(BPF_ALU64 | BPF_ADD | BPF_K, regArg3, 0, 0, loadBufOff);
  l.add(BPF_ALU64 | BPF_MOV | BPF_K, regArg4, 0, 0, bytes);
  l.add(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_load_bytes);
  l.farJump(BPF_JMP | BPF_JNE | BPF_K, regRet, 0, missing);
  l.add(BPF_LDX | BPF_MEM | f.size, regA, regFp, loadBufOff, 0);
  if (bytes > 1) l.add(BPF_ALU | BPF_END | BPF_TO_BE, regA, 0, 0, bytes * 8);
  l.bind(done);
}

// A binary search of the sorted values for the accumulator, to the value's label or to miss;
// the labels may be far, the search itself is short.
void emitSearch(Layout& l, const std::vector<uint32_t>& values, size_t lo, size_t hi,
                const std::vector<int>& found, int miss) {
  if (hi - lo <= 4) {
    for (size_t i = lo; i < hi; i++)
      l.farJump(BPF_JMP32 | BPF_JEQ | BPF_K, regA, static_cast<int32_t>(values[i]), found[i]);
    l.jump(BPF_JMP | BPF_JA, 0, 0, miss);
    return;
  }
  size_t mid = (lo + hi) / 2;
  int upper = l.label();
  l.jump(BPF_JMP32 | BPF_JGT | BPF_K, regA, static_cast<int32_t>(values[mid - 1]), upper);
  emitSearch(l, values, lo, mid, found, miss);
  l.bind(upper);
  emitSearch(l, values, mid, hi, found, miss);
}

// A filter's code with the ways to acceptance that go through one dispatch branch.
struct Member {
  const Segment* filter;
  std::vector<Needs> accepts;
};
using ByValue = std::map<uint32_t, std::vector<const Member*>>;

void addByValue(ByValue& byValue, uint32_t value, const Member* member) {
  std::vector<const Member*>& list = byValue[value];
  if (list.empty() || list.back() != member) list.push_back(member);
}

std::vector<uint32_t> valuesOf(const Member& m, Key key) {
  std::vector<uint32_t> values;
  for (const Needs& n : m.accepts) {
    if (n[key] != anyValue) values.push_back(static_cast<uint32_t>(n[key]));
  }
  return values;
}

// Loads the key once and runs the filters listed under its value. A filter listed under both
// a source (guard, the other key of the pair) and a destination runs under the destination only
// when the source was none of its own, so it never counts a packet twice.
void emitSection(Layout& l, Key key, const ByValue& byValue, Key guard) {
  if (byValue.empty()) return;
  int end = l.label();
  emitKeyLoad(l, key, end);
  std::vector<uint32_t> values;
  std::vector<int> found;
  for (const auto& entry : byValue) {
    values.push_back(entry.first);
    found.push_back(l.label());
  }
  emitSearch(l, values, 0, values.size(), found, end);
  size_t i = 0;
  for (const auto& entry : byValue) {
    l.bind(found[i++]);
    for (const Member* m : entry.second) {
      std::vector<uint32_t> sources =
          guard != keyCount ? valuesOf(*m, guard) : std::vector<uint32_t>();
      int run = l.label(), skip = l.label();
      if (!sources.empty()) {
        emitKeyLoad(l, guard, run);
        for (uint32_t v : sources)
          l.jump(BPF_JMP32 | BPF_JEQ | BPF_K, regA, static_cast<int32_t>(v), skip);
      }
      l.bind(run);
      l.append(m->filter->insns);
      l.bind(skip);
    }
    l.jump(BPF_JMP | BPF_JA, 0, 0, end);
  }
  l.bind(end);
}

bool everyWayNeeds(const Member& m, Key key) {
  return std::all_of(m.accepts.begin(), m.accepts.end(),
                     [key](const Needs& n) { return n[key] != anyValue; });
}

// A source and a destination field: a filter goes under them where each of its ways needs one.
struct KeyPair {
  Key source, destination;
  ByValue bySource, byDestination;
  bool take(const Member& m) {
    bool every = std::all_of(m.accepts.begin(), m.accepts.end(), [this](const Needs& n) {
      return n[source] != anyValue || n[destination] != anyValue;
    });
    if (!every) return false;
    for (const Needs& n : m.accepts) {
      if (n[source] != anyValue)
        addByValue(bySource, static_cast<uint32_t>(n[source]), &m);
      else
        addByValue(byDestination, static_cast<uint32_t>(n[destination]), &m);
    }
    return true;
  }
  void emit(Layout& l) const {
    emitSection(l, source, bySource, keyCount);
    emitSection(l, destination, byDestination, source);
  }
};

// The filters of one Ethernet type: for IPv4 by address where each way needs a source or a
// destination, by port likewise, for IPv4 and IPv6 by port and then by protocol where each way
// needs one; the rest in turn.
void emitTypeGroup(Layout& l, uint32_t type, const std::vector<Member>& members) {
  const bool v4 = type == 0x0800, v6 = type == 0x86dd;
  const Key proto = v4 ? keyProto4 : v6 ? keyProto6 : keyCount;
  std::vector<KeyPair> pairs;
  if (v4) pairs.push_back({keySrc4, keyDst4, {}, {}});
  if (v4) pairs.push_back({keySport4, keyDport4, {}, {}});
  if (v6) pairs.push_back({keySport6, keyDport6, {}, {}});
  ByValue byProto;
  for (const Member& m : members) {
    if (std::any_of(pairs.begin(), pairs.end(), [&m](KeyPair& p) { return p.take(m); })) continue;
    if (proto != keyCount && everyWayNeeds(m, proto)) {
      for (const Needs& n : m.accepts) addByValue(byProto, static_cast<uint32_t>(n[proto]), &m);
    } else {
      l.append(m.filter->insns);
    }
  }
  for (const KeyPair& p : pairs) p.emit(l);
  if (proto != keyCount) emitSection(l, proto, byProto, keyCount);
}

// What filters share is evaluated once: the filters that need nothing run in turn, the others
// behind one load of the Ethernet type and a search of its values, then of their addresses or
// protocol. A filter with no way to acceptance is left out.
void emitDispatch(Layout& l, const std::vector<Segment>& filters) {
  std::map<uint32_t, std::vector<Member>> byType;
  for (const Segment& s : filters) {
    Member whole = {&s, s.accepts};
    if (s.accepts.empty()) continue;
    if (!everyWayNeeds(whole, keyType)) {
      l.append(s.insns);
      continue;
    }
    for (const Needs& n : s.accepts) {
      std::vector<Member>& group = byType[static_cast<uint32_t>(n[keyType])];
      if (group.empty() || group.back().filter != &s) group.push_back({&s, {}});
      group.back().accepts.push_back(n);
    }
  }
  if (byType.empty()) return;
  int end = l.label();
  emitKeyLoad(l, keyType, end);
  std::vector<uint32_t> types;
  std::vector<int> found;
  for (const auto& entry : byType) {
    types.push_back(entry.first);
    found.push_back(l.label());
  }
  emitSearch(l, types, 0, types.size(), found, end);
  size_t i = 0;
  for (const auto& entry : byType) {
    l.bind(found[i++]);
    emitTypeGroup(l, entry.first, entry.second);
    l.jump(BPF_JMP | BPF_JA, 0, 0, end);
  }
  l.bind(end);
}

}  // namespace

// Copies the packet's head, the largest of the steps the packet holds; the size handed to the
// helper must be a constant on every path.
// Without CAP_PERFMON the verifier does not take the helper's copy as initialising the stack, so
// both buffers are cleared first.
static void emitHeadCopy(std::vector<bpf_insn>& out, int headEnd) {
  std::vector<int> headSteps = {(headEnd + 7) & ~7};
  for (int step : smallerHeadSteps) {
    if (step < headSteps[0]) headSteps.push_back(step);
  }
  out.push_back(makeInsn(BPF_ST | BPF_MEM | BPF_DW, regFp, 0, loadBufOff, 0));
  for (int off = headOff & ~7; off < headOff + headSteps[0]; off += 8)
    out.push_back(makeInsn(BPF_ST | BPF_MEM | BPF_DW, regFp, 0, static_cast<int16_t>(off), 0));
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_K, regHead, 0, 0, 0));
  out.push_back(
      makeInsn(BPF_LDX | BPF_MEM | BPF_W, regArg2, regCtx, offsetof(struct __sk_buff, len), 0));
  const int steps = static_cast<int>(headSteps.size());
  for (int i = 0; i < steps; i++) {
    out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_K, regArg4, 0, 0, headSteps[i]));
    out.push_back(makeInsn(BPF_JMP | BPF_JGE | BPF_K, regArg2, 0,
                           static_cast<int16_t>(2 * (steps - 1 - i) + 1), headSteps[i]));
  }
  out.push_back(makeInsn(BPF_JMP | BPF_JA, 0, 0, 8, 0));  // too short for any step
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_X, regHead, regArg4, 0, 0));
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_X, regArg1, regCtx, 0, 0));
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_K, regArg2, 0, 0, 0));
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_X, regArg3, regFp, 0, 0));
  out.push_back(makeInsn(BPF_ALU64 | BPF_ADD | BPF_K, regArg3, 0, 0, headOff));
  out.push_back(makeInsn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_load_bytes));
  out.push_back(makeInsn(BPF_JMP | BPF_JEQ | BPF_K, regRet, 0, 1, 0));
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_K, regHead, 0, 0, 0));
}

// A frame counts with its VLAN tag, as the wire carried it, also when the kernel took the tag
// out of the frame into the packet's metadata.
static void emitCountLength(std::vector<bpf_insn>& out) {
  out.push_back(makeInsn(BPF_LDX | BPF_MEM | BPF_W, regArg2, regCtx,
                         offsetof(struct __sk_buff, vlan_present), 0));
  out.push_back(makeInsn(BPF_ALU | BPF_LSH | BPF_K, regArg2, 0, 0, 2));
  out.push_back(
      makeInsn(BPF_LDX | BPF_MEM | BPF_W, regArg3, regCtx, offsetof(struct __sk_buff, len), 0));
  out.push_back(makeInsn(BPF_ALU | BPF_ADD | BPF_X, regArg3, regArg2, 0, 0));
  out.push_back(makeInsn(BPF_STX | BPF_MEM | BPF_W, regFp, regArg3, countLenOff, 0));
}

BpfCode* allocBpfCode(int mapFd) {
  BpfCode* code = new BpfCode;
  code->mapFd = mapFd;
  return code;
}

void setBpfCodeDispatch(BpfCode* code, int dispatch) { code->dispatch = dispatch != 0; }

void chainBpfCode(BpfCode* code, int programsFd, unsigned next) {
  code->chainFd = programsFd;
  code->chainNext = next;
}

int appendBpfFilter(BpfCode* code, const struct sock_filter* classic, unsigned length,
                    unsigned slot) {
  assert(!code->finished);
  FilterEmitter emitter(classic, length);
  if (!emitter.emit(code->mapFd, slot)) return 0;
  code->usesMem = code->usesMem || emitter.usesMem();
  code->headEnd = std::max(code->headEnd, emitter.headEnd());
  code->filters.push_back({emitter.insns(), acceptingNeeds(classic, length)});
  return 1;
}

// Hands the packet to the next program of the chain; when the array holds none there, the
// call falls through and the program ends.
static void emitChain(std::vector<bpf_insn>& out, int programsFd, unsigned next) {
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_X, regArg1, regCtx, 0, 0));
  out.push_back(makeInsn(BPF_LD | BPF_DW | BPF_IMM, regArg2, BPF_PSEUDO_MAP_FD, 0, programsFd));
  out.push_back(makeInsn(0, 0, 0, 0, 0));
  out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_K, regArg3, 0, 0, static_cast<int32_t>(next)));
  out.push_back(makeInsn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_tail_call));
}

const struct bpf_insn* finishBpfCode(BpfCode* code, unsigned* count) {
  if (!code->finished) {
    code->finished = true;
    std::vector<bpf_insn> body;
    Layout layout(body);
    if (code->dispatch) {
      emitDispatch(layout, code->filters);
    } else {
      for (const Segment& s : code->filters) layout.append(s.insns);
    }
    if (!layout.resolve()) {
      *count = 0;
      return nullptr;
    }
    code->headEnd = std::max(code->headEnd, layout.headEnd);
    // The set-up that depends on what the program uses: clearing the scratch memory once keeps
    // every stack read defined for the verifier, and the head is copied as far as the loads
    // reach.
    std::vector<bpf_insn>& out = code->insns;
    out.push_back(makeInsn(BPF_ALU64 | BPF_MOV | BPF_X, regCtx, regArg1, 0, 0));
    emitCountLength(out);
    if (code->usesMem) {
      for (int i = 0; i < BPF_MEMWORDS; i += 2)
        out.push_back(makeInsn(BPF_ST | BPF_MEM | BPF_DW, regFp, 0, memOff(i), 0));
    }
    if (code->headEnd > 0) emitHeadCopy(out, code->headEnd);
    out.insert(out.end(), body.begin(), body.end());
    if (code->chainFd >= 0) emitChain(out, code->chainFd, code->chainNext);
    out.push_back(makeInsn(BPF_ALU | BPF_MOV | BPF_K, regRet, 0, 0, 0));
    out.push_back(makeInsn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  }
  *count = static_cast<unsigned>(code->insns.size());
  return code->insns.empty() ? nullptr : code->insns.data();
}

void freeBpfCode(BpfCode* code) { delete code; }
