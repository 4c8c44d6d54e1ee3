/*
 * Runs one contract frame's byte code on a word stack and a byte memory and turns every way of
 * ending into an ExecutionResult. Each round of the loop reads the opcode at pc, charges its
 * static price from kOpTable, then checks operands and does the work in one switch. Balances are
 * read through StateAccess and slots through the frame's ContractStorage. Failures end at the fail
 * label, while STOP, RETURN and REVERT end at done. Both exits settle the frame's meter once, so
 * it is out of date while the loop runs.
 */
#include "core/vm/interpreter.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/vm/memory.hpp"
#include "core/vm/stack.hpp"
#include "core/vm/word.hpp"

namespace orvane::vm {

namespace {

// Zero bytes after the code: they read as STOP and as the missing immediate bytes of a PUSH
// at the end, so the loop never checks pc against the code length. A PUSH32 on the last code
// byte leaves pc at length + 32, still inside the padding.
constexpr size_t kCodePadding = 33;

constexpr uint8_t kJumpDest = static_cast<uint8_t>(OpCode::JUMPDEST);

}  // namespace

VM NewVM(const BlockContext& ctx, StateAccess& state) { return VM(ctx, state); }

ExecutionResult VM::Execute(Contract& contract) const {
  const uint64_t code_size = contract.Code.size();
  std::vector<uint8_t> padded(code_size + kCodePadding, 0);
  std::copy(contract.Code.begin(), contract.Code.end(), padded.begin());
  // Stays valid for the whole run because padded is never resized.
  const uint8_t* const code = padded.data();

  Stack stack;
  Memory memory;
  std::vector<types::Log> logs;
  types::Bytes ret;
  Error err;
  bool reverted = false;

  // Gas is counted in a local and written back to the meter on the way out, so the hot loop
  // never goes through the meter.
  const uint64_t start_left = contract.Gas.Remaining();
  // Only ORVANE_CHARGE lowers this, and only after checking the amount fits, so it never wraps.
  // Code in the loop must read gas from here, not from contract.Gas.
  uint64_t left = start_left;
  uint64_t pc = 0;
  uint64_t charge = 0;  // the charge that failed, for the out-of-gas error
  uint64_t jump_target = 0;
  // Neither total ever passes its limit, which keeps the subtractions from kMaxHashedBytes and
  // kMaxLogBytes from wrapping.
  uint64_t hashed = 0;  // bytes hashed so far
  uint64_t logged = 0;  // bytes of log data so far
  OpCode op = OpCode::STOP;

// Charges amount or leaves the loop out of gas.
#define ORVANE_CHARGE(amount)           \
  do {                                  \
    charge = (amount);                  \
    if (charge > left) goto out_of_gas; \
    left -= charge;                     \
  } while (0)
// Must come before the first Top or Drop of a case, as must ORVANE_ROOM before PushUnchecked; the
// cases rely on these checks for the stack's bounds.
#define ORVANE_NEED(n)                     \
  do {                                     \
    if (stack.Len() < (n)) goto underflow; \
  } while (0)
#define ORVANE_ROOM()                                 \
  do {                                                \
    if (stack.Len() >= kMaxStackDepth) goto overflow; \
  } while (0)

  // The loop ends for any code: the only opcodes priced at 0 are STOP, RETURN and REVERT, which
  // leave it, so each further round uses up at least 1 gas.
  for (;;) {
    op = static_cast<OpCode>(code[pc]);
    // Charged before the operands are looked at, so an instruction that is both unaffordable and
    // short of operands ends out of gas, not with an underflow.
    ORVANE_CHARGE(kOpTable[code[pc]].gas);

    switch (op) {
      case OpCode::STOP:
        goto done;

      case OpCode::ADD:
        ORVANE_NEED(2);
        // The result overwrites the second operand, so dropping the first leaves it on top. The
        // output is therefore also an input of the call, here and in the other two-operand cases.
        if (!Add(stack.Top(0), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;
      case OpCode::MUL:
        ORVANE_NEED(2);
        if (!Mul(stack.Top(0), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;
      case OpCode::SUB:
        ORVANE_NEED(2);
        if (!Sub(stack.Top(0), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;
      case OpCode::DIV:
        ORVANE_NEED(2);
        Div(stack.Top(0), stack.Top(1), stack.Top(1));
        stack.Drop();
        break;
      case OpCode::MOD:
        ORVANE_NEED(2);
        Mod(stack.Top(0), stack.Top(1), stack.Top(1));
        stack.Drop();
        break;
      case OpCode::EXP:
        ORVANE_NEED(2);
        if (!Exp(stack.Top(0), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;

      case OpCode::LT:
        ORVANE_NEED(2);
        // The top is the left side: with 2 on top of 5, LT leaves 1 and GT leaves 0.
        stack.Top(1).SetSmall(stack.Top(0) < stack.Top(1) ? 1 : 0);
        stack.Drop();
        break;
      case OpCode::GT:
        ORVANE_NEED(2);
        stack.Top(1).SetSmall(stack.Top(0) > stack.Top(1) ? 1 : 0);
        stack.Drop();
        break;
      case OpCode::EQ:
        ORVANE_NEED(2);
        stack.Top(1).SetSmall(stack.Top(0) == stack.Top(1) ? 1 : 0);
        stack.Drop();
        break;
      case OpCode::ISZERO:
        ORVANE_NEED(1);
        stack.Top(0).SetSmall(stack.Top(0).IsZero() ? 1 : 0);
        break;

      case OpCode::AND:
        ORVANE_NEED(2);
        if (!And(stack.Top(0), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;
      case OpCode::OR:
        ORVANE_NEED(2);
        if (!Or(stack.Top(0), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;
      case OpCode::XOR:
        ORVANE_NEED(2);
        if (!Xor(stack.Top(0), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;
      case OpCode::NOT:
        ORVANE_NEED(1);
        if (!Not(stack.Top(0), stack.Top(0))) goto too_wide;
        break;
      case OpCode::SHL:
        ORVANE_NEED(2);
        if (!Shl(stack.Top(0).Low64(), stack.Top(1), stack.Top(1))) goto too_wide;
        stack.Drop();
        break;
      case OpCode::SHR:
        ORVANE_NEED(2);
        Shr(stack.Top(0).Low64(), stack.Top(1), stack.Top(1));
        stack.Drop();
        break;

      case OpCode::SHA256:
      case OpCode::KECCAK256: {
        ORVANE_NEED(2);
        const uint64_t offset = stack.Top(0).Low64(), size = stack.Top(1).Low64();
        // Only the offset goes; the slot that held the size later receives the digest.
        stack.Drop();
        // Growth is paid for before GetRange allocates it. On empty memory, offset 0 and size 33
        // need two words, so 6 gas.
        ORVANE_CHARGE(memory.ExpansionCost(offset, size));
        // Compared with what is left of the limit, so a huge size cannot wrap the sum. The limit
        // covers both hash opcodes together over the run.
        if (size > kMaxHashedBytes - hashed) goto hash_limit;
        hashed += size;
        auto data = memory.GetRange(offset, size);
        if (!data) goto memory_limit;
        const crypto::Digest d =
            op == OpCode::SHA256 ? crypto::Sha256(*data) : crypto::Keccak256Digest(*data);
        stack.Top(0) = Word::FromBytes(d);
        break;
      }

      case OpCode::BALANCE: {
        ORVANE_NEED(1);
        BigInt balance = stateAccess_.GetBalance(stack.Top(0).ToAddress());
        // Checked before a Word is built, so a balance wider than a word ends the run with an
        // error.
        if (balance.BitLen() > kMaxWordBits) goto too_wide;
        stack.Top(0) = Word(std::move(balance));
        break;
      }
      case OpCode::CALLER:
        ORVANE_ROOM();
        stack.PushUnchecked(Word::FromBytes(contract.Caller.bytes));
        break;
      case OpCode::CALLVALUE:
        ORVANE_ROOM();
        // The width matters only to code that reads the value; a run without CALLVALUE never fails
        // on it.
        if (contract.Value.BitLen() > kMaxWordBits) goto too_wide;
        stack.PushUnchecked(Word(contract.Value));
        break;
      case OpCode::TIMESTAMP:
        ORVANE_ROOM();
        stack.PushUnchecked(Word::FromUint64(blockCtx_.Timestamp));
        break;
      case OpCode::NUMBER:
        ORVANE_ROOM();
        stack.PushUnchecked(Word::FromUint64(blockCtx_.Number));
        break;
      case OpCode::GASLIMIT:
        ORVANE_ROOM();
        stack.PushUnchecked(Word::FromUint64(blockCtx_.GasLimit));
        break;

      case OpCode::POP:
        ORVANE_NEED(1);
        stack.Drop();
        break;
      case OpCode::MLOAD: {
        ORVANE_NEED(1);
        const uint64_t offset = stack.Top(0).Low64();
        ORVANE_CHARGE(memory.ExpansionCost(offset, 32));
        auto w = memory.MLoad(offset);
        if (!w) goto memory_limit;
        stack.Top(0) = std::move(*w);
        break;
      }
      case OpCode::MSTORE: {
        ORVANE_NEED(2);
        const uint64_t offset = stack.Top(0).Low64();
        ORVANE_CHARGE(memory.ExpansionCost(offset, 32));
        if (!memory.MStore(offset, stack.Top(1))) goto memory_limit;
        stack.Drop();
        stack.Drop();
        break;
      }
      case OpCode::MSTORE8: {
        ORVANE_NEED(2);
        const uint64_t offset = stack.Top(0).Low64();
        ORVANE_CHARGE(memory.ExpansionCost(offset, 1));
        // The cast keeps the lowest byte: a value of 0x1234 stores 0x34.
        if (!memory.MStore8(offset, static_cast<uint8_t>(stack.Top(1).Low64()))) goto memory_limit;
        stack.Drop();
        stack.Drop();
        break;
      }
      case OpCode::SLOAD: {
        ORVANE_NEED(1);
        const types::Hash value = contract.Storage.Get(stack.Top(0).ToHash());
        stack.Top(0) = Word::FromBytes(value.bytes);
        break;
      }
      case OpCode::SSTORE:
        ORVANE_NEED(2);
        // The key is on top with the value below it. The static price is the whole charge,
        // whatever the slot held before.
        contract.Storage.Set(stack.Top(0).ToHash(), stack.Top(1).ToHash());
        stack.Drop();
        stack.Drop();
        break;

      case OpCode::JUMP:
        ORVANE_NEED(1);
        jump_target = stack.Top(0).Low64();
        stack.Drop();
        // The bounds test must come first: the target can be far outside the buffer, and the
        // padding is not a place to jump to.
        if (jump_target >= code_size || code[jump_target] != kJumpDest) goto bad_jump;
        // Skips the increment at the loop's end, so the JUMPDEST itself runs next and pays its own
        // 1 gas.
        pc = jump_target;
        continue;
      case OpCode::JUMPI: {
        ORVANE_NEED(2);
        jump_target = stack.Top(0).Low64();
        const bool taken = !stack.Top(1).IsZero();
        stack.Drop();
        stack.Drop();
        // The target is not checked when the jump is not taken, so a bad one does no harm then.
        if (!taken) break;
        if (jump_target >= code_size || code[jump_target] != kJumpDest) goto bad_jump;
        pc = jump_target;
        continue;
      }
      case OpCode::PC:
        ORVANE_ROOM();
        stack.PushUnchecked(Word::FromUint64(pc));
        break;
      case OpCode::MSIZE:
        ORVANE_ROOM();
        stack.PushUnchecked(Word::FromUint64(memory.MSize()));
        break;
      case OpCode::GAS:
        ORVANE_ROOM();
        // Already less the price of GAS itself: with 100 left before it, 98 is pushed.
        stack.PushUnchecked(Word::FromUint64(left));
        break;
      case OpCode::JUMPDEST:
        break;

      case OpCode::PUSH1:
        ORVANE_ROOM();
        // As the last code byte, PUSH1 reads its immediate from the padding and pushes 0.
        stack.PushUnchecked(Word(int64_t{code[pc + 1]}));
        pc += 2;
        continue;
      case OpCode::PUSH2:
      case OpCode::PUSH4:
      case OpCode::PUSH8: {
        ORVANE_ROOM();
        const uint8_t n = kOpTable[code[pc]].immediate;
        uint64_t v = 0;
        // Most significant byte first: PUSH2 with bytes 0x12 0x34 gives 0x12, then 0x1234.
        for (uint8_t i = 1; i <= n; ++i) v = (v << 8) | code[pc + i];
        stack.PushUnchecked(Word::FromUint64(v));
        pc += 1 + n;
        continue;
      }
      case OpCode::PUSH16:
      case OpCode::PUSH32: {
        ORVANE_ROOM();
        const uint8_t n = kOpTable[code[pc]].immediate;
        stack.PushUnchecked(Word::FromBytes(std::span<const uint8_t>(code + pc + 1, n)));
        // Steps over the opcode and its data, 33 bytes for PUSH32, so the data is not run as
        // instructions.
        pc += 1 + n;
        continue;
      }

      case OpCode::DUP1:
      case OpCode::DUP2: {
        // Relies on consecutive opcode values: DUP2 is 0x81 - 0x80 + 1 = 2, which copies Top(1).
        const size_t n = static_cast<size_t>(op) - static_cast<size_t>(OpCode::DUP1) + 1;
        if (stack.Len() < n || stack.Len() >= kMaxStackDepth) {
          err = stack.Dup(n);  // gives the exact error
          goto fail;
        }
        stack.PushUnchecked(stack.Top(n - 1));
        break;
      }
      case OpCode::SWAP1:
      case OpCode::SWAP2: {
        const size_t n = static_cast<size_t>(op) - static_cast<size_t>(OpCode::SWAP1) + 1;
        // A swap needs n + 1 entries: SWAP2 exchanges the first and third, so two entries are too
        // few.
        if (stack.Len() <= n) {
          err = stack.Swap(n);
          goto fail;
        }
        std::swap(stack.Top(0), stack.Top(n));
        break;
      }

      case OpCode::LOG0:
      case OpCode::LOG1:
      case OpCode::LOG2:
      case OpCode::LOG3: {
        ORVANE_NEED(2);
        const uint64_t offset = stack.Top(0).Low64(), size = stack.Top(1).Low64();
        stack.Drop();
        stack.Drop();
        ORVANE_CHARGE(memory.ExpansionCost(offset, size));
        // One limit for all logs of the run; topics do not count towards it.
        if (size > kMaxLogBytes - logged) goto log_limit;
        logged += size;
        auto data = memory.GetRange(offset, size);
        if (!data) goto memory_limit;
        // Topics are popped only after the data was read.
        const size_t topics = static_cast<size_t>(op) - static_cast<size_t>(OpCode::LOG0);
        // Offset and size are already gone, so LOG3 needs five entries in all.
        ORVANE_NEED(topics);
        types::Log log{contract.Address, {}, std::move(*data)};
        // The topmost entry becomes the first topic.
        for (size_t i = 0; i < topics; ++i) {
          log.Topics.push_back(stack.Top(0).ToHash());
          stack.Drop();
        }
        logs.push_back(std::move(log));
        break;
      }

      case OpCode::RETURN:
      case OpCode::REVERT: {
        ORVANE_NEED(2);
        const uint64_t offset = stack.Top(0).Low64(), size = stack.Top(1).Low64();
        stack.Drop();
        stack.Drop();
        ORVANE_CHARGE(memory.ExpansionCost(offset, size));
        // With size 0 this gives empty data, whatever the offset.
        auto data = memory.GetRange(offset, size);
        if (!data) goto memory_limit;
        ret = std::move(*data);
        reverted = op == OpCode::REVERT;
        goto done;
      }

      // CREATE, CALL and SELFDESTRUCT have paid their static price by now; with less gas than that
      // they end out of gas instead.
      default:  // no such instruction, or one this interpreter does not run (CREATE, CALL, ...)
        err = Errorf("unknown opcode: 0x{:02x} at pc={}", static_cast<uint8_t>(op), pc);
        goto fail;
    }
    // Reached only through break; jumps and pushes set pc themselves and continue.
    ++pc;
  }

#undef ORVANE_CHARGE
#undef ORVANE_NEED
#undef ORVANE_ROOM

// The failed charge is not taken: with 2 left and 3 needed, the 2 remain unused in GasUsed.
out_of_gas:
  // A meter holding what is left words the failed charge exactly as the frame's would.
  err = Wrapf(Gas(left).Use(charge), "out of gas at pc={} op={}", pc, String(op));
  goto fail;
underflow:
  err = ErrStackUnderflow;
  goto fail;
overflow:
  err = ErrStackOverflow;
  goto fail;
too_wide:
  err = Wrapf(ErrWordTooLarge, "word overflow at pc={} op={}", pc, String(op));
  goto fail;
memory_limit:
  err = Wrapf(ErrMemoryLimit, "memory overflow at pc={} op={}", pc, String(op));
  goto fail;
hash_limit:
  err = Wrapf(ErrHashLimit, "hash overflow at pc={} op={}", pc, String(op));
  goto fail;
log_limit:
  err = Wrapf(ErrLogLimit, "log overflow at pc={} op={}", pc, String(op));
  goto fail;
bad_jump:
  err = Errorf("invalid jump destination: {}", jump_target);
  goto fail;

// Return data and logs gathered so far are dropped, and no refund is applied.
fail:
  (void)contract.Gas.Use(start_left - left);  // cannot fail: left never exceeds start_left
  {
    // The inner block keeps the gotos to done from crossing this initialization, which C++
    // forbids.
    ExecutionResult result;
    result.GasUsed = contract.Gas.Used();
    result.Err = std::move(err);
    return result;
  }

done:
  (void)contract.Gas.Use(start_left - left);
  {
    ExecutionResult result;
    result.ReturnData = std::move(ret);
    result.Logs = std::move(logs);
    // A revert is billed in full. A normal end takes off the meter's refund, up to half: 100 used
    // with 70 refunded bills 50.
    if (reverted) {
      result.Reverted = true;
      result.Err = ErrExecutionReverted;
      result.GasUsed = contract.Gas.Used();
    } else {
      result.GasUsed = contract.Gas.EffectiveUsed();
    }
    return result;
  }
}

}  // namespace orvane::vm
