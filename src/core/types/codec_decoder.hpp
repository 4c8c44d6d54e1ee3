// The reading side of the value encoding, shared by codec.cpp and records.cpp only: a
// bounded cursor over one message, the types a stream describes, and a Decoder that matches
// them onto the local records. A Decoder reads one stream and is used by a single thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/codec.hpp"

namespace orvane::types {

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
