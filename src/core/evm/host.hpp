// Host: the one interface through which the interpreter reaches everything outside its frame
// (accounts, storage, transient storage, logs, nested calls and creations, block context and
// block hashes), with the value types that cross it. The interpreter holds a Host by
// reference for one execution and never owns it; a Host serves one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/evm/uint256.hpp"
#include "core/types/address.hpp"

namespace orvane::evm {

using types::Address;
using types::Hash;
using Bytes = std::vector<uint8_t>;

inline Uint256 AddressToWord(const Address& a) {
  return Uint256::FromBigEndian(std::span<const uint8_t>(a.bytes));
}
inline Address WordToAddress(const Uint256& v) {
  const auto b = v.Bytes();
  Address a;
  std::copy(b.begin() + 12, b.end(), a.bytes.begin());
  return a;
}
inline Uint256 HashToWord(const Hash& h) { return Uint256::FromBigEndian32(h.bytes.data()); }
inline Hash WordToHash(const Uint256& v) {
  Hash h;
  v.ToBigEndian(h.bytes.data());
  return h;
}

// How an execution ended. Anything but kSuccess and kRevert consumes all the frame's gas.
enum class Status : uint8_t {
  kSuccess,
  kRevert,
  kOutOfGas,
  kInvalidInstruction,    // 0xFE
  kUndefinedInstruction,  // an opcode not defined at Cancun
  kStackOverflow,
  kStackUnderflow,
  kBadJumpDestination,
  kInvalidMemoryAccess,  // RETURNDATACOPY past the return data
  kStaticModeViolation,
  kCallDepthExceeded,
  kInsufficientBalance,
  kAddressCollision,
  kInitcodeSizeExceeded,
  kCodeSizeExceeded,
  kInvalidCodePrefix,  // new code starting with 0xEF
  kNonceOverflow,
  kPrecompileFailure,
  kAbsentPrecompile,  // an address reserved for a precompile this machine does not provide
  kCancelled,         // stopped from outside (a time budget), not a rule of the machine
};

// A short lower-case name for logs and test output ("out of gas").
const char* StatusText(Status status);

enum class CallKind : uint8_t { kCall, kCallCode, kDelegateCall, kStaticCall, kCreate, kCreate2 };

// What a frame runs with. For CREATE and CREATE2 `recipient` is filled by the host and `input`
// holds the initcode.
struct Message {
  CallKind kind = CallKind::kCall;
  bool is_static = false;
  int depth = 0;
  int64_t gas = 0;
  Address recipient;     // whose storage and balance the code acts on
  Address sender;        // CALLER
  Address code_address;  // whose code runs (differs from recipient for CALLCODE, DELEGATECALL)
  Uint256 value;         // CALLVALUE (apparent value for DELEGATECALL)
  Uint256 salt;          // CREATE2 only
  std::span<const uint8_t> input;
};

struct ExecutionResult {
  Status status = Status::kSuccess;
  int64_t gas_left = 0;
  int64_t gas_refund = 0;  // may be negative within a transaction; capped at its end
  Bytes output;            // return data, or revert data
  Address create_address;  // creations that succeeded
};

struct Log {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
};

// The block a transaction runs in, filled by the caller.
struct BlockContext {
  uint64_t number = 0;
  uint64_t timestamp = 0;
  Address coinbase;
  uint64_t gas_limit = 0;
  Uint256 chain_id;
  Uint256 base_fee;
  Hash prevrandao;
  Uint256 blob_base_fee = 1;
};

// The transaction-wide values instructions can read.
struct TxContext {
  Address origin;
  Uint256 gas_price;
};

// Effect of one SSTORE relative to the slot's original (start of transaction) and current
// values, as the gas schedule distinguishes them: X, Y, Z non-zero and distinct.
enum class StorageStatus : uint8_t {
  kAssigned,          // no change in cost class (same value, or a dirty slot changed again)
  kAdded,             // 0 -> 0 -> Z
  kDeleted,           // X -> X -> 0
  kModified,          // X -> X -> Z
  kDeletedAdded,      // X -> 0 -> Z
  kModifiedDeleted,   // X -> Y -> 0
  kDeletedRestored,   // X -> 0 -> X
  kAddedDeleted,      // 0 -> Y -> 0
  kModifiedRestored,  // X -> Y -> X
};

enum class Access : uint8_t { kWarm, kCold };

class Host {
 public:
  virtual ~Host() = default;

  // True when the account exists and is not empty (nonce, balance and code all zero).
  virtual bool IsLive(const Address& addr) = 0;
  virtual Uint256 GetBalance(const Address& addr) = 0;
  virtual size_t GetCodeSize(const Address& addr) = 0;
  // Zero for an account that is absent or empty.
  virtual Hash GetCodeHash(const Address& addr) = 0;
  // Copies code[offset, offset + out.size()) clipped to the code; returns the bytes copied.
  virtual size_t CopyCode(const Address& addr, size_t offset, std::span<uint8_t> out) = 0;

  virtual Uint256 GetStorage(const Address& addr, const Uint256& key) = 0;
  virtual StorageStatus SetStorage(const Address& addr, const Uint256& key,
                                   const Uint256& value) = 0;
  virtual Uint256 GetTransientStorage(const Address& addr, const Uint256& key) = 0;
  virtual void SetTransientStorage(const Address& addr, const Uint256& key,
                                   const Uint256& value) = 0;

  // Marks the account (or slot) accessed and reports whether it was already.
  virtual Access AccessAccount(const Address& addr) = 0;
  virtual Access AccessStorage(const Address& addr, const Uint256& key) = 0;

  virtual void EmitLog(const Address& addr, std::span<const Hash> topics,
                       std::span<const uint8_t> data) = 0;
  // Moves the balance to beneficiary and, for an account created in this transaction,
  // schedules its deletion.
  virtual void SelfDestruct(const Address& addr, const Address& beneficiary) = 0;

  // Runs a nested call or creation. The interpreter has charged the caller's costs already;
  // failures before execution (depth, balance) come back with all of msg.gas left.
  virtual ExecutionResult Call(const Message& msg) = 0;

  virtual const BlockContext& GetBlockContext() = 0;
  virtual const TxContext& GetTxContext() = 0;
  // The hash of block `number`; the interpreter asks only for the 256 before the current one.
  virtual Hash GetBlockHash(uint64_t number) = 0;
};

}  // namespace orvane::evm
