/*
 * Interprets an eBPF socket filter in user space so that its result and counters can be compared
 * with a reference. The entry point builds one Machine per run; its loop decodes each instruction
 * and passes arithmetic, jumps and helper calls to separate methods, which share the registers.
 * Memory instructions go through a bounds check over the stack, the context and the caller's
 * slots. The packet is none of these, so a program reaches it only through the load helper. Any
 * failure ends the run with a text instead of a result.
 */
#include "tests/support/ebpfRef.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

struct Region {
  uint8_t* base;
  size_t size;
};

// Good for one run: registers and stack are set up at construction and not reset by run.
class Machine {
 public:
  Machine(const uint8_t* packet, unsigned length, uint64_t* slots, unsigned slotCount)
      : packet_(packet), length_(length), slots_(slots), slotCount_(slotCount) {
    ctx_.len = length;
    r_[1] = reinterpret_cast<uint64_t>(&ctx_);
    // r10 points just past the stack, which grows down, so programs use negative offsets: -8 is
    // the topmost 8-byte slot.
    r_[10] = reinterpret_cast<uint64_t>(stack_ + sizeof(stack_));
  }
  int run(const bpf_insn* insns, unsigned count, uint64_t* result, std::string* error);

 private:
  uint8_t* access(uint64_t addr, size_t size);
  bool alu(const bpf_insn& i);
  bool jump(const bpf_insn& i, bool* taken);
  bool call(int32_t helper);

  const uint8_t* packet_;
  unsigned length_;
  uint64_t* slots_;
  unsigned slotCount_;
  __sk_buff ctx_{};
  alignas(8) uint8_t stack_[512]{};
  uint64_t r_[11]{};
  // Set by the method that fails; run adds the instruction index to it.
  std::string why_;
};

// Returns a usable pointer only if the whole range lies inside one region. Null, as from a failed
// map lookup, lies in none, so a program that skips its null check is stopped here.
uint8_t* Machine::access(uint64_t addr, size_t size) {
  const Region regions[] = {
      {stack_, sizeof(stack_)},
      {reinterpret_cast<uint8_t*>(&ctx_), sizeof(ctx_)},
      {reinterpret_cast<uint8_t*>(slots_), slotCount_ * sizeof(uint64_t)},
  };
  for (const Region& r : regions) {
    uint64_t base = reinterpret_cast<uint64_t>(r.base);
    if (addr >= base && addr + size <= base + r.size) return reinterpret_cast<uint8_t*>(addr);
  }
  why_ = "access outside every region";
  return nullptr;
}

bool Machine::alu(const bpf_insn& i) {
  bool wide = BPF_CLASS(i.code) == BPF_ALU64;
  // Immediates are sign-extended to 64 bits first: -1 becomes all ones, and 32-bit operations then
  // keep the low half.
  uint64_t src =
      BPF_SRC(i.code) == BPF_X ? r_[i.src_reg] : static_cast<uint64_t>(static_cast<int64_t>(i.imm));
  uint64_t& dst = r_[i.dst_reg];
  uint64_t a = wide ? dst : static_cast<uint32_t>(dst);
  uint64_t b = wide ? src : static_cast<uint32_t>(src);
  unsigned width = wide ? 64 : 32;
  uint64_t v;
  switch (BPF_OP(i.code)) {
    case BPF_MOV:
      v = b;
      break;
    case BPF_ADD:
      v = a + b;
      break;
    case BPF_SUB:
      v = a - b;
      break;
    case BPF_MUL:
      v = a * b;
      break;
    case BPF_DIV:
      // Follows the eBPF rule for a zero divisor: division gives 0, and the remainder below leaves
      // the dividend.
      v = b ? a / b : 0;
      break;
    case BPF_MOD:
      v = b ? a % b : a;
      break;
    case BPF_OR:
      v = a | b;
      break;
    case BPF_AND:
      v = a & b;
      break;
    case BPF_XOR:
      v = a ^ b;
      break;
    case BPF_LSH:
      // The count is masked to the width, as eBPF defines it: a 32-bit shift by 33 shifts by 1.
      // Without the mask the C++ shift would be undefined.
      v = a << (b & (width - 1));
      break;
    case BPF_RSH:
      v = a >> (b & (width - 1));
      break;
    case BPF_NEG:
      v = -a;
      break;
    case BPF_END:
      if (wide || BPF_SRC(i.code) != BPF_TO_BE) {
        why_ = "unknown byte-order conversion";
        return false;
      }
      if (i.imm == 16)
        v = __builtin_bswap16(static_cast<uint16_t>(dst));
      else if (i.imm == 32)
        v = __builtin_bswap32(static_cast<uint32_t>(dst));
      else {
        why_ = "unknown byte-order width";
        return false;
      }
      dst = v;
      return true;
    default:
      why_ = "unknown ALU operation";
      return false;
  }
  // A 32-bit operation clears the upper half of the register, so 0xffffffff + 1 gives 0.
  dst = wide ? v : static_cast<uint32_t>(v);
  return true;
}

