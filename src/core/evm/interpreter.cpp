/*
 * Runs one frame of contract code in a single fetch, check, charge and dispatch loop, and turns
 * the outcome into an ExecutionResult. Stack bounds and fixed gas come from a table folded out of
 * the instruction traits, so the instruction bodies push and pop without testing; they add only
 * the costs that depend on operands or on the host. Memory must be grown and paid for through
 * Expand before a pointer into it is formed. State, logs and nested calls go through the Host, and
 * a nested call's unused gas and refund flow back into the caller's running totals.
 */
#include "core/evm/interpreter.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/crypto/digest.hpp"
#include "core/evm/instructions.hpp"

namespace orvane::evm {

namespace {

// Offsets and sizes above this cannot be paid for with any gas a block allows.
constexpr uint64_t kMaxMemory = uint64_t{1} << 32;
// Equal to 1536 words. CREATE and CREATE2 fail with out of gas above it, before the per-word
// charge.
constexpr uint64_t kMaxInitcodeSize = 49152;

constexpr int64_t kColdAccountExtra = 2500;  // 2600 cold minus the 100 charged statically
constexpr int64_t kColdSloadExtra = 2000;    // 2100 cold minus the 100 charged statically
// The full cold price, not a difference: SSTORE has no static gas, so nothing has been charged for
// the access yet.
constexpr int64_t kColdSlot = 2100;
constexpr int64_t kCallValue = 9000;
constexpr int64_t kNewAccount = 25000;
// Added to the callee's gas when a call carries value, without being deducted from the caller's
// remaining gas. SSTORE also uses it as the floor it must exceed.
constexpr int64_t kCallStipend = 2300;

// A negative refund takes back credit given earlier. Clearing a slot earns 4800, and restoring its
// original value adds -2000, so the pair nets 2800.
struct StorageCost {
  int64_t gas;
  int64_t refund;
};
// Indexed by StorageStatus: warm access 100, set 20000, reset 2900, clear refund 4800.
constexpr StorageCost kStorageCost[] = {
    {100, 0},             // kAssigned
    {20000, 0},           // kAdded
    {2900, 4800},         // kDeleted
    {2900, 0},            // kModified
    {100, -4800},         // kDeletedAdded
    {100, 4800},          // kModifiedDeleted
    {100, -4800 + 2800},  // kDeletedRestored
    {100, 20000 - 100},   // kAddedDeleted
    {100, 2900 - 100},    // kModifiedRestored
};

// The per-instruction checks folded out of the traits table: the stack must hold between
// min_items and max_items before the instruction. An undefined opcode gets an empty range, so
// the hot loop tests one range and one gas figure; the rare failure then tells which rule
// broke, in the stated order.
struct Checks {
  // Copied from the traits at the same width. The item bounds need more than 8 bits because they
  // reach 2048.
  int16_t gas;
  int16_t min_items;
  int16_t max_items;
};
// The upper bound leaves room for growth: ADD accepts 2 to 1024 items, DUP1 accepts 1 to 1023. For
// an undefined opcode both bounds are 2048, a count the stack never reaches, so the range test
// fails whatever the depth.
constexpr std::array<Checks, 256> MakeChecks() {
  std::array<Checks, 256> out{};
  for (size_t op = 0; op < 256; ++op) {
    const InstructionTraits& t = kInstructionTraits[op];
    out[op] = t.defined
                  ? Checks{t.gas, t.stack_required,
                           static_cast<int16_t>(kStackLimit - std::max<int>(t.stack_change, 0))}
                  : Checks{0, 2 * kStackLimit, 2 * kStackLimit};
  }
  return out;
}
constexpr std::array<Checks, 256> kChecks = MakeChecks();

// Called only after the range test has failed, so a defined opcode that has enough items must have
// too many. The undefined check comes first because such an entry requires 0 items and would
// otherwise be reported as an overflow.
Status StackFailure(uint8_t op, ptrdiff_t items) {
  const InstructionTraits& t = kInstructionTraits[op];
  if (!t.defined) return Status::kUndefinedInstruction;
  return items < t.stack_required ? Status::kStackUnderflow : Status::kStackOverflow;
}

// Total price of a memory of this many words, not of an increment: 1 word costs 3, 32 words cost
// 96 + 2 = 98. Expand admits at most 2^28 words, so the square, 2^56, stays within 64 bits.
int64_t MemoryCost(uint64_t words) { return static_cast<int64_t>(3 * words + words * words / 512); }

// Rounds up: 0 bytes give 0 words, 32 give 1 and 33 give 2.
uint64_t Words(uint64_t bytes) { return (bytes + 31) / 32; }

// Grows memory to cover [offset, offset + size) and charges for it; false when out of gas.
// A zero size touches nothing, whatever the offset.
inline bool Expand(int64_t& gas, std::vector<uint8_t>& memory, const Uint256& offset,
                   const Uint256& size) {
  if (size.IsZero()) return true;
  // The limits are tested before the addition, so the sum below cannot wrap; it is at most 2^33.
  if (!offset.FitsUint64() || !size.FitsUint64() || offset.w[0] > kMaxMemory ||
      size.w[0] > kMaxMemory) {
    return false;
  }
  const uint64_t end = offset.w[0] + size.w[0];
  if (end > memory.size()) {
    const uint64_t words = Words(end);
    // Charges the difference between the new and old totals; growing from 1 word to 32 costs 98 -
    // 3 = 95. The current size is always a multiple of 32 because the resize below works in whole
    // words.
    gas -= MemoryCost(words) - MemoryCost(memory.size() / 32);
    // Gas is tested before the resize, so memory the frame cannot pay for is never allocated.
    if (gas < 0) return false;
    // Can move the buffer, so pointers into memory must be taken after the last Expand of an
    // instruction.
    memory.resize(words * 32, 0);
  }
  return true;
}

// Charges `per_word` for each 32-byte word of size (already bounded by Expand).
inline bool ChargeWords(int64_t& gas, const Uint256& size, int64_t per_word) {
  gas -= per_word * static_cast<int64_t>(Words(size.w[0]));
  return gas >= 0;
}

// Copies src[offset, offset + out.size()) into out, zero-filling past the end of src.
void CopyPadded(std::span<const uint8_t> src, const Uint256& offset, uint8_t* out, size_t n) {
  size_t copied = 0;
  if (offset.FitsUint64() && offset.w[0] < src.size()) {
    copied = std::min<size_t>(n, src.size() - offset.w[0]);
    std::memcpy(out, src.data() + offset.w[0], copied);
  }
  std::memset(out + copied, 0, n - copied);
}

// Uses memcpy because p may be unaligned; the byte swap assumes a little-endian host.
uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// The n-byte big-endian immediate at p, built in registers from whole 8-byte loads: bytes
// copied one by one into a buffer and read back as words stall on store forwarding. Reading
// up to 7 bytes past the immediate is safe: the code is padded with 33 zeros.
Uint256 LoadImmediate(const uint8_t* p, size_t n) {
  const size_t rest = n % 8;
  // The zero case is kept apart because a shift by the full 64 bits is undefined in C++.
  const uint64_t top = rest != 0 ? LoadBigEndian64(p) >> (8 * (8 - rest)) : 0;
  const uint8_t* q = p + rest;  // the whole limbs, most significant first
  switch (n / 8) {
    case 0: return Uint256(top, 0, 0, 0);
    case 1: return Uint256(LoadBigEndian64(q), top, 0, 0);
    case 2: return Uint256(LoadBigEndian64(q + 8), LoadBigEndian64(q), top, 0);
    case 3:
      return Uint256(LoadBigEndian64(q + 16), LoadBigEndian64(q + 8), LoadBigEndian64(q), top);
    default:
      return Uint256(LoadBigEndian64(q + 24), LoadBigEndian64(q + 16), LoadBigEndian64(q + 8),
                     LoadBigEndian64(q));
  }
}

// The common exit for a frame. Gas and output survive only success and revert, and the refund only
// success; other statuses leave those fields at their defaults, so the caller gets no gas back.
ExecutionResult Finish(Status status, int64_t gas, int64_t refund, Bytes output = {}) {
  ExecutionResult r;
  r.status = status;
  if (status == Status::kSuccess || status == Status::kRevert) {
    r.gas_left = gas;
    r.output = std::move(output);
  }
  if (status == Status::kSuccess) r.gas_refund = refund;
  return r;
}

}  // namespace

// An instruction that breaks out of the switch advances pc by one; jumps and PUSH1 to PUSH32 set
// pc themselves and continue. The loop ends only by returning through Finish. A null cancel means
// the run is not cancellable.
ExecutionResult Execute(Host& host, const Message& msg, const CodeAnalysis& analysis,
                        const std::atomic<bool>* cancel) noexcept {
  // Gas and the refund live in locals (registers) rather than a frame object: the hot loop
  // updates gas on every instruction.
  int64_t gas = msg.gas;
  // Signed, because this frame may undo a clearing credited in an earlier one and so end below
  // zero.
  int64_t refund = 0;
  // Holds exactly the permitted number of items. The range test at the top of the loop keeps sp
  // inside it, so a wrong figure in the traits table would turn into an access out of bounds here.
  const std::unique_ptr<Uint256[]> stack(new Uint256[kStackLimit]);
  std::vector<uint8_t> memory;
  // Output of the latest nested call, read by RETURNDATASIZE and RETURNDATACOPY until the next
  // call or create replaces it.
  Bytes return_data;
  // The zero padding means pc needs no bounds test. A PUSH32 in the last byte moves pc 33 places,
  // onto the last of the 33 padding bytes, which runs as STOP.
  const uint8_t* const code = analysis.padded.data();
  Uint256* const base = stack.get();
  Uint256* sp = base;  // one past the top item
  size_t pc = 0;

#define FAIL(s) return Finish(Status::s, gas, refund)
#define POP() (*--sp)
#define PUSH(v) (*sp++ = (v))
#define TOP() (sp[-1])
// A two-operand instruction computed straight from the stack slots into the second one.
#define BINARY(expr) (sp[-2] = (expr), --sp)

  for (;;) {
    const uint8_t op = code[pc];
    const Checks& c = kChecks[op];
    const ptrdiff_t items = sp - base;
    // One unsigned comparison covers both bounds. With 1 item, ADD computes 1 - 2 = -1, which
    // becomes a huge unsigned value and exceeds 1024 - 2; too many items exceed the width
    // directly.
    if (static_cast<uint64_t>(items - c.min_items) >
        static_cast<uint64_t>(c.max_items - c.min_items)) [[unlikely]] {
      return Finish(StackFailure(op, items), gas, refund);
    }
    if ((gas -= c.gas) < 0) [[unlikely]]
      FAIL(kOutOfGas);

    switch (op) {
      case OP_STOP: return Finish(Status::kSuccess, gas, refund);

      case OP_ADD: BINARY(sp[-1] + sp[-2]); break;
      case OP_MUL: BINARY(sp[-1] * sp[-2]); break;
      // The top item is the left operand: with 10 on top of 3 the result is 7.
      case OP_SUB: BINARY(sp[-1] - sp[-2]); break;
      case OP_DIV: {
        const Uint256 a = POP();
        TOP() = a / TOP();
        break;
      }
      case OP_SDIV: {
        const Uint256 a = POP();
        TOP() = SDiv(a, TOP());
        break;
      }
      case OP_MOD: {
        const Uint256 a = POP();
        TOP() = a % TOP();
        break;
      }
      case OP_SMOD: {
        const Uint256 a = POP();
        TOP() = SMod(a, TOP());
        break;
      }
      case OP_ADDMOD: {
        // Declarators are initialised from left to right, so a is the top item and b the next; the
        // modulus stays in place to receive the result.
        const Uint256 a = POP(), b = POP();
        TOP() = AddMod(a, b, TOP());
        break;
      }
      case OP_MULMOD: {
        const Uint256 a = POP(), b = POP();
        TOP() = MulMod(a, b, TOP());
        break;
      }
      case OP_EXP: {
        const Uint256 a = POP();
        // 50 gas for each significant byte of the exponent, on top of the static 10: an exponent
        // of 256 takes 2 bytes, making 110 in total.
        if ((gas -= 50 * static_cast<int64_t>(TOP().ByteLen())) < 0) FAIL(kOutOfGas);
        TOP() = Exp(a, TOP());
        break;
      }
      case OP_SIGNEXTEND: {
        const Uint256 b = POP();
        TOP() = SignExtend(b, TOP());
        break;
      }

      case OP_LT: BINARY(Uint256(sp[-1] < sp[-2])); break;
      case OP_GT: BINARY(Uint256(sp[-1] > sp[-2])); break;
      case OP_SLT: {
        const Uint256 a = POP();
        TOP() = Uint256(SignedLess(a, TOP()));
        break;
      }
      case OP_SGT: {
        const Uint256 a = POP();
        // Greater-than is the same test with the operands exchanged.
        TOP() = Uint256(SignedLess(TOP(), a));
        break;
      }
      case OP_EQ: BINARY(Uint256(sp[-1] == sp[-2])); break;
      case OP_ISZERO: TOP() = Uint256(TOP().IsZero()); break;
      case OP_AND: BINARY(sp[-1] & sp[-2]); break;
      case OP_OR: BINARY(sp[-1] | sp[-2]); break;
      case OP_XOR: BINARY(sp[-1] ^ sp[-2]); break;
      case OP_NOT: TOP() = ~TOP(); break;
      case OP_BYTE: {
        const Uint256 i = POP();
        TOP() = ByteAt(i, TOP());
        break;
      }
      case OP_SHL: {
        const Uint256 n = POP();
        // Only the low limb is handed to the shift, so an amount that needs more than 64 bits must
        // be caught first, or 2^64 would act as a shift by 0.
        TOP() = n.FitsUint64() ? TOP() << n.w[0] : Uint256();
        break;
      }
      case OP_SHR: {
        const Uint256 n = POP();
        TOP() = n.FitsUint64() ? TOP() >> n.w[0] : Uint256();
        break;
      }
      case OP_SAR: {
        const Uint256 n = POP();
        TOP() = Sar(TOP(), n);
        break;
      }

      case OP_KECCAK256: {
        const Uint256 offset = POP();
        const Uint256 size = TOP();
        // Expand must come first: it rejects huge sizes, which keeps the word charge from
        // overflowing. Hashing 33 bytes adds 6 * 2 = 12 to the static 30.
        if (!Expand(gas, memory, offset, size) || !ChargeWords(gas, size, 6)) FAIL(kOutOfGas);
        // With a zero size the offset was never checked and may be enormous, so no pointer is
        // formed from it.
        const std::span<const uint8_t> data =
            size.IsZero() ? std::span<const uint8_t>()
                          : std::span<const uint8_t>(memory.data() + offset.w[0], size.w[0]);
        TOP() = Uint256::FromBigEndian32(crypto::Keccak256Digest(data).data());
        break;
      }

      case OP_ADDRESS: PUSH(AddressToWord(msg.recipient)); break;
      case OP_BALANCE: {
        const Address a = WordToAddress(TOP());
        // The host reports whether the address is cold, and only then is the extra due, giving 100
        // + 2500 = 2600.
        if (host.AccessAccount(a) == Access::kCold && (gas -= kColdAccountExtra) < 0) {
          FAIL(kOutOfGas);
        }
        TOP() = host.GetBalance(a);
        break;
      }
      case OP_ORIGIN: PUSH(AddressToWord(host.GetTxContext().origin)); break;
      case OP_CALLER: PUSH(AddressToWord(msg.sender)); break;
      case OP_CALLVALUE: PUSH(msg.value); break;
      case OP_CALLDATALOAD: {
        uint8_t buf[32];
        CopyPadded(msg.input, TOP(), buf, 32);
        TOP() = Uint256::FromBigEndian32(buf);
        break;
      }
      case OP_CALLDATASIZE: PUSH(Uint256(msg.input.size())); break;
      case OP_CODESIZE: PUSH(Uint256(analysis.size)); break;
      case OP_RETURNDATASIZE: PUSH(Uint256(return_data.size())); break;
      case OP_CALLDATACOPY:
      case OP_CODECOPY:
      case OP_RETURNDATACOPY: {
        const Uint256 dst = POP(), src = POP(), size = POP();
        std::span<const uint8_t> from = op == OP_CALLDATACOPY ? msg.input
                                        : op == OP_CODECOPY   ? analysis.code()
                                                            : std::span<const uint8_t>(return_data);
        // Unlike call data and code, return data is not zero-filled past its end. The test applies
        // to empty copies too: with 32 bytes available, offset 32 and size 0 pass, while offset 33
        // and size 0 fail.
        if (op == OP_RETURNDATACOPY) {
          const Uint256 end = src + size;
          if (!src.FitsUint64() || !size.FitsUint64() || end < src ||
              end > Uint256(return_data.size())) {
            FAIL(kInvalidMemoryAccess);
          }
        }
        if (!Expand(gas, memory, dst, size) || !ChargeWords(gas, size, 3)) FAIL(kOutOfGas);
        if (!size.IsZero()) CopyPadded(from, src, memory.data() + dst.w[0], size.w[0]);
        break;
      }
      case OP_GASPRICE: PUSH(host.GetTxContext().gas_price); break;
      case OP_EXTCODESIZE: {
        const Address a = WordToAddress(TOP());
        if (host.AccessAccount(a) == Access::kCold && (gas -= kColdAccountExtra) < 0) {
          FAIL(kOutOfGas);
        }
        TOP() = Uint256(host.GetCodeSize(a));
        break;
      }
      case OP_EXTCODECOPY: {
        const Address a = WordToAddress(POP());
        const Uint256 dst = POP(), src = POP(), size = POP();
        if (!Expand(gas, memory, dst, size) || !ChargeWords(gas, size, 3)) FAIL(kOutOfGas);
        if (host.AccessAccount(a) == Access::kCold && (gas -= kColdAccountExtra) < 0) {
          FAIL(kOutOfGas);
        }
        if (!size.IsZero()) {
          uint8_t* out = memory.data() + dst.w[0];
          size_t copied = 0;
          // CopyCode's result is taken as the number of bytes written, and the rest of the range
          // is zeroed. An offset beyond 64 bits skips the host and yields all zeros.
          if (src.FitsUint64()) copied = host.CopyCode(a, src.w[0], {out, size.w[0]});
          std::memset(out + copied, 0, size.w[0] - copied);
        }
        break;
      }
      case OP_EXTCODEHASH: {
        const Address a = WordToAddress(TOP());
        if (host.AccessAccount(a) == Access::kCold && (gas -= kColdAccountExtra) < 0) {
          FAIL(kOutOfGas);
        }
        TOP() = HashToWord(host.GetCodeHash(a));
        break;
      }

      case OP_BLOCKHASH: {
        const uint64_t current = host.GetBlockContext().number;
        const Uint256 n = TOP();
        // Only the 256 blocks before the current one answer: at block 1000 that is 744 to 999.
        // Testing n < current first keeps the subtraction from wrapping.
        const bool in_range = n.FitsUint64() && n.w[0] < current && current - n.w[0] <= 256;
        TOP() = in_range ? HashToWord(host.GetBlockHash(n.w[0])) : Uint256();
        break;
      }
      case OP_COINBASE: PUSH(AddressToWord(host.GetBlockContext().coinbase)); break;
      case OP_TIMESTAMP: PUSH(Uint256(host.GetBlockContext().timestamp)); break;
      case OP_NUMBER: PUSH(Uint256(host.GetBlockContext().number)); break;
      case OP_PREVRANDAO: PUSH(HashToWord(host.GetBlockContext().prevrandao)); break;
      case OP_GASLIMIT: PUSH(Uint256(host.GetBlockContext().gas_limit)); break;
      case OP_CHAINID: PUSH(host.GetBlockContext().chain_id); break;
      case OP_SELFBALANCE: PUSH(host.GetBalance(msg.recipient)); break;
      case OP_BASEFEE: PUSH(host.GetBlockContext().base_fee); break;
      // Transactions here carry no blobs, so every index answers zero.
      case OP_BLOBHASH: TOP() = Uint256(); break;
      case OP_BLOBBASEFEE: PUSH(host.GetBlockContext().blob_base_fee); break;

      case OP_POP: --sp; break;
      case OP_MLOAD: {
        if (!Expand(gas, memory, TOP(), 32)) FAIL(kOutOfGas);
        // The size of 32 is never zero, so a successful Expand has also proved that the offset
        // fits its low limb.
        TOP() = Uint256::FromBigEndian32(memory.data() + TOP().w[0]);
        break;
      }
      case OP_MSTORE: {
        const Uint256 offset = POP(), value = POP();
        if (!Expand(gas, memory, offset, 32)) FAIL(kOutOfGas);
        value.ToBigEndian(memory.data() + offset.w[0]);
        break;
      }
      case OP_MSTORE8: {
        const Uint256 offset = POP(), value = POP();
        if (!Expand(gas, memory, offset, 1)) FAIL(kOutOfGas);
        memory[offset.w[0]] = static_cast<uint8_t>(value.w[0]);
        break;
      }
      case OP_SLOAD: {
        if (host.AccessStorage(msg.recipient, TOP()) == Access::kCold &&
            (gas -= kColdSloadExtra) < 0) {
          FAIL(kOutOfGas);
        }
        TOP() = host.GetStorage(msg.recipient, TOP());
        break;
      }
      case OP_SSTORE: {
        if (msg.is_static) FAIL(kStaticModeViolation);
        // A call's 2300-gas stipend must never be enough to write storage.
        if (gas <= kCallStipend) FAIL(kOutOfGas);
        const Uint256 key = POP(), value = POP();
        // Kept aside rather than charged at once, so that it is paid together with the write cost:
        // a cold slot that is newly set costs 2100 + 20000 = 22100.
        int64_t cost = host.AccessStorage(msg.recipient, key) == Access::kCold ? kColdSlot : 0;
        // The status that selects the cost comes from performing the write, so the charge can only
        // follow it. The table order must match the StorageStatus values.
        const StorageCost& c =
            kStorageCost[static_cast<int>(host.SetStorage(msg.recipient, key, value))];
        if ((gas -= cost + c.gas) < 0) FAIL(kOutOfGas);
        refund += c.refund;
        break;
      }
      case OP_JUMP:
      case OP_JUMPI: {
        // Read in place: the operands are not copied off the stack.
        const Uint256& dest = sp[-1];
        const bool taken = op == OP_JUMP || !sp[-2].IsZero();
        // dest still refers to its old slot after sp moves. Nothing is pushed before it is read
        // for the last time below, so the value is intact.
        sp -= op == OP_JUMP ? 1 : 2;
        if (!taken) break;
        if (!dest.FitsUint64() || !analysis.IsJumpdest(dest.w[0])) FAIL(kBadJumpDestination);
        // Polled on taken jumps only. Code without one runs forward to an end, so every loop
        // passes here, and straight-line instructions pay nothing for it.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) FAIL(kCancelled);
        // Lands on the JUMPDEST itself, which then runs and is charged its 1 gas.
        pc = dest.w[0];
        continue;
      }
      case OP_PC: PUSH(Uint256(pc)); break;
      case OP_MSIZE: PUSH(Uint256(memory.size())); break;
      // Reports what remains after this instruction's own charge: starting from 100 it pushes 98.
      case OP_GAS: PUSH(Uint256(static_cast<uint64_t>(gas))); break;
      case OP_JUMPDEST: break;
      case OP_TLOAD: TOP() = host.GetTransientStorage(msg.recipient, TOP()); break;
      case OP_TSTORE: {
        if (msg.is_static) FAIL(kStaticModeViolation);
        const Uint256 key = POP(), value = POP();
        host.SetTransientStorage(msg.recipient, key, value);
        break;
      }
      case OP_MCOPY: {
        const Uint256 dst = POP(), src = POP(), size = POP();
        // Memory must cover both ranges before either pointer is taken. The second call charges
        // only for growth beyond the first.
        if (!Expand(gas, memory, dst, size) || !Expand(gas, memory, src, size) ||
            !ChargeWords(gas, size, 3)) {
          FAIL(kOutOfGas);
        }
        if (!size.IsZero()) {
          // The ranges may overlap, which memcpy does not allow.
          std::memmove(memory.data() + dst.w[0], memory.data() + src.w[0], size.w[0]);
        }
        break;
      }
      case OP_PUSH0: PUSH(Uint256()); break;
      // Handled apart from the longer pushes, which go through LoadImmediate in the default
      // branch.
      case OP_PUSH1: {
        PUSH(Uint256(code[pc + 1]));
        pc += 2;
        continue;
      }

      case OP_LOG0:
      case OP_LOG0 + 1:
      case OP_LOG0 + 2:
      case OP_LOG0 + 3:
      case OP_LOG4: {
        if (msg.is_static) FAIL(kStaticModeViolation);
        const Uint256 offset = POP(), size = POP();
        Hash topics[4];
        const int n = op - OP_LOG0;
        // Topics lie below offset and size on the stack and are popped in order, so topics[0] is
        // the uppermost of them.
        for (int i = 0; i < n; ++i) topics[i] = WordToHash(POP());
        if (!Expand(gas, memory, offset, size)) FAIL(kOutOfGas);
        // Data costs 8 per byte, not per word: LOG2 with 10 bytes costs 1125 + 80 = 1205.
        if ((gas -= 8 * static_cast<int64_t>(size.w[0])) < 0) FAIL(kOutOfGas);
        const std::span<const uint8_t> data =
            size.IsZero() ? std::span<const uint8_t>()
                          : std::span<const uint8_t>(memory.data() + offset.w[0], size.w[0]);
        host.EmitLog(msg.recipient, {topics, static_cast<size_t>(n)}, data);
        break;
      }

      case OP_CREATE:
      case OP_CREATE2: {
        if (msg.is_static) FAIL(kStaticModeViolation);
        const Uint256 value = POP(), offset = POP(), size = POP();
        const Uint256 salt = op == OP_CREATE2 ? POP() : Uint256();
        if (!Expand(gas, memory, offset, size)) FAIL(kOutOfGas);
        if (size.w[0] > kMaxInitcodeSize) FAIL(kOutOfGas);
        // 2 per initcode word, and CREATE2 hashes the initcode as well.
        if (!ChargeWords(gas, size, op == OP_CREATE2 ? 2 + 6 : 2)) FAIL(kOutOfGas);
        // Cleared before the call, so a successful create leaves no return data; only a revert
        // fills it again.
        return_data.clear();
        Message child;
        child.kind = op == OP_CREATE ? CallKind::kCreate : CallKind::kCreate2;
        child.depth = msg.depth + 1;
        // One 64th, rounded down, stays with this frame: 6400 gas sends 6300 and keeps 100, while
        // 63 gas sends all 63.
        child.gas = gas - gas / 64;
        child.sender = msg.recipient;
        child.value = value;
        child.salt = salt;
        // A view into this frame's memory, not a copy. It stays valid because nothing here resizes
        // the memory until the host call returns.
        if (!size.IsZero()) child.input = {memory.data() + offset.w[0], size.w[0]};
        gas -= child.gas;
        ExecutionResult r = host.Call(child);
        // Gives back what the child did not use; after a failure other than revert, a frame ended
        // by Finish contributes nothing.
        gas += r.gas_left;
        if (r.status == Status::kSuccess) {
          refund += r.gas_refund;
          PUSH(AddressToWord(r.create_address));
        } else {
          if (r.status == Status::kRevert) return_data = std::move(r.output);
          PUSH(Uint256());
        }
        break;
      }

      case OP_CALL:
      case OP_CALLCODE:
      case OP_DELEGATECALL:
      case OP_STATICCALL: {
        const Uint256 gas_arg = POP();
        const Address dst = WordToAddress(POP());
        // DELEGATECALL and STATICCALL have no value operand, hence their 6 required items against
        // 7. Popping one for them would shift the four memory operands that follow.
        const Uint256 value = (op == OP_CALL || op == OP_CALLCODE) ? POP() : Uint256();
        const Uint256 in_offset = POP(), in_size = POP(), out_offset = POP(), out_size = POP();
        const bool has_value = !value.IsZero();
        // CALLCODE is not refused, since its recipient is this same contract and the value does
        // not leave it.
        if (op == OP_CALL && has_value && msg.is_static) FAIL(kStaticModeViolation);
        // Both ranges are grown before the call, so the output can be copied back afterwards
        // without another charge or a moved buffer.
        if (!Expand(gas, memory, in_offset, in_size) || !Expand(gas, memory, out_offset, out_size))
          FAIL(kOutOfGas);
        int64_t cost = host.AccessAccount(dst) == Access::kCold ? kColdAccountExtra : 0;
        if (has_value) {
          cost += kCallValue;
          // Applies only when CALL sends value to an account the host does not consider live; a
          // cold one then costs 100 + 2500 + 9000 + 25000 = 36600 before the gas passed on.
          if (op == OP_CALL && !host.IsLive(dst)) cost += kNewAccount;
        }
        if ((gas -= cost) < 0) FAIL(kOutOfGas);
        // All but one 64th of what is left, at most what was asked for.
        const int64_t limit = gas - gas / 64;
        // Asking for more than the limit is not an error, the request is just capped. With 6400
        // left the limit is 6300: a request for 1000 gets 1000, one for 10000 gets 6300.
        const int64_t call_gas = gas_arg.FitsUint64() && gas_arg.w[0] < static_cast<uint64_t>(limit)
                                     ? static_cast<int64_t>(gas_arg.w[0])
                                     : limit;
        gas -= call_gas;

        Message child;
        child.depth = msg.depth + 1;
        child.gas = call_gas + (has_value ? kCallStipend : 0);
        child.code_address = dst;
        // Inherited, so a frame called from a static one stays static whichever call opcode was
        // used.
        child.is_static = msg.is_static;
        switch (op) {
          case OP_CALL:
            child.kind = CallKind::kCall;
            child.recipient = dst;
            child.sender = msg.recipient;
            child.value = value;
            break;
          // Runs the code of dst with this contract as recipient, so storage reads and writes land
          // on this contract's slots.
          case OP_CALLCODE:
            child.kind = CallKind::kCallCode;
            child.recipient = msg.recipient;
            child.sender = msg.recipient;
            child.value = value;
            break;
          // Keeps the sender and value of the current message as well, so the borrowed code sees
          // the same CALLER and CALLVALUE as this frame.
          case OP_DELEGATECALL:
            child.kind = CallKind::kDelegateCall;
            child.recipient = msg.recipient;
            child.sender = msg.sender;
            child.value = msg.value;
            break;
          default:
            child.kind = CallKind::kStaticCall;
            child.recipient = dst;
            child.sender = msg.recipient;
            child.is_static = true;
            break;
        }
        if (!in_size.IsZero()) child.input = {memory.data() + in_offset.w[0], in_size.w[0]};
        ExecutionResult r = host.Call(child);
        return_data = std::move(r.output);
        gas += r.gas_left;
        if (r.status == Status::kSuccess) refund += r.gas_refund;
        if (!out_size.IsZero()) {
          // Copies the shorter of the requested and returned lengths. With 64 bytes asked for and
          // 32 returned, the last 32 bytes of the range keep their old contents, and
          // RETURNDATASIZE tells 32.
          const size_t n = std::min<size_t>(out_size.w[0], return_data.size());
          if (n != 0) std::memcpy(memory.data() + out_offset.w[0], return_data.data(), n);
        }
        // A revert and a hard failure both push 0; the calling code goes on running either way.
        PUSH(Uint256(r.status == Status::kSuccess));
        break;
      }

      case OP_RETURN:
      case OP_REVERT: {
        const Uint256 offset = POP(), size = POP();
        if (!Expand(gas, memory, offset, size)) FAIL(kOutOfGas);
        Bytes out;
        if (!size.IsZero()) {
          // The output is copied out because memory is destroyed when this frame returns.
          out.assign(memory.begin() + static_cast<ptrdiff_t>(offset.w[0]),
                     memory.begin() + static_cast<ptrdiff_t>(offset.w[0] + size.w[0]));
        }
        return Finish(op == OP_RETURN ? Status::kSuccess : Status::kRevert, gas, refund,
                      std::move(out));
      }
      case OP_INVALID: FAIL(kInvalidInstruction);
      case OP_SELFDESTRUCT: {
        if (msg.is_static) FAIL(kStaticModeViolation);
        const Address beneficiary = WordToAddress(POP());
        // Charges the whole cold price, since the static 5000 includes no warm access; a warm
        // beneficiary adds nothing here.
        if (host.AccessAccount(beneficiary) == Access::kCold && (gas -= 2600) < 0) {
          FAIL(kOutOfGas);
        }
        // The new-account charge is due only if there is a balance to move to a beneficiary that
        // is not live. With a cold one the total is 5000 + 2600 + 25000 = 32600.
        if (!host.IsLive(beneficiary) && !host.GetBalance(msg.recipient).IsZero() &&
            (gas -= kNewAccount) < 0) {
          FAIL(kOutOfGas);
        }
        host.SelfDestruct(msg.recipient, beneficiary);
        return Finish(Status::kSuccess, gas, refund);
      }

      default:
        // Covers PUSH2 to PUSH32. The length comes from the opcode, not from the traits table, so
        // the two must agree.
        if (op >= OP_PUSH1 + 1 && op <= OP_PUSH32) {
          const size_t n = op - OP_PUSH1 + 1;
          PUSH(LoadImmediate(code + pc + 1, n));
          pc += n + 1;
          continue;
        }
        if (op >= OP_DUP1 && op <= OP_DUP16) {
          // Counts from 1 at the top: DUP3 copies sp[-3]. The range test has already ensured a
          // free slot for the copy.
          const int n = op - OP_DUP1 + 1;
          *sp = sp[-n];
          ++sp;
          break;
        }
        if (op >= OP_SWAP1 && op <= OP_SWAP16) {
          const int n = op - OP_SWAP1 + 1;
          // The partner is n items below the top, so SWAP1 exchanges the two uppermost items.
          std::swap(sp[-1], sp[-1 - n]);
          break;
        }
        FAIL(kUndefinedInstruction);  // unreachable: the traits table lists every opcode
    }
    ++pc;
  }
#undef FAIL
#undef POP
#undef PUSH
#undef TOP
#undef BINARY
}

// Returns string literals, so the caller has nothing to free. The switch has no default, which
// lets a compiler warn about an enumerator left out; a value outside the enum falls through to the
// last return.
const char* StatusText(Status status) {
  switch (status) {
    case Status::kSuccess: return "success";
    case Status::kRevert: return "reverted";
    case Status::kOutOfGas: return "out of gas";
    case Status::kInvalidInstruction: return "invalid instruction";
    case Status::kUndefinedInstruction: return "undefined instruction";
    case Status::kStackOverflow: return "stack overflow";
    case Status::kStackUnderflow: return "stack underflow";
    case Status::kBadJumpDestination: return "bad jump destination";
    case Status::kInvalidMemoryAccess: return "return data out of bounds";
    case Status::kStaticModeViolation: return "write in a static call";
    case Status::kCallDepthExceeded: return "call depth exceeded";
    case Status::kInsufficientBalance: return "insufficient balance";
    case Status::kAddressCollision: return "contract address collision";
    case Status::kInitcodeSizeExceeded: return "initcode size exceeded";
    case Status::kCodeSizeExceeded: return "code size exceeded";
    case Status::kInvalidCodePrefix: return "code starts with 0xef";
    case Status::kNonceOverflow: return "nonce overflow";
    case Status::kPrecompileFailure: return "precompile failed";
    case Status::kAbsentPrecompile: return "precompile absent";
    case Status::kCancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace orvane::evm
