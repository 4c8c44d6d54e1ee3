// The binary value encoding: a self-describing stream of length-prefixed messages in which
// every program type is described once before its first value. TypeRegistry holds a
// process's type numbering (numbered under its lock, read without one once numbered and
// safe for concurrent use); an Encoder writes one stream and a Decoder reads one, each
// used by a single thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A bounded cursor over one message body. Every read checks the bounds.
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  Error Uint(uint64_t& x) {
    if (p_ != end_ && *p_ < 0x80) {
      x = *p_++;
      return {};
    }
    return uintSlow(x);
  }
  // An unsigned integer no larger than max.
  Error UintMax(uint64_t& x, uint64_t max);
  Error Int(int64_t& n);
  Error Bool(bool& b);
  // A count of elements, each of which takes at least one byte, so never above remaining().
  Error Count(uint64_t& n);
  Error ByteString(std::span<const uint8_t>& s);
  Error ByteString(Bytes& out);
  Error Text(std::string& out);
  // A fixed-length array of exactly out.size() bytes.
  Error ByteArray(std::span<uint8_t> out);
  // A custom-form big integer; length 0 reads as zero.
  Error BigIntValue(std::optional<BigInt>& v);

 private:
  Error uintSlow(uint64_t& x);

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// A type described in the stream being read.
struct WireField {
  std::string_view name;  // points into the stream
  int32_t type;
};

struct WireType {
  enum class Kind : uint8_t { kArray, kList, kStruct, kCustom, kOtherCustom };
  Kind kind;
  int32_t elem = 0;
  int64_t len = 0;
  uint32_t first_field = 0;  // into the decoder's field pool
  uint32_t num_fields = 0;
};

// How the fields of one described structure land in one local record: per stream field,
// the local field index or -1 to discard it.
struct StructPlan {
  uint32_t first = 0;  // into the decoder's plan pool
  uint32_t count = 0;
};

struct FieldPlan {
  int32_t wire_type;
  int32_t local;
};

// A list element can be one byte on the wire and a few hundred in memory (a transaction with
// every field left out), so what the list elements of one stream may take is bounded by the
// stream's size: a fixed allowance, then this many bytes per input byte. A transaction as an
// encoder writes it takes under two bytes per input byte; the allowance covers thousands of
// records that leave every field out.
inline constexpr uint64_t kDecodeAllowance = 1 << 20;
inline constexpr uint64_t kDecodedBytesPerInputByte = 8;

// One stream being read. Its input must outlive it.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> stream);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads type descriptions up to the first value message and returns the value's type
  // number, leaving reader() on the value that follows it.
  Result<int32_t> Next();
  Reader& reader() { return r_; }

  // The described type, or null.
  const WireType* Lookup(int32_t id) const;
  std::span<const WireField> Fields(const WireType& w) const {
    return {fields_.data() + w.first_field, w.num_fields};
  }

  // Matches described structure wire_id onto local record local. At top level a record
  // none of whose described fields exist locally (both having fields) is refused.
  Result<StructPlan> Plan(int32_t wire_id, TypeId local, bool top_level = false);

  // Advances to the next field of a structure value read under plan; last is the previous
  // stream field index (start at -1). Sets field.local to -1 at the terminator. Fields
  // without a local counterpart are read and discarded on the way.
  Error NextField(const StructPlan& plan, int64_t& last, FieldPlan& field) {
    for (;;) {
      uint64_t delta = 0;
      if (Error err = r_.Uint(delta)) return err;
      if (delta == 0) {
        field.local = -1;
        return {};
      }
      if (delta > static_cast<uint64_t>(static_cast<int64_t>(plan.count) - 1 - last)) return fieldOutOfRange();
      last += static_cast<int64_t>(delta);
      const FieldPlan& fp = field_plans_[plan.first + static_cast<size_t>(last)];
      if (fp.local >= 0) {
        field = fp;  // a copy: reading the field may compile plans and move the pool
        return {};
      }
      if (Error err = Skip(fp.wire_type)) return err;
    }
  }

  // Reads and discards one value of a type of this stream.
  Error Skip(int32_t wire_type, int depth = 0);

  // Takes the memory of count list elements of size bytes each from what this stream may
  // decode into; fails, before anything is allocated, once that is spent.
  Error Allot(uint64_t count, size_t size);

 private:
  struct CachedPlan {
    int32_t wire_id;
    TypeId local;
    bool any_matched;
    StructPlan plan;
  };

  static Error fieldOutOfRange();
  Error parseDescription(Reader& r, WireType& w);
  Error parseCommon(Reader& r);
  Error parseFieldList(Reader& r, WireType& w);
  bool fits(int32_t wire_id, const TypeRef& local) const;

  const uint8_t* pos_;
  const uint8_t* end_;
  uint64_t allowance_;
  Reader r_;
  std::vector<WireType> types_;
  std::array<uint32_t, 256> dense_{};  // type number - 64 -> index + 1 in types_
  std::unordered_map<int32_t, uint32_t> sparse_;
  std::vector<WireField> fields_;
  std::vector<FieldPlan> field_plans_;
  std::vector<CachedPlan> plans_;
};

}  // namespace orvane::types
