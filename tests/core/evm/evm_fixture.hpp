// Helpers for contract-machine tests: a byte-code builder over the Cancun opcodes (programs read
// `Push(2) + Push(3) + OP_ADD`), a world in memory, and running a transaction without fees.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/evm/executor.hpp"
#include "core/evm/instructions.hpp"
#include "core/evm/transaction.hpp"
#include "statetest/world.hpp"

namespace orvane::evm::testing {

class Code {
 public:
  Code() = default;
  Code(Opcode op) : bytes_{static_cast<uint8_t>(op)} {}  // NOLINT: implicit, for `code + OP_X`
  explicit Code(Bytes raw) : bytes_(std::move(raw)) {}

  const Bytes& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  operator Bytes() const { return bytes_; }  // NOLINT: pass as code

  Code& operator+=(const Code& o) {
    bytes_.insert(bytes_.end(), o.bytes_.begin(), o.bytes_.end());
    return *this;
  }
  friend Code operator+(Code a, const Code& b) { return a += b; }

 private:
  Bytes bytes_;
};

// The shortest PUSH of v (PUSH0 for zero).
inline Code Push(const Uint256& v) {
  if (v.IsZero()) return Code(OP_PUSH0);
  const unsigned n = v.ByteLen();
  const auto be = v.Bytes();
  Bytes out{static_cast<uint8_t>(OP_PUSH1 + n - 1)};
  out.insert(out.end(), be.end() - n, be.end());
  return Code(std::move(out));
}
inline Code Push(const Address& a) { return Push(AddressToWord(a)); }

inline Code Sstore(const Uint256& key, const Uint256& value) {
  return Push(value) + Push(key) + OP_SSTORE;
}
inline Code Mstore(const Uint256& offset, const Uint256& value) {
  return Push(value) + Push(offset) + OP_MSTORE;
}
// Stores the top of the stack at `key`.
inline Code StoreTop(const Uint256& key) { return Push(key) + OP_SSTORE; }
inline Code Return(const Uint256& offset, const Uint256& size) {
  return Push(size) + Push(offset) + OP_RETURN;
}
// CALL-family instruction with its arguments (value only for CALL and CALLCODE); leaves the
// success flag on the stack.
inline Code CallOp(Opcode op, const Uint256& gas, const Address& to, const Uint256& value = 0,
                   const Uint256& in_offset = 0, const Uint256& in_size = 0,
                   const Uint256& out_offset = 0, const Uint256& out_size = 0) {
  Code c = Push(out_size) + Push(out_offset) + Push(in_size) + Push(in_offset);
  if (op == OP_CALL || op == OP_CALLCODE) c += Push(value);
  return c + Push(to) + Push(gas) + op;
}
// Initcode that deploys `runtime` (at most 32 bytes... or any length: copied from the code).
inline Code Deployer(const Code& runtime) {
  // PUSH size, PUSH offset(of runtime in this code), PUSH0, CODECOPY, PUSH size, PUSH0, RETURN
  const Uint256 size = runtime.size();
  Code prefix_probe =
      Push(size) + Push(Uint256(0xff)) + OP_PUSH0 + OP_CODECOPY + Push(size) + OP_PUSH0 + OP_RETURN;
  const Uint256 offset = prefix_probe.size();
  Code c = Push(size) + Push(offset) + OP_PUSH0 + OP_CODECOPY + Push(size) + OP_PUSH0 + OP_RETURN;
  // Push(0xff) and Push(offset) have the same width while offset < 256.
  return c + runtime;
}

inline Address Addr(uint64_t v) { return WordToAddress(Uint256(v)); }

// Takes no fee: gas is measured, never paid.
class NoFees final : public FeeRules {
 public:
  Error Charge(const Transaction&, Overlay&) override { return {}; }
  void Settle(const Transaction&, uint64_t, Overlay&) override {}
};

inline const Address kSender = Addr(0x5e11de7);
inline const Address kCoinbase = Addr(0xc0ffee);

class EvmTest : public ::testing::Test {
 protected:
  EvmTest() {
    block.number = 10;
    block.timestamp = 1000;
    block.coinbase = kCoinbase;
    block.gas_limit = uint64_t{1} << 62;
    block.chain_id = 1;
    world.accounts()[kSender].balance = Uint256(1) << 100;
  }

  void SetCode(const Address& addr, const Code& code) {
    statetest::AccountState& a = world.accounts()[addr];
    a.code = std::make_shared<const Bytes>(code.bytes());
    a.code_hash.bytes = crypto::Keccak256Digest(code.bytes());
  }
  Uint256 Storage(const Address& addr, const Uint256& key) { return world.GetStorage(addr, key); }
  bool Exists(const Address& addr) { return world.accounts().count(addr) != 0; }

  // Sends a transaction from kSender and applies its changes; fails the test if refused.
  TransactionResult Send(std::optional<Address> to, Bytes data = {}, uint64_t gas = 10'000'000,
                         const Uint256& value = 0) {
    Transaction tx;
    tx.sender = kSender;
    tx.to = to;
    tx.nonce = world.accounts()[kSender].nonce;
    tx.gas_limit = gas;
    tx.value = value;
    tx.data = std::move(data);
    NoFees fees;
    auto r = ExecuteTransaction(world, block, tx, fees);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return {};
    world.Apply(r->diff);
    return std::move(*r);
  }

  // Runs code as the frame of a call to kContract with gas, outside any transaction (no
  // intrinsic gas, nothing warmed but what the code touches).
  ExecutionResult RunFrame(const Code& code, int64_t gas = 1'000'000, bool is_static = false,
                           Bytes input = {}) {
    SetCode(kContract, code);
    Overlay state(world);
    const TxContext tx{kSender, 7};
    Executor executor(state, block, tx);
    Message msg;
    msg.gas = gas;
    msg.sender = kSender;
    msg.recipient = kContract;
    msg.code_address = kContract;
    msg.is_static = is_static;
    msg.input = input;
    return executor.Call(msg);
  }
  // The 32-byte output of a frame as a word.
  static Uint256 OutputWord(const ExecutionResult& r) {
    return r.output.size() == 32 ? Uint256::FromBigEndian(r.output) : Uint256(~Uint256());
  }

  static inline const Address kContract = Addr(0xc0de);
  statetest::WorldState world;
  BlockContext block;
};

}  // namespace orvane::evm::testing