bool Machine::jump(const bpf_insn& i, bool* taken) {
  bool narrow = BPF_CLASS(i.code) == BPF_JMP32;
  uint64_t src =
      BPF_SRC(i.code) == BPF_X ? r_[i.src_reg] : static_cast<uint64_t>(static_cast<int64_t>(i.imm));
  uint64_t a = narrow ? static_cast<uint32_t>(r_[i.dst_reg]) : r_[i.dst_reg];
  uint64_t b = narrow ? static_cast<uint32_t>(src) : src;
  switch (BPF_OP(i.code)) {
    case BPF_JA:
      *taken = true;
      break;
    case BPF_JEQ:
      *taken = a == b;
      break;
    case BPF_JNE:
      *taken = a != b;
      break;
    case BPF_JGT:
      *taken = a > b;
      break;
    case BPF_JGE:
      *taken = a >= b;
      break;
    case BPF_JLT:
      *taken = a < b;
      break;
    case BPF_JSET:
      *taken = (a & b) != 0;
      break;
    default:
      why_ = "unknown jump";
      return false;
  }
  return true;
}

bool Machine::call(int32_t helper) {
  if (helper == BPF_FUNC_skb_load_bytes) {
    if (r_[1] != reinterpret_cast<uint64_t>(&ctx_)) {
      why_ = "load helper called without the context";
      return false;
    }
    uint32_t off = static_cast<uint32_t>(r_[2]);
    uint32_t len = static_cast<uint32_t>(r_[4]);
    uint8_t* to = access(r_[3], len);
    if (!to) return false;
    // Testing off against the length first keeps length_ - off from wrapping. With 60 bytes, off
    // 58 and len 4, only 2 remain, so the buffer is zeroed and r0 gets -EFAULT; the program itself
    // goes on.
    if (off > INT_MAX || off > length_ || len > length_ - off) {
      memset(to, 0, len);
      r_[0] = static_cast<uint64_t>(-EFAULT);
    } else {
      memcpy(to, packet_ + off, len);
      r_[0] = 0;
    }
  } else if (helper == BPF_FUNC_map_lookup_elem) {
    uint8_t* key = access(r_[2], sizeof(uint32_t));
    if (!key) return false;
    uint32_t k;
    memcpy(&k, key, sizeof(k));
    // The result is the address of the caller's own slot, so later stores and atomic adds change
    // the counter directly. An index out of range gives 0.
    r_[0] = k < slotCount_ ? reinterpret_cast<uint64_t>(&slots_[k]) : 0;
  } else {
    why_ = "unknown helper";
    return false;
  }
  // The kernel forgets the argument registers across a call.
  for (int reg = 1; reg <= 5; reg++) r_[reg] = 0xdead0000dead0000ull + static_cast<uint64_t>(reg);
  return true;
}

