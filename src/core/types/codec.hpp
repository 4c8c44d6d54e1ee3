// The binary value encoding: a self-describing stream of length-prefixed messages in which
// every program type is described once before its first value. TypeRegistry holds a
// process's type numbering (numbered under its lock, read without one once numbered and
// safe for concurrent use); an Encoder writes one stream, used by a single thread. Records
// are read back with the Decode functions of records.hpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"

namespace orvane::types {

using Bytes = std::vector<uint8_t>;

// Type numbers fixed by the format; program types are numbered from kFirstProgramType.
inline constexpr int32_t kBoolType = 1;
inline constexpr int32_t kIntType = 2;
inline constexpr int32_t kUintType = 3;
inline constexpr int32_t kFloatType = 4;
inline constexpr int32_t kBytesType = 5;
inline constexpr int32_t kStringType = 6;
inline constexpr int32_t kComplexType = 7;
inline constexpr int32_t kFirstProgramType = 64;

// The program types that the records contain.
enum class TypeId : uint8_t {
  kAccount,
  kAddress,
  kHash,
  kBigInt,
  kSignature,  // [65]uint8
  kPoint33,    // [33]uint8
  kTransaction,
  kPrivateTransaction,
  kTxInput,
  kTxOutput,
  kBlockHeader,
  kBlock,
  kReceipt,
  kLog,
  kTxList,         // []*types.Transaction
  kPrivateTxList,  // []*types.PrivateTransaction
  kTxInputList,    // []types.TxInput
  kTxOutputList,   // []types.TxOutput
  kBytesList,      // [][]uint8
  kLogList,        // []types.Log
  kHashList,       // []types.Hash
};
inline constexpr size_t kTypeIdCount = 21;

enum class TypeKind : uint8_t { kStruct, kArray, kList, kCustom };

// A field or element type: a predefined number, or a program type when predefined is 0.
struct TypeRef {
  int32_t predefined = 0;
  TypeId id = TypeId::kAccount;
};

struct FieldSchema {
  std::string_view name;
  TypeRef type;
};

// The local shape of a program type, fixed at compile time.
struct TypeSchema {
  TypeKind kind;
  std::string_view name;  // own name; empty for unnamed types
  std::string_view text;  // the type text used when an unnamed type is met as a field
  TypeRef elem;           // arrays and lists
  bool elem_by_ref;       // lists of references to records
  int32_t len;            // arrays
  std::span<const FieldSchema> fields;  // structures, in declared order
};

const TypeSchema& Schema(TypeId t);

// The two programs' numberings. The node's first writes are the genesis accounts and then a
// block, with receipts numbered after them; the wallet's are the Address of a transaction's
// hash preimage and then the transaction. Hashes cover type numbers, so each program fixes
// its numbering at start-up instead of letting the order of its first writes decide it.
enum class Numbering { kNode, kWallet };

// A type numbering: number, name and description of each program type, assigned the first
// time a value containing the type is written and kept thereafter.
class TypeRegistry {
 public:
  TypeRegistry() = default;
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The registry numbered as n: its program's types are numbered when it is first used.
  static TypeRegistry& For(Numbering n);
  // The numbering this process writes, encodes and hashes with: the node's, unless the
  // program chose another with UseForProcess.
  static TypeRegistry& Process();
  // Makes n the process's numbering. Called once, first thing in a program's main, before
  // anything is written.
  static void UseForProcess(Numbering n);

  // Numbers the type tree of t (t first, then what it contains) unless already numbered.
  void Ensure(TypeId t) { entry(t); }

  // 0 while t has no number.
  int32_t Number(TypeId t) const;
  // The name t's descriptions carry; empty while t has no number.
  std::string Name(TypeId t) const;
  // t's description message (length prefix included); empty while t has no number.
  Bytes Description(TypeId t) const;

 private:
  friend class Encoder;

  struct Entry {
    std::atomic<bool> ready{false};
    // Written once under mu_ before ready is set, immutable afterwards.
    int32_t number = 0;
    std::string name;
    Bytes description;
    Bytes prefix;        // every description a fresh stream carries before a value of this type
    uint32_t tree = 0;   // the types described in prefix, one bit per TypeId
  };

  const Entry& entry(TypeId t) {
    const Entry& e = entries_[static_cast<size_t>(t)];
    if (e.ready.load(std::memory_order_acquire)) return e;
    return numberSlow(t);
  }
  const Entry& numberSlow(TypeId t);
  void numberTree(TypeId t, std::string_view name);  // requires mu_
  void describeInto(TypeId t, Bytes& out, uint32_t& described) const;

  std::mutex mu_;
  int32_t next_ = kFirstProgramType;  // guarded by mu_
  std::array<Entry, kTypeIdCount> entries_;
};

void AppendUintSlow(Bytes& out, uint64_t x);

// Appends the primitive forms.
inline void AppendUint(Bytes& out, uint64_t x) {
  if (x < 0x80) {
    out.push_back(static_cast<uint8_t>(x));
  } else {
    AppendUintSlow(out, x);
  }
}
void AppendInt(Bytes& out, int64_t n);
void AppendByteString(Bytes& out, std::span<const uint8_t> b);
// A fixed-length byte array: u(N), then each byte as an unsigned integer.
void AppendByteArray(Bytes& out, std::span<const uint8_t> b);
// The custom form of a big integer: u(length), 02 or 03 (negative), magnitude big-endian.
void AppendBigInt(Bytes& out, const BigInt& v);

// Writes the fields of one structure value: field deltas, then the terminator.
class StructWriter {
 public:
  explicit StructWriter(Bytes& out) : out_(out) {}
  void Field(int num) {
    AppendUint(out_, static_cast<uint64_t>(num - last_));
    last_ = num;
  }
  void End() { out_.push_back(0); }

 private:
  Bytes& out_;
  int last_ = -1;
};

// One stream being written: remembers which types it has described.
class Encoder {
 public:
  Encoder(TypeRegistry& reg, Bytes& out) : reg_(reg), out_(out) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes one top-level value of program type t. body(out) appends the value: a structure's
  // fields and terminator, or the value form of any other kind. Fails when body fails or
  // the message grows to 2^33 bytes.
  template <class Fn>
  Error Write(TypeId t, Fn&& body) {
    size_t start = beginValue(t);
    if (Error err = body(out_)) {
      out_.resize(start);
      return err;
    }
    return endMessage(start);
  }

  // Top-level values of predefined kinds.
  void WriteUint(uint64_t x);
  void WriteInt(int64_t n);
  void WriteByteString(std::span<const uint8_t> b);

 private:
  size_t beginValue(TypeId t);
  size_t beginMessage();
  Error endMessage(size_t start);

  TypeRegistry& reg_;
  Bytes& out_;
  uint32_t described_ = 0;
};

}  // namespace orvane::types
