/*
 * Runs short byte-code programs as single call frames and checks the returned word, the status or
 * the gas used. The larger tests are tables whose loop hands each program to RunFrame, which
 * installs it at kContract and runs it on a fresh overlay that is then dropped. One case therefore
 * sees no storage, warm addresses or balances left by another, while changes a test makes to
 * `world` or `block` itself do reach its later frames. The last test builds its own executor,
 * because it needs an address warmed beforehand.
 */
#include "core/evm/interpreter.hpp"

#include <gtest/gtest.h>

#include "evm_fixture.hpp"

namespace orvane::evm {
namespace {

using testing::Code;
using testing::Mstore;
using testing::Push;
using testing::Return;

class InterpreterTest : public testing::EvmTest {};

// Code that leaves one word on the stack and returns it.
Code Returning(const Code& body) { return body + Push(0) + OP_MSTORE + Return(0, 32); }

struct WordCase {
  const char* name;
  Code code;
  Uint256 want;
};

// Operands are pushed in reverse, since the last push becomes the first operand: Push(3) +
// Push(10) + OP_SUB computes 10 - 3 = 7.
TEST_F(InterpreterTest, InstructionResults) {
  // All ones is -1 in two's complement, so neg1 - 9 is -10 and the sdiv case is -10 / 2 = -5,
  // written neg1 - 4. In the same way smod gives -8 mod 3 = -2, and sar shifts -16 right by 4 to
  // -1.
  const Uint256 neg1 = ~Uint256();
  // Codesize is 7 because Returning adds six bytes to the one under test. The block number comes
  // from the fixture and the gas price 7 from RunFrame. MSTORE8 at offset 33 touches the second
  // word, hence an MSIZE of 64.
  const WordCase cases[] = {
      {"add wraps", Push(1) + Push(neg1) + OP_ADD, 0},
      {"sub operand order", Push(3) + Push(10) + OP_SUB, 7},
      {"div by zero", Push(0) + Push(10) + OP_DIV, 0},
      {"sdiv negative", Push(2) + Push(neg1 - 9) + OP_SDIV, neg1 - 4},
      {"smod sign of dividend", Push(3) + Push(neg1 - 7) + OP_SMOD, neg1 - 1},
      {"addmod past 2^256", Push(7) + Push(neg1) + Push(neg1) + OP_ADDMOD, AddMod(neg1, neg1, 7)},
      {"exp", Push(10) + Push(2) + OP_EXP, 1024},
      {"signextend byte 0", Push(0xff) + Push(0) + OP_SIGNEXTEND, neg1},
      {"slt", Push(1) + Push(neg1) + OP_SLT, 1},
      {"sgt", Push(1) + Push(neg1) + OP_SGT, 0},
      {"byte 31", Push(0x1234) + Push(31) + OP_BYTE, 0x34},
      {"shl", Push(1) + Push(4) + OP_SHL, 16},
      {"shr past 255", Push(neg1) + Push(256) + OP_SHR, 0},
      {"sar negative", Push(neg1 - 15) + Push(4) + OP_SAR, neg1},
      {"push0", Code(OP_PUSH0), 0},
      {"dup16",
       Push(99) +
           [] {
             // Fifteen fillers put 99 in the 16th place from the top, the one DUP16 copies.
             Code c;
             for (int i = 0; i < 15; ++i) c += Push(1);
             return c;
           }() +
           static_cast<Opcode>(OP_DUP16),
       99},
      {"swap16",
       Push(5) +
           [] {
             // With 5 at the bottom, fifteen fillers and 6 on top, the stack holds 17 words and
             // SWAP16 exchanges its two ends. The 16 POPs then remove the 5 and the fillers, which
             // leaves the 6.
             Code c;
             for (int i = 0; i < 15; ++i) c += Push(1);
             return c;
           }() +
           Push(6) + static_cast<Opcode>(OP_SWAP16) + OP_POP + OP_POP + OP_POP + OP_POP + OP_POP +
           OP_POP + OP_POP + OP_POP + OP_POP + OP_POP + OP_POP + OP_POP + OP_POP + OP_POP + OP_POP +
           OP_POP,
       6},
      {"keccak256 of nothing", Push(0) + Push(0) + OP_KECCAK256, HashToWord(kEmptyCodeHash)},
      {"calldataload past the end", Push(100) + OP_CALLDATALOAD, 0},
      {"msize rounds to words", Push(1) + Push(33) + OP_MSTORE8 + OP_MSIZE, 64},
      {"codesize", Code(OP_CODESIZE), 7},
      {"number", Code(OP_NUMBER), 10},
      {"blockhash of the current block", Push(10) + OP_BLOCKHASH, 0},
      {"blockhash of block 0 from block 10", Push(0) + OP_BLOCKHASH,
       HashToWord(world.GetBlockHash(0))},
      {"blobhash answers zero", Push(0) + OP_BLOBHASH, 0},
      {"blobbasefee", Code(OP_BLOBBASEFEE), 1},
      {"gasprice", Code(OP_GASPRICE), 7},
      {"chainid", Code(OP_CHAINID), 1},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionResult r = RunFrame(Returning(c.code));
    ASSERT_EQ(r.status, Status::kSuccess) << StatusText(r.status);
    EXPECT_EQ(OutputWord(r), c.want);
  }
}

TEST_F(InterpreterTest, BlockhashWindowIs256Blocks) {
  // The window reaches back to 300 - 256 = 44, so block 43 answers zero, 44 is the oldest hash
  // served and 299 the newest.
  block.number = 300;
  EXPECT_EQ(OutputWord(RunFrame(Returning(Push(43) + OP_BLOCKHASH))), Uint256());
  EXPECT_EQ(OutputWord(RunFrame(Returning(Push(44) + OP_BLOCKHASH))),
            HashToWord(world.GetBlockHash(44)));
  EXPECT_EQ(OutputWord(RunFrame(Returning(Push(299) + OP_BLOCKHASH))),
            HashToWord(world.GetBlockHash(299)));
}

struct FailCase {
  const char* name;
  Code code;
  Status want;
};

TEST_F(InterpreterTest, FailuresConsumeAllGas) {
  Code full;
  // The stack limit is 1024 words, so this prefix just fits and one more push overflows.
  for (int i = 0; i < 1024; ++i) full += Push(1);
  // In the push-data case the bytes are PUSH1 4, JUMP, 0x60, 0x5b: offset 4 does hold the JUMPDEST
  // byte, but as the operand of the PUSH1 at offset 3, so it is no valid target.
  const FailCase cases[] = {
      {"undefined opcode", Code(Bytes{0x0c}), Status::kUndefinedInstruction},
      {"designated invalid", Code(OP_INVALID), Status::kInvalidInstruction},
      {"underflow", Push(1) + OP_ADD, Status::kStackUnderflow},
      {"overflow", full + Push(1), Status::kStackOverflow},
      {"jump into push data", Push(4) + OP_JUMP + Code(Bytes{0x60, 0x5b}),
       Status::kBadJumpDestination},
      {"jump past the end", Push(100) + OP_JUMP, Status::kBadJumpDestination},
      {"huge memory offset", Push(1) + Push(Uint256(1) << 40) + OP_MSTORE, Status::kOutOfGas},
      {"returndatacopy past empty data", Push(1) + Push(0) + Push(0) + OP_RETURNDATACOPY,
       Status::kInvalidMemoryAccess},
      {"returndatacopy offset past empty data", Push(0) + Push(1) + Push(0) + OP_RETURNDATACOPY,
       Status::kInvalidMemoryAccess},
      {"initcode over 49152 bytes", Push(49153) + Push(0) + Push(0) + OP_CREATE, Status::kOutOfGas},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The gas is ample so that the rule under test causes the failure. Memory for 49153 bytes is
    // 1537 words, about 9200 gas, so the CREATE case runs out of gas through the initcode limit
    // and not through memory.
    ExecutionResult r = RunFrame(c.code, 100'000'000);
    EXPECT_EQ(r.status, c.want) << StatusText(r.status);
    EXPECT_EQ(r.gas_left, 0);
    EXPECT_TRUE(r.output.empty());
  }
  // A zero-length copy at offset 0 of empty return data is fine.
  EXPECT_EQ(RunFrame(Push(0) + Push(0) + Push(0) + OP_RETURNDATACOPY).status, Status::kSuccess);
}

TEST_F(InterpreterTest, StaticFramesRefuseWrites) {
  const FailCase cases[] = {
      {"sstore", testing::Sstore(0, 1), Status::kStaticModeViolation},
      {"tstore", Push(1) + Push(0) + OP_TSTORE, Status::kStaticModeViolation},
      {"log0", Push(0) + Push(0) + OP_LOG0, Status::kStaticModeViolation},
      {"create", Push(0) + Push(0) + Push(0) + OP_CREATE, Status::kStaticModeViolation},
      {"create2", Push(0) + Push(0) + Push(0) + Push(0) + OP_CREATE2, Status::kStaticModeViolation},
      {"selfdestruct", Push(0) + OP_SELFDESTRUCT, Status::kStaticModeViolation},
      {"call with value", testing::CallOp(OP_CALL, 0, testing::Addr(1), 1),
       Status::kStaticModeViolation},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument makes the frame static. In the allowed program below, the CALL gives 0 gas
    // to a precompile that costs 3000; the callee fails, but that only leaves a 0 on the stack and
    // the frame still succeeds.
    EXPECT_EQ(RunFrame(c.code, 100'000, true).status, c.want);
  }
  // Reads and value-less calls are allowed.
  EXPECT_EQ(RunFrame(Push(0) + OP_SLOAD + Push(0) + OP_TLOAD +
                         testing::CallOp(OP_CALL, 0, testing::Addr(1), 0),
                     100'000, true)
                .status,
            Status::kSuccess);
}

// `want` covers the whole program, pushes included. Running off the end of the code stops the
// frame at no cost.
struct GasCase {
  const char* name;
  Code code;
  int64_t want;
};

TEST_F(InterpreterTest, GasCosts) {
  // An account that exists still starts cold; 0xbb does not exist and is charged the same 2600.
  world.accounts()[testing::Addr(0xaa)].balance = 1;
  // MSTORE at 32736 ends at byte 32768, which is 1024 words. Hashing 33 bytes counts as 2 words,
  // both for the hash (2 * 6) and for memory (2 * 3). LOG2 pays 375 for the log and for each of
  // its two topics, then 8 per data byte.
  const GasCase cases[] = {
      {"push and add", Push(1) + Push(2) + OP_ADD, 3 + 3 + 3},
      // 3 words: 3*3 + 9/512 = 9, plus MSTORE's 3 and two pushes.
      {"memory expansion", Push(1) + Push(64) + OP_MSTORE, 3 + 3 + 3 + 9},
      // 1024 words: 3*1024 + 1024^2/512 = 5120.
      {"quadratic memory", Push(1) + Push(32736) + OP_MSTORE, 3 + 3 + 3 + 5120},
      {"exp per exponent byte", Push(0x100) + Push(2) + OP_EXP, 3 + 3 + 10 + 2 * 50},
      // PUSH0 costs 2, the other pushes 3.
      {"keccak per word", Push(33) + Push(0) + OP_KECCAK256, 3 + 2 + 30 + 2 * 6 + 6},
      {"cold then warm balance",
       Push(testing::Addr(0xaa)) + OP_BALANCE + Push(testing::Addr(0xaa)) + OP_BALANCE,
       3 + 2600 + 3 + 100},
      {"cold then warm sload", Push(5) + OP_SLOAD + Push(5) + OP_SLOAD, 3 + 2100 + 3 + 100},
      {"cold extcodesize", Push(testing::Addr(0xbb)) + OP_EXTCODESIZE, 3 + 2600},
      {"extcodecopy cold, one word",
       Push(32) + Push(0) + Push(0) + Push(testing::Addr(0xbb)) + OP_EXTCODECOPY,
       3 + 2 + 2 + 3 + 2600 + 3 + 3},
      {"own address is cold outside a transaction", Code(OP_ADDRESS) + OP_BALANCE, 2 + 2600},
      {"tstore and tload", Push(1) + Push(0) + OP_TSTORE + Push(0) + OP_TLOAD,
       3 + 2 + 100 + 2 + 100},
      {"mcopy one word", Push(32) + Push(0) + Push(32) + OP_MCOPY, 3 + 2 + 3 + 3 + 3 + 6},
      {"log2 with data", Push(2) + Push(1) + Push(4) + Push(0) + static_cast<Opcode>(OP_LOG0 + 2),
       3 + 3 + 3 + 2 + 3 * 375 + 4 * 8 + 3},
  };
  for (const GasCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t gas = 1'000'000;
    ExecutionResult r = RunFrame(c.code, gas);
    ASSERT_EQ(r.status, Status::kSuccess) << StatusText(r.status);
    EXPECT_EQ(gas - r.gas_left, c.want);
  }
}

TEST_F(InterpreterTest, McopyHandlesOverlapBothWays) {
  const Uint256 pattern = Uint256::FromBigEndian(Bytes{1, 2, 3, 4, 5, 6, 7, 8});  // at bytes 24..31
  // Forward overlap: copy bytes 24..31 to 26..33.
  ExecutionResult fwd =
      RunFrame(Mstore(0, pattern) + Push(8) + Push(24) + Push(26) + OP_MCOPY + Return(24, 10));
  // A plain ascending byte copy would read bytes it had already overwritten and repeat 1, 2 to the
  // end.
  EXPECT_EQ(fwd.output, (Bytes{1, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Backward overlap: copy bytes 24..31 to 22..29.
  ExecutionResult back =
      RunFrame(Mstore(0, pattern) + Push(8) + Push(24) + Push(22) + OP_MCOPY + Return(22, 10));
  // Here a descending copy would be the one to corrupt its source. Bytes 30 and 31 lie past the
  // target and keep 7 and 8.
  EXPECT_EQ(back.output, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 7, 8}));
  // A copy from beyond the memory in use expands it and reads zeros.
  ExecutionResult grow = RunFrame(Mstore(0, ~Uint256()) + Push(32) + Push(64) + Push(0) + OP_MCOPY +
                                  OP_MSIZE + Push(0) + OP_MSTORE8 + Return(0, 2));
  // Reading bytes 64..95 grows memory to 96, which MSTORE8 writes at byte 0. Byte 1 was 0xff
  // before the copy, so its 0 proves that zeros were copied.
  EXPECT_EQ(grow.output, (Bytes{96, 0}));
}

TEST_F(InterpreterTest, SstoreNeedsMoreThanTheStipend) {
  // 2300 left at the SSTORE (after two PUSH0s): refused though the store itself costs 2200.
  EXPECT_EQ(RunFrame(testing::Sstore(0, 0), 2304).status, Status::kOutOfGas);
  // One gas more leaves 2301 at the SSTORE, which passes the check and covers the 2200.
  EXPECT_EQ(RunFrame(testing::Sstore(0, 0), 2305).status, Status::kSuccess);
}

TEST_F(InterpreterTest, CallPassesAllButOne64th) {
  // The callee returns its GAS: what it was given minus GAS's own cost of 2.
  const Address callee = testing::Addr(0xca11);
  SetCode(callee, Returning(Code(OP_GAS)));
  // Pays for the call below that sends a value of 1.
  world.accounts()[kContract].balance = 10;
  // Used in place of RunFrame to warm the callee first, which makes the CALL cost 100 instead of
  // 2600. The CALL writes the callee's answer to memory 0..31 and the appended Return hands it on.
  auto frame = [&](const Code& code, int64_t gas) {
    SetCode(kContract, code + Return(0, 32));
    Overlay state(world);
    state.AccessAccount(callee);
    const TxContext tx{testing::kSender, 0};
    Executor executor(state, block, tx);
    Message msg;
    msg.gas = gas;
    msg.recipient = msg.code_address = kContract;
    return OutputWord(executor.Call(msg));
  };
  const int64_t gas = 100'000;
  // Pushes 3+2+2+2+2+3+3, the warm CALL 100, the output word's memory 3.
  const int64_t available = gas - 17 - 100 - 3;
  // A request for more than is available is cut, not refused: 99880 - 99880 / 64 = 98320 is passed
  // on, and the callee reads 98318.
  EXPECT_EQ(frame(testing::CallOp(OP_CALL, ~Uint256(), callee, 0, 0, 0, 0, 32), gas),
            Uint256(static_cast<uint64_t>(available - available / 64 - 2)));
  // A smaller request is given exactly; value adds the 2300 stipend on top.
  EXPECT_EQ(frame(testing::CallOp(OP_CALL, 1000, callee, 0, 0, 0, 0, 32), gas), Uint256(998));
  EXPECT_EQ(frame(testing::CallOp(OP_CALL, 1000, callee, 1, 0, 0, 0, 32), gas),
            Uint256(1000 + 2300 - 2));
}

}  // namespace
}  // namespace orvane::evm