int Machine::run(const bpf_insn* insns, unsigned count, uint64_t* result, std::string* error) {
  unsigned pc = 0;
  for (unsigned steps = 0; steps < 1000000; steps++) {
    if (pc >= count) {
      *error = "ran off the end";
      return 0;
    }
    const bpf_insn& i = insns[pc];
    uint8_t cls = BPF_CLASS(i.code);
    unsigned size = BPF_SIZE(i.code) == BPF_DW  ? 8
                    : BPF_SIZE(i.code) == BPF_W ? 4
                    : BPF_SIZE(i.code) == BPF_H ? 2
                                                : 1;
    bool ok = true;
    if (cls == BPF_ALU || cls == BPF_ALU64) {
      ok = alu(i);
    } else if (cls == BPF_JMP && BPF_OP(i.code) == BPF_EXIT) {
      *result = r_[0];
      return 1;
    } else if (cls == BPF_JMP && BPF_OP(i.code) == BPF_CALL) {
      ok = call(i.imm);
    } else if (cls == BPF_JMP || cls == BPF_JMP32) {
      bool taken = false;
      ok = jump(i, &taken);
      // A 32-bit unconditional jump takes its distance from imm, for programs past the 16 bits
      // of off.
      const int64_t distance = cls == BPF_JMP32 && BPF_OP(i.code) == BPF_JA ? i.imm : i.off;
      if (ok && taken) {
        if (distance < 0) {
          *error = "backward jump";
          return 0;
        }
        // Distances count from the next instruction, and the pc++ at the end of the loop supplies
        // that one: a jump at 5 with distance 2 lands on 8.
        pc += static_cast<unsigned>(distance);
      }
    } else if (i.code == (BPF_LD | BPF_DW | BPF_IMM)) {
      if (i.src_reg != BPF_PSEUDO_MAP_FD || pc + 1 >= count) {
        *error = "unknown 64-bit load";
        return 0;
      }
      r_[i.dst_reg] = 0;  // the map is implied: lookups go to the slots
      // This load occupies two instruction slots; the second is skipped here.
      pc++;
    } else if (cls == BPF_LDX && BPF_MODE(i.code) == BPF_MEM) {
      uint8_t* p = access(r_[i.src_reg] + static_cast<int64_t>(i.off), size);
      if (p) {
        uint64_t v = 0;
        // Narrow loads fill a zeroed value, so on a little-endian host the upper bytes are 0.
        // memcpy also allows unaligned addresses.
        memcpy(&v, p, size);
        r_[i.dst_reg] = v;
      }
      ok = p != nullptr;
    } else if ((cls == BPF_ST || cls == BPF_STX) && BPF_MODE(i.code) == BPF_MEM) {
      uint8_t* p = access(r_[i.dst_reg] + static_cast<int64_t>(i.off), size);
      uint64_t v =
          cls == BPF_ST ? static_cast<uint64_t>(static_cast<int64_t>(i.imm)) : r_[i.src_reg];
      if (p) memcpy(p, &v, size);
      ok = p != nullptr;
    } else if (cls == BPF_STX && BPF_MODE(i.code) == BPF_ATOMIC && size == 8 && i.imm == BPF_ADD) {
      uint8_t* p = access(r_[i.dst_reg] + static_cast<int64_t>(i.off), size);
      if (p) {
        uint64_t v;
        memcpy(&v, p, 8);
        v += r_[i.src_reg];
        memcpy(p, &v, 8);
      }
      ok = p != nullptr;
    } else {
      why_ = "unknown instruction";
      ok = false;
    }
    // pc has not moved on after a failed step, so the message names the failing instruction.
    if (!ok) {
      *error = why_ + " at " + std::to_string(pc);
      return 0;
    }
    pc++;
  }
  *error = "too many steps";
  return 0;
}

}  // namespace

// Returns 1 with r0 in result once the program exits, or 0 with error set and result untouched.
// Slots keep whatever was added before a failure.
int runEbpfRef(const struct bpf_insn* insns, unsigned count, const uint8_t* packet, unsigned length,
               uint64_t* slots, unsigned slotCount, uint64_t* result, std::string* error) {
  std::vector<uint8_t> copy(packet, packet + length);
  Machine machine(copy.data(), length, slots, slotCount);
  return machine.run(insns, count, result, error);
}
